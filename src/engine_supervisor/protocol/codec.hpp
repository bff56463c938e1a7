#pragma once

// The JSON forms of the worker protocol's messages. Writers are compact, write every member in
// declaration order and absent optional values as null; a float that is not finite is written
// as null and every float field reads null back as "not a number", so a missing probability or
// a broken timing never makes a response unreadable. Readers skip unknown members, refuse a
// known member given twice, accept records as objects or as arrays of their values, and end
// every reading error with the line and column of the fault.

#include "engine_supervisor/protocol/messages.hpp"
#include "utils/json_fwd.hpp"
#include "utils/result.hpp"

#include <string>
#include <string_view>

namespace korvid::engine_supervisor::protocol {

Json request_to_json(Request const&);
// The supervisor never writes a path that is not valid UTF-8.
Result<std::string> request_json_text(Request const&);
Result<Request> read_request(std::string_view json_section);

Json response_to_json(Response const&);
Result<Response> parse_worker_response(std::string_view json_section);

Json device_info_to_json(DeviceInfo const&);
Json transcript_to_json(Transcript const&);

// The debug rendering quoted in "unexpected transcription worker response: {}".
std::string debug_text(Response const&);
std::string debug_text(DeviceInfo const&);

char const* name_of(Backend);
char const* name_of(TimestampKind);
char const* name_of(DeviceType);

}
