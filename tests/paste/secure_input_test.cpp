/*
 * Pins the answers of the secure input API as exact JSON text, so that a renamed field, a changed
 * order or a null turned into an empty value fails here. Nothing needs a display.
 */
#include "secure_input/secure_input.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

namespace korvid::secure_input {
namespace {

TEST(SecureInput, StatusIsTheConstantWithNothingWrong)
{
    EXPECT_EQ(to_json(get_secure_input_status()).dump(),
        R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,"fallback_active":false,)"
        R"("covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})");
}

TEST(SecureInput, DiagnosticIsRefusedWhateverTheDuration)
{
    // A missing duration and zero stand beside ordinary values, because the refusal may not depend
    // on the argument.
    for (std::optional<std::uint32_t> duration : { std::optional<std::uint32_t> {}, std::optional<std::uint32_t> { 0 },
             std::optional<std::uint32_t> { 10 }, std::optional<std::uint32_t> { 1000 } }) {
        auto report = run_keyboard_diagnostic(duration);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().message(), "The keyboard diagnostic is only supported on macOS");
    }
    EXPECT_EQ(to_json(KeyboardDiagnosticReport {}).dump(),
        R"({"secure_input_enabled":false,"key_down":0,"key_up":0,"flags_changed":0,"mouse":0,"duration_ms":0})");
}

}
}
