#include "bin/korvid-llm/protocol.hpp"

#include "utils/json.hpp"

#include <array>

namespace korvid::llm {

namespace {

constexpr std::array<std::string_view, 4> MEMBER_NAMES { "id", "system", "user", "max_tokens" };

Error wrong_type(Json const& value, std::string_view expected)
{
    return Error::format("invalid type: {}, expected {}", json::describe(value), expected);
}

// `id` is "u64" and `max_tokens` "usize": both 64-bit here, whole and non-negative.
Result<std::uint64_t> read_unsigned(Json const& value, std::string_view type_name)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return Error::format("invalid value: {}, expected {}", json::describe(value), type_name);
    return wrong_type(value, type_name);
}

Result<std::string> read_string(Json const& value)
{
    if (!value.is_string())
        return wrong_type(value, "a string");
    return value.get<std::string>();
}

Result<void> read_member(Request& request, std::size_t index, Json const& value)
{
    switch (index) {
    case 0: request.id = TRY(read_unsigned(value, "u64")); break;
    case 1: request.system = TRY(read_string(value)); break;
    case 2: request.user = TRY(read_string(value)); break;
    default: request.max_tokens = TRY(read_unsigned(value, "usize")); break;
    }
    return {};
}

Result<Request> read_object(Json const& object)
{
    Request request;
    std::array<bool, 4> seen {};
    for (auto const& [name, value] : object.items()) {
        for (std::size_t i = 0; i < MEMBER_NAMES.size(); ++i) {
            if (name != MEMBER_NAMES[i])
                continue;
            TRY(read_member(request, i, value));
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (!seen[i])
            return Error::format("missing field `{}`", MEMBER_NAMES[i]);
    }
    return request;
}

Result<Request> read_array(Json const& array)
{
    if (array.size() < 3 || array.size() > 4)
        return Error::format("invalid length {}, expected struct Request with 4 elements", array.size());
    Request request;
    for (std::size_t i = 0; i < array.size(); ++i)
        TRY(read_member(request, i, array[i]));
    return request;
}

}

Result<Request> read_request(std::string_view line)
{
    auto const document = TRY(json::parse(line));
    if (document.is_object())
        return read_object(document);
    if (document.is_array())
        return read_array(document);
    return wrong_type(document, "struct Request");
}

std::string encode_reply(LlmReply const& reply)
{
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
