// transcribe-fixture: writes reference model files and tone audio for manual runs.
//   transcribe-fixture model <file.gguf> [streaming=0] [faults=run=8@gpu] [languages=en,de]
//   transcribe-fixture audio <file.f32> <text> [<text of the next segment> ...]

#include "fixtures.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Splits at commas and keeps empty parts: "en,,de" gives three parts, and an empty text gives one
// empty part.
std::vector<std::string> split(std::string const& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // `<=` lets a start equal to the size through once, which yields the empty part after a
    // trailing comma.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}

int main(int argc, char** argv)
{
    using namespace transcribe::fixtures;
    if (argc >= 3 && std::strcmp(argv[1], "model") == 0) {
        ModelOptions options;
        for (int i = 3; i < argc; ++i) {
            std::string const item = argv[i];
            // Only the first '=' separates, so "faults=run=8@gpu" has the value "run=8@gpu".
            // Without one, the whole item is the key and the value is empty, which makes a bare
            // "streaming" turn streaming on.
            auto const equals = item.find('=');
            auto const key = item.substr(0, equals);
            auto const value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
            if (key == "streaming")
                options.streaming = value != "0";
            else if (key == "faults")
                options.faults = value;
            else if (key == "languages")
                options.languages = split(value);
            else if (key == "architecture")
                options.architecture = value;
            else {
                // Returns before write_model is called, so a mistyped option leaves no file
                // behind.
                std::fprintf(stderr, "unknown option: %s\n", item.c_str());
                return 2;
            }
        }
        write_model(argv[2], options);
        return 0;
    }
    // At least one text is required; with fewer arguments control falls through to the usage line
    // and exit code 2.
    if (argc >= 4 && std::strcmp(argv[1], "audio") == 0) {
        std::vector<std::string> segments(argv + 3, argv + argc);
        write_samples(argv[2], tone_audio(segments));
        return 0;
    }
    std::fprintf(stderr, "usage: transcribe-fixture model <file.gguf> [key=value...] | audio <file.f32> <text>...\n");
    return 2;
}
