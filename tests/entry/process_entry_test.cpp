/*
 * Checks the decisions korvid takes while it starts: whether the text of a flag counts as on, what
 * becomes of the Vulkan layer and WebKit renderer variables, and whether the arguments ask for a
 * worker. The flag and worker tests call their functions directly. The two policy tests run the
 * real program with --list-devices once for each case and search its standard error for the
 * expected log text, so a change to the wording of those log lines breaks them too.
 */
#include "support/build_paths.hpp"
#include "lib/process_entry.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace korvid {
namespace {

// Whatever is not on the short list of false words counts as true, even "nein" and "disabled". The
// text is trimmed and its case ignored first, so " OFF " is judged as "off".
TEST(EnvFlag, OnlyTheFourWordsAndEmptyAreFalse)
{
    struct Case {
        // An absent variable is a case of its own, apart from an empty one.
        std::optional<std::string_view> text;
        bool expected;
    };
    Case const cases[] = {
        { std::nullopt, false }, { "", false }, { "   ", false }, { "0", false }, { "no", false },
        { " OFF ", false }, { "FALSE", false }, { "False\t", false },
        { "1", true }, { " On ", true }, { "yes", true }, { "true", true }, { "2", true }, { "y", true },
        { "nein", true }, { "disabled", true },
        { "\xff", false }, // not valid UTF-8
        // Unicode white space is trimmed too: no-break, ideographic and em spaces.
        { "\u00A0off\u3000", false }, { "\u2003\u2003", false }, { "\u00A0On\u00A0", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(flag_text_enabled(c.text), c.expected) << (c.text ? std::string(*c.text) : "<absent>");
}

// The policy runs in every start; a headless listing shows its outcome in the start-up log line.
TEST(VulkanLayerPolicy, EachCombinationOfTheTwoVariables)
{
    struct Case {
        std::optional<std::string> disable;
        std::optional<std::string> keep;
        std::string expected_line;
    };
    // A value already in VK_LOADER_LAYERS_DISABLE stays, even an empty one. "~implicit~" goes in
    // only where it is absent and the keep flag reads as false: " off " still gets it, "nein" does
    // not.
    Case const cases[] = {
        { std::nullopt, std::nullopt,
            R"(VK_LOADER_LAYERS_DISABLE=Some("~implicit~"), VESKO_KEEP_VULKAN_IMPLICIT_LAYERS=false)" },
        { std::nullopt, "  ", R"(VK_LOADER_LAYERS_DISABLE=Some("~implicit~"), VESKO_KEEP_VULKAN_IMPLICIT_LAYERS=false)" },
        { std::nullopt, " off ", R"(VK_LOADER_LAYERS_DISABLE=Some("~implicit~"), VESKO_KEEP_VULKAN_IMPLICIT_LAYERS=false)" },
        { std::nullopt, " On ", "VK_LOADER_LAYERS_DISABLE=None, VESKO_KEEP_VULKAN_IMPLICIT_LAYERS=true" },
        { std::nullopt, "nein", "VK_LOADER_LAYERS_DISABLE=None, VESKO_KEEP_VULKAN_IMPLICIT_LAYERS=true" },
        { "", std::nullopt, R"(VK_LOADER_LAYERS_DISABLE=Some(""), VESKO_KEEP_VULKAN_IMPLICIT_LAYERS=false)" },
        { "all", "1", R"(VK_LOADER_LAYERS_DISABLE=Some("all"), VESKO_KEEP_VULKAN_IMPLICIT_LAYERS=true)" },
    };
    testing::TempDir home;
    for (auto const& c : cases) {
        std::map<std::string, std::string> env { { "HOME", home.path().string() } };
        // Set only where the case has a value, so the "" row reaches the program as set but empty.
        if (c.disable)
            env["VK_LOADER_LAYERS_DISABLE"] = *c.disable;
        if (c.keep)
            env["VESKO_KEEP_VULKAN_IMPLICIT_LAYERS"] = *c.keep;
        auto const outcome = testing::run_program(std::string(korvid::testing::binary_dir()) + "/korvid", { "--list-devices" }, env);
        EXPECT_NE(outcome.err.find("[INFO][korvid_app_lib] Vulkan layer policy: " + c.expected_line), std::string::npos)
            << "disable=" << c.disable.value_or("<unset>") << " keep=" << c.keep.value_or("<unset>") << "\n" << outcome.err;
    }
}

// Without a GPU render node on an X11 display, WebKit's DMA-BUF renderer leaves the windows
// showing stale frames: the start switches it off there, and only there.
TEST(WebRendererPolicy, OffOnX11WithoutARenderNodeUnlessTheUserDecided)
{
    bool render_node = false;
    std::error_code error;
    // The error_code overload does not throw where /dev/dri is missing: the loop then has no
    // entries and render_node stays false.
    for (auto const& entry : std::filesystem::directory_iterator("/dev/dri", error))
        render_node = render_node || entry.path().filename().string().starts_with("renderD");
    std::string const node = render_node ? "true" : "false";
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected_line;
    };
    // The expected lines follow the machine the test runs on. WAYLAND_DISPLAY alone leaves the
    // variable unset, but GDK_BACKEND=x11 beside it brings back the X11 outcome, and a "0" from
    // the user is kept.
    Case const cases[] = {
        { { { "DISPLAY", ":99" } },
            std::string("WEBKIT_DISABLE_DMABUF_RENDERER=") + (render_node ? "None" : R"(Some("1"))") + ", GPU render node: " + node },
        { { { "DISPLAY", ":99" }, { "WEBKIT_DISABLE_DMABUF_RENDERER", "0" } },
            R"(WEBKIT_DISABLE_DMABUF_RENDERER=Some("0"), GPU render node: )" + node },
        { { { "DISPLAY", ":99" }, { "WAYLAND_DISPLAY", "wayland-1" } }, "WEBKIT_DISABLE_DMABUF_RENDERER=None, GPU render node: " + node },
        { { { "DISPLAY", ":99" }, { "WAYLAND_DISPLAY", "wayland-1" }, { "GDK_BACKEND", "x11" } },
            std::string("WEBKIT_DISABLE_DMABUF_RENDERER=") + (render_node ? "None" : R"(Some("1"))") + ", GPU render node: " + node },
    };
    testing::TempDir home;
    // Taken by value, since HOME is added to the map and the cases are const.
    for (auto env : cases) {
        env.env["HOME"] = home.path().string();
        auto const outcome = testing::run_program(std::string(korvid::testing::binary_dir()) + "/korvid", { "--list-devices" }, env.env);
        EXPECT_NE(outcome.err.find("[INFO][korvid_app_lib] Web renderer policy: " + env.expected_line), std::string::npos)
            << env.expected_line << "\n" << outcome.err;
    }
}

TEST(WorkerSwitch, OnlyTheExactSecondArgumentMakesAWorker)
{
    // Writable arrays, because an argv holds char* and a string literal does not convert to that.
    char program[] = "korvid";
    char worker[] = "--transcribe-worker";
    char cpu_only[] = "--cpu-only";
    char debug[] = "--debug";
    char with_value[] = "--transcribe-worker=1";
    char* as_worker[] = { program, worker, cpu_only };
    char* later[] = { program, debug, worker };
    char* valued[] = { program, with_value };
    EXPECT_TRUE(is_worker_start(3, as_worker));
    EXPECT_FALSE(is_worker_start(3, later));
    EXPECT_FALSE(is_worker_start(2, valued));
    // The array still holds the switch at index 1, but a count of 1 puts it out of bounds: the
    // count decides, not the array's content.
    EXPECT_FALSE(is_worker_start(1, as_worker));
}

}
}
