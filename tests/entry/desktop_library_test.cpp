// The desktop stack is loaded only by a windowed start: the library that holds it, how the
// program opens it, and the libraries a speech-engine worker maps.

#include "support/build_paths.hpp"
#include "engine_supervisor/protocol/codec.hpp"
#include "engine_supervisor/protocol/frame.hpp"
#include "lib/desktop_library.hpp"
#include "platform/process/process.hpp"
#include "platform/system/system.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvid {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace process = platform::process;
namespace protocol = engine_supervisor::protocol;

std::string const kBuild = korvid::testing::binary_dir();

TEST(DesktopLibrary, OpensTheBuiltLibraryAndNamesFileAndReasonWhenItCannot)
{
    auto const built = open_desktop_library((kBuild + "/" KORVID_DESKTOP_LIBRARY).c_str());
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_NE(*built, nullptr);
    auto const headless = open_app_library((kBuild + "/" KORVID_HEADLESS_LIBRARY).c_str(), KORVID_HEADLESS_ENTRY, "headless");
    ASSERT_TRUE(headless.has_value()) << headless.error().message();
    EXPECT_NE(*headless, nullptr);

    struct Case {
        std::string file;
        std::vector<std::string> expected;
    };
    Case const cases[] = {
        { "/nonexistent/" KORVID_DESKTOP_LIBRARY,
            { "cannot open the desktop library /nonexistent/" KORVID_DESKTOP_LIBRARY ": ", "No such file or directory" } },
        // A library that loads but is not the desktop library: the loader's reason for the missing entry.
        { kBuild + "/transcribe/libtranscribe.so",
            { "the desktop library " + kBuild + "/transcribe/libtranscribe.so has no entry korvid_desktop_run: ",
                "undefined symbol: korvid_desktop_run" } },
        // Each application library holds only its own entry.
        { kBuild + "/" KORVID_HEADLESS_LIBRARY,
            { "the desktop library " + kBuild + "/" KORVID_HEADLESS_LIBRARY " has no entry korvid_desktop_run: " } },
    };
    for (auto const& c : cases) {
        auto const opened = open_desktop_library(c.file.c_str());
        ASSERT_FALSE(opened.has_value()) << c.file;
        for (auto const& part : c.expected)
            EXPECT_THAT(opened.error().message(), HasSubstr(part)) << c.file;
    }
}

// The worker is the same program: once it has answered its Hello it runs whisper.cpp's library
// and nothing of GTK, WebKitGTK, libsoup, the tray or the layer shell, nor what only the
// headless mode's settings, catalog, recording and downloads need.
TEST(DesktopLibrary, AWorkerMapsNoDesktopLibrary)
{
    process::SpawnOptions options;
    options.program = kBuild + "/korvid";
    options.arguments = { "--transcribe-worker", "--cpu-only" };
    auto spawned = process::spawn(options);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
    auto frame = protocol::encode_request_frame(protocol::HelloRequest { false }, {});
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(platform::system::write_all(spawned->stdin_write.get(), frame->data(), frame->size()));
    protocol::FrameReader reader(spawned->stdout_read.get());
    auto const answer = reader.read_frame_start();
    ASSERT_TRUE(answer && *answer) << "the worker did not answer its Hello";

    std::ifstream maps("/proc/" + std::to_string(spawned->child->pid()) + "/maps");
    std::stringstream mapped;
    mapped << maps.rdbuf();
    spawned->stdin_write.reset();
    auto const status = spawned->child->wait_for(std::chrono::seconds(20));

    EXPECT_THAT(mapped.str(), HasSubstr("libtranscribe.so"));
    for (char const* library : { "libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup",
             "libayatana-appindicator", "libgtk-layer-shell", KORVID_DESKTOP_LIBRARY, KORVID_HEADLESS_LIBRARY, "libcurl",
             "libsqlite3", "libpulse", "libsecret", "libglib-2.0", "libsndfile" })
        EXPECT_THAT(mapped.str(), Not(HasSubstr(library))) << library;
    EXPECT_EQ(status, (process::ExitStatus { false, 0 }));
}

}
}
