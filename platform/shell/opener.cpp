/*
 * Hands a web address or a path to xdg-open after checking it. Addresses pass a list of schemes,
 * paths must be absolute and exist; both then go through the same start function, which reports a
 * failure to start and leaves the opener's exit status to a detached thread.
 */
#include "shell/opener.hpp"

#include "platform/process/process.hpp"
#include "utils/logging.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

namespace korvid::shell {

namespace {

constexpr std::array<std::string_view, 4> kAllowedSchemes { "http", "https", "mailto", "tel" };
constexpr auto kOpenerWait = std::chrono::seconds(30);

Result<void> start_xdg_open(std::string argument)
{
    platform::process::SpawnOptions options;
    options.program = "xdg-open";
    options.arguments = { std::move(argument) };
    auto spawned = platform::process::spawn(options);
    if (!spawned)
        return Error::format("Could not start xdg-open: {}", spawned.error().message());
    // The opener's answer is only logged; a handler that lingers is left to itself after the wait.
    std::thread([child = std::shared_ptr<platform::process::Child>(std::move(spawned->child))] {
        auto const status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kOpenerWait));
        // An empty status logs nothing; a signal or a non-zero exit code is logged as a warning,
        // since the caller has long had its answer.
        if (status && (status->signaled || status->value != 0))
            log::warn(kOpenerLogTarget, "xdg-open ended with {}",
                status->signaled ? platform::process::describe_signal(status->value) : std::to_string(status->value));
    }).detach();
    return {};
}

}

bool opener_allows_url(std::string_view url)
{
    auto const colon = url.find(':');
    // An address such as ":80" has a colon but no scheme, and is refused like one without a colon.
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(kAllowedSchemes.begin(), kAllowedSchemes.end(), scheme) != kAllowedSchemes.end();
}

Result<void> open_url(std::string_view url)
{
    if (!opener_allows_url(url))
        return Error::format("Not allowed to open {}", url);
    return start_xdg_open(std::string(url));
}

Result<void> open_path(std::filesystem::path const& path)
{
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined counts as missing.
    // Requiring an absolute path also means the argument begins with "/" and cannot be taken for
    // an option.
    if (!path.is_absolute() || !std::filesystem::exists(path, error))
        return Error::format("{} does not exist", path.string());
    return start_xdg_open(path.string());
}

}
