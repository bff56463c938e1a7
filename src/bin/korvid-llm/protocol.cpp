/*
 * Reads one request line into a Request and writes a reply as JSON text. A request may be an
 * object with named members or an array with the same members by position; both forms end in one
 * member reader, so a value meets the same type checks either way. Errors are built from the JSON
 * value at fault and pass up through the shared document reader.
 */
#include "bin/korvid-llm/protocol.hpp"

#include "utils/json_read.hpp"

#include <array>

namespace korvid::llm {

namespace {

// The order is a contract: an index here selects the case in read_member and the position in the
// array form, and the first three are the required members.
constexpr std::array<std::string_view, 4> MEMBER_NAMES { "id", "system", "user", "max_tokens" };

// `id` is "u64" and `max_tokens` "usize": both 64-bit here, whole and non-negative.
Result<std::uint64_t> read_unsigned(Json const& value, std::string_view type_name)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    // Non-negative integers have already returned, so this catches negative ones: -1 is a wrong
    // value, while 1.5 or a string is a wrong type.
    if (value.is_number_integer())
        return json::invalid_value(value, type_name);
    return json::invalid_type(value, type_name);
}

Result<void> read_member(Request& request, std::size_t index, Json const& value)
{
    switch (index) {
    case 0: request.id = TRY(read_unsigned(value, "u64")); break;
    case 1: request.system = TRY(json::read_string(value)); break;
    case 2: request.user = TRY(json::read_string(value)); break;
    default: request.max_tokens = TRY(read_unsigned(value, "usize")); break;
    }
    return {};
}

// Members in document order, each read as it comes, as a streaming reader meets them.
Result<Request> read_object(Json const& object)
{
    Request request;
    std::array<bool, 4> seen {};
    for (auto const& [name, value] : object.get_ref<Json::object_t const&>()) {
        for (std::size_t i = 0; i < MEMBER_NAMES.size(); ++i) {
            if (name != MEMBER_NAMES[i])
                continue;
            // This stands before the read, so a repeated name is reported as a duplicate whatever
            // its second value holds. A name that matches no entry is passed over without an
            // error.
            if (seen[i])
                return json::duplicate_field(name);
            TRY(read_member(request, i, value));
            seen[i] = true;
        }
    }
    // Only the first three are required; without max_tokens the request keeps its initial value.
    // As this runs after the members are read, a malformed value is reported ahead of a missing
    // one.
    for (std::size_t i = 0; i < 3; ++i) {
        if (!seen[i])
            return json::missing_field(MEMBER_NAMES[i], object);
    }
    return request;
}

Result<Request> read_array(Json const& array)
{
    if (array.size() < 3 || array.size() > 4)
        return json::invalid_length(array, "struct Request with 4 elements");
    Request request;
    for (std::size_t i = 0; i < array.size(); ++i)
        TRY(read_member(request, i, array[i]));
    return request;
}

Result<Request> read_request_value(Json const& document)
{
    if (document.is_object())
        return read_object(document);
    if (document.is_array())
        return read_array(document);
    return json::invalid_type(document, "struct Request");
}

}

Result<Request> read_request(std::string_view line)
{
    auto const document = TRY(json::parse_document(line));
    return json::read_document(document, read_request_value);
}

std::string encode_reply(LlmReply const& reply)
{
    // Unset optional members are left out rather than written as null, and the ready and truncated
    // flags appear only when true.
    Json object = Json::object();
    if (reply.id)
        object["id"] = *reply.id;
    if (reply.text)
        object["text"] = *reply.text;
    if (reply.error)
        object["error"] = *reply.error;
    if (reply.ms)
        object["ms"] = *reply.ms;
    if (reply.ready)
        object["ready"] = true;
    if (reply.gpu)
        object["gpu"] = *reply.gpu;
    if (reply.fatal)
        object["fatal"] = *reply.fatal;
    if (reply.truncated)
        object["truncated"] = true;
    return json::dump(object);
}

std::string decode_failure_text(std::int32_t result)
{
    switch (result) {
    case 1: return "Decode Error 1: NoKvCacheSlot";
    case -1: return "Decode Error -1: n_tokens == 0";
    default: return fmt::format("Decode Error {}: unknown", result);
    }
}

}
