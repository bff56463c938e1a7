/*
 * Writes both records as JSON through their field lists, answers the status query with a
 * default-constructed record, and returns an error for the diagnostic whatever duration is asked.
 */
#include "utils/record_fields.hpp"

#include "secure_input/secure_input.hpp"

namespace korvid::secure_input {

Json to_json(SecureInputStatus const& status)
{
    return KORVID_WRITE_RECORD(KORVID_SECURE_INPUT_STATUS_FIELDS, status, fields::Form::Stored);
}

Json to_json(KeyboardDiagnosticReport const& report)
{
    return KORVID_WRITE_RECORD(KORVID_KEYBOARD_DIAGNOSTIC_REPORT_FIELDS, report, fields::Form::Stored);
}

SecureInputStatus get_secure_input_status() { return {}; }

Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(std::optional<std::uint32_t>)
{
    return Error(kDiagnosticUnsupported);
}

}
