// Debug rendering of responses, in the style "Name { field: value, ... }".

#include "engine_supervisor/protocol/codec.hpp"
#include "utils/record_fields.hpp"

namespace korvid::engine_supervisor::protocol {

// The renderings the field lists expand to, found by argument-dependent lookup.
std::string debug_name(TimestampKind value) { return name_of(value); }
// The enum type alone picks the overload, and the text from name_of becomes a std::string. Another
// enum in a response's field list would need its own overload here.
std::string debug_name(DeviceType value) { return name_of(value); }

// Type serves both as the parameter type and as the first argument of KORVID_DEBUG_RECORD. Hello,
// Fed and Finalized show a name that differs from their C++ type, so the visitor below calls that
// macro directly for them.
#define KORVID_PROTOCOL_DEBUG(Type, LIST) \
    std::string debug_text(Type const& value) { return KORVID_DEBUG_RECORD(Type, LIST, value); }
// A record stands after the ones it holds, such as Capabilities before LoadedInfo and Timings
// before Transcript, so the inner debug_text is already declared when the outer one is defined.
KORVID_PROTOCOL_DEBUG(DeviceInfo, KORVID_DEVICE_INFO_FIELDS)
KORVID_PROTOCOL_DEBUG(Capabilities, KORVID_CAPABILITIES_FIELDS)
KORVID_PROTOCOL_DEBUG(LoadedInfo, KORVID_LOADED_INFO_FIELDS)
KORVID_PROTOCOL_DEBUG(Segment, KORVID_SEGMENT_FIELDS)
KORVID_PROTOCOL_DEBUG(SpeakerSegment, KORVID_SPEAKER_SEGMENT_FIELDS)
KORVID_PROTOCOL_DEBUG(Word, KORVID_WORD_FIELDS)
KORVID_PROTOCOL_DEBUG(Token, KORVID_TOKEN_FIELDS)
KORVID_PROTOCOL_DEBUG(Timings, KORVID_TIMINGS_FIELDS)
KORVID_PROTOCOL_DEBUG(Transcript, KORVID_TRANSCRIPT_FIELDS)
KORVID_PROTOCOL_DEBUG(StreamUpdate, KORVID_STREAM_UPDATE_FIELDS)
KORVID_PROTOCOL_DEBUG(StreamText, KORVID_STREAM_TEXT_FIELDS)
#undef KORVID_PROTOCOL_DEBUG

// Struct variants show under the variant's name, newtype variants wrap their value.
std::string debug_text(Response const& response)
{
    return std::visit(
        [](auto const& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            // The tests must be if constexpr, because the branches name members that other
            // alternatives lack, such as r.info. The last else takes BackendErrorResponse
            // untested, so a new alternative with a message member would compile and show as
            // BackendError until it gets its own branch.
            if constexpr (std::is_same_v<T, HelloResponse>)
                return KORVID_DEBUG_RECORD(Hello, KORVID_HELLO_RESPONSE_FIELDS, r);
            else if constexpr (std::is_same_v<T, LoadedResponse>)
                return "Loaded(" + debug_text(r.info) + ")";
            else if constexpr (std::is_same_v<T, TranscriptResponse>)
                return "Transcript(" + debug_text(r.transcript) + ")";
            else if constexpr (std::is_same_v<T, FedResponse>)
                return KORVID_DEBUG_RECORD(Fed, KORVID_FED_RESPONSE_FIELDS, r);
            else if constexpr (std::is_same_v<T, FinalizedResponse>)
                return KORVID_DEBUG_RECORD(Finalized, KORVID_FINALIZED_RESPONSE_FIELDS, r);
            else if constexpr (std::is_same_v<T, OkResponse>)
                return "Ok";
            else if constexpr (std::is_same_v<T, ErrorResponse>)
                return "Error(" + utils::debug_quoted(r.message) + ")";
            else
                return "BackendError(" + utils::debug_quoted(r.message) + ")";
        },
        response);
}

}
