/*
 * Declares two plain records, the field lists that drive their JSON form, and the commands that
 * return them. A list repeats the members of its struct, and to_json() works from the list, so a
 * new member has to be added in both places to reach the JSON.
 */
#pragma once

// Keyboard capture diagnostics for the front end. Nothing on this platform turns the global
// shortcuts off the way another program's secure text entry can elsewhere, so the status is
// a constant in which nothing is wrong and the diagnostic is not offered.

#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvid::secure_input {

// The member defaults are the answer itself: get_secure_input_status() returns an empty-brace
// value, so changing a default changes what the front end receives.
struct SecureInputStatus {
    bool enabled { false };
    bool sustained { false };
    std::optional<std::int32_t> culprit_pid;
    std::optional<std::string> culprit_name;
    bool fallback_active { false };
    std::vector<std::string> covered_bindings;
    std::vector<std::string> degraded_bindings;
    std::vector<std::string> uncovered_bindings;
    bool recorder_blocked { false };
};

// FIELD is a macro supplied by whoever expands the list; it gets the member, its JSON reader and
// whether the key is required. Only the two culprit keys are optional, matching their
// std::optional members.
#define KORVID_SECURE_INPUT_STATUS_FIELDS(FIELD)                                            \
    FIELD(enabled, ::korvid::from_json<bool>, required)                                     \
    FIELD(sustained, ::korvid::from_json<bool>, required)                                   \
    FIELD(culprit_pid, ::korvid::from_json<std::optional<std::int32_t>>, optional)          \
    FIELD(culprit_name, ::korvid::from_json<std::optional<std::string>>, optional)          \
    FIELD(fallback_active, ::korvid::from_json<bool>, required)                             \
    FIELD(covered_bindings, ::korvid::from_json<std::vector<std::string>>, required)        \
    FIELD(degraded_bindings, ::korvid::from_json<std::vector<std::string>>, required)       \
    FIELD(uncovered_bindings, ::korvid::from_json<std::vector<std::string>>, required)      \
    FIELD(recorder_blocked, ::korvid::from_json<bool>, required)

struct KeyboardDiagnosticReport {
    bool secure_input_enabled { false };
    std::uint32_t key_down { 0 };
    std::uint32_t key_up { 0 };
    std::uint32_t flags_changed { 0 };
    std::uint32_t mouse { 0 };
    std::uint32_t duration_ms { 0 };
};

// The reader's type must follow the member's type, so widening a counter means changing it here as
// well.
#define KORVID_KEYBOARD_DIAGNOSTIC_REPORT_FIELDS(FIELD)                 \
    FIELD(secure_input_enabled, ::korvid::from_json<bool>, required)    \
    FIELD(key_down, ::korvid::from_json<std::uint32_t>, required)       \
    FIELD(key_up, ::korvid::from_json<std::uint32_t>, required)         \
    FIELD(flags_changed, ::korvid::from_json<std::uint32_t>, required)  \
    FIELD(mouse, ::korvid::from_json<std::uint32_t>, required)          \
    FIELD(duration_ms, ::korvid::from_json<std::uint32_t>, required)

inline constexpr char kDiagnosticUnsupported[] = "The keyboard diagnostic is only supported on macOS";

Json to_json(SecureInputStatus const&);
Json to_json(KeyboardDiagnosticReport const&);

// The command bodies.
SecureInputStatus get_secure_input_status();
// The argument is in seconds while the report's duration_ms is in milliseconds, so 5 would
// correspond to 5000. Here the value is not looked at: none, zero and any number give the same
// error.
Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(std::optional<std::uint32_t> duration_secs);

}
