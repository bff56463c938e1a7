// A client of the platform credential store in a process of its own, as Korvid is one: a fresh
// connection to whatever session bus its environment names. Runs its arguments as a sequence of
// steps and prints one line per step:
//   persistent          -> "persistent=1" or "persistent=0"
//   store NAME SECRET   -> "stored" or "error=<text>"
//   lookup NAME         -> "value=<secret>", "value=(none)" or "error=<text>"
//   holds NAME          -> "holds=1", "holds=0" or "error=<text>"
//   remove NAME         -> "removed" or "error=<text>"

#include "credentials/credential_store.hpp"

#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv)
{
    auto store = korvid::credentials::open_platform_credential_store();
    for (int i = 1; i < argc; ++i) {
        std::string_view const step = argv[i];
        auto name = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (step == "persistent") {
            std::printf("persistent=%d\n", store->is_persistent() ? 1 : 0);
        } else if (step == "store") {
            auto const key = name();
            std::string const secret = i + 1 < argc ? argv[++i] : "";
            auto done = store->store(key, secret);
            std::printf("%s\n", done ? "stored" : ("error=" + done.error().message()).c_str());
        } else if (step == "lookup") {
            auto found = store->lookup(name());
            if (!found)
                std::printf("error=%s\n", found.error().message().c_str());
            else
                std::printf("value=%s\n", found->value_or("(none)").c_str());
        } else if (step == "holds") {
            auto held = store->holds(name());
            if (!held)
                std::printf("error=%s\n", held.error().message().c_str());
            else
                std::printf("holds=%d\n", *held ? 1 : 0);
        } else if (step == "remove") {
            auto done = store->remove(name());
            std::printf("%s\n", done ? "removed" : ("error=" + done.error().message()).c_str());
        } else {
            std::fprintf(stderr, "unknown step %s\n", argv[i]);
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
