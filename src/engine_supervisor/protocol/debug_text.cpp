// Debug rendering of responses, in the style "Name { field: value, ... }".

#include "engine_supervisor/protocol/codec.hpp"
#include "utils/debug_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace korvid::engine_supervisor::protocol {

namespace {

using utils::DebugRecord;

std::string quote_text(std::string_view text) { return utils::debug_quoted(text); }
std::string number(float value) { return utils::debug_float(value); }
std::string boolean(bool value) { return utils::debug_bool(value); }

template<typename T, typename Render>
std::string optional(std::optional<T> const& value, Render render)
{
    return utils::debug_optional(value, render);
}

template<typename T, typename Render>
std::string list(std::vector<T> const& items, Render render)
{
    return utils::debug_list(items, render);
}

template<typename T>
std::string number(T value)
{
    return fmt::format("{}", value);
}

std::string text_of(std::string const& value) { return quote_text(value); }

std::string capabilities_text(Capabilities const& c)
{
    return DebugRecord("Capabilities")
        .field("native_sample_rate", number(c.native_sample_rate))
        .field("languages", list(c.languages, text_of))
        .field("translate_target_languages", list(c.translate_target_languages, text_of))
        .field("max_timestamp_kind", name_of(c.max_timestamp_kind))
        .field("supports_language_detect", boolean(c.supports_language_detect))
        .field("supports_translate", boolean(c.supports_translate))
        .field("supports_streaming", boolean(c.supports_streaming))
        .field("supports_spec_decode", boolean(c.supports_spec_decode))
        .field("max_audio_ms", number(c.max_audio_ms))
        .finish();
}

std::string loaded_text(LoadedInfo const& l)
{
    return DebugRecord("LoadedInfo")
        .field("arch", quote_text(l.arch))
        .field("variant", quote_text(l.variant))
        .field("backend", quote_text(l.backend))
        .field("device", quote_text(l.device))
        .field("on_gpu", boolean(l.on_gpu))
        .field("capabilities", capabilities_text(l.capabilities))
        .field("supports_initial_prompt", boolean(l.supports_initial_prompt))
        .field("supports_long_form", boolean(l.supports_long_form))
        .field("supports_vocabulary", boolean(l.supports_vocabulary))
        .finish();
}

std::string update_text(StreamUpdate const& u)
{
    return DebugRecord("StreamUpdate")
        .field("result_changed", boolean(u.result_changed))
        .field("is_final", boolean(u.is_final))
        .field("revision", number(u.revision))
        .field("input_received_ms", number(u.input_received_ms))
        .field("audio_committed_ms", number(u.audio_committed_ms))
        .field("buffered_ms", number(u.buffered_ms))
        .field("committed_changed", boolean(u.committed_changed))
        .field("tentative_changed", boolean(u.tentative_changed))
        .finish();
}

std::string stream_text(StreamText const& t)
{
    return DebugRecord("StreamText")
        .field("full", quote_text(t.full))
        .field("committed", quote_text(t.committed))
        .field("tentative", quote_text(t.tentative))
        .finish();
}

std::string transcript_text(Transcript const& t)
{
    auto segment = [](Segment const& s) {
        return DebugRecord("Segment")
            .field("t0_ms", number(s.t0_ms))
            .field("t1_ms", number(s.t1_ms))
            .field("first_word", number(s.first_word))
            .field("n_words", number(s.n_words))
            .field("first_token", number(s.first_token))
            .field("n_tokens", number(s.n_tokens))
            .field("text", quote_text(s.text))
            .field("speaker_id", number(s.speaker_id))
            .finish();
    };
    auto speaker = [](SpeakerSegment const& s) {
        return DebugRecord("SpeakerSegment")
            .field("t0_ms", number(s.t0_ms))
            .field("t1_ms", number(s.t1_ms))
            .field("speaker_id", number(s.speaker_id))
            .field("p", number(s.p))
            .finish();
    };
    auto word = [](Word const& w) {
        return DebugRecord("Word")
            .field("t0_ms", number(w.t0_ms))
            .field("t1_ms", number(w.t1_ms))
            .field("seg_index", number(w.seg_index))
            .field("first_token", number(w.first_token))
            .field("n_tokens", number(w.n_tokens))
            .field("text", quote_text(w.text))
            .finish();
    };
    auto token = [](Token const& k) {
        return DebugRecord("Token")
            .field("id", number(k.id))
            .field("p", number(k.p))
            .field("t0_ms", number(k.t0_ms))
            .field("t1_ms", number(k.t1_ms))
            .field("seg_index", number(k.seg_index))
            .field("word_index", number(k.word_index))
            .field("text", quote_text(k.text))
            .finish();
    };
    auto const timings = DebugRecord("Timings")
                             .field("load_ms", number(t.timings.load_ms))
                             .field("mel_ms", number(t.timings.mel_ms))
                             .field("encode_ms", number(t.timings.encode_ms))
                             .field("decode_ms", number(t.timings.decode_ms))
                             .finish();
    return DebugRecord("Transcript")
        .field("text", quote_text(t.text))
        .field("raw_text", quote_text(t.raw_text))
        .field("language", optional(t.language, text_of))
        .field("timestamp_kind", name_of(t.timestamp_kind))
        .field("segments", list(t.segments, segment))
        .field("speaker_segments", list(t.speaker_segments, speaker))
        .field("words", list(t.words, word))
        .field("tokens", list(t.tokens, token))
        .field("timings", timings)
        .finish();
}

}

std::string debug_text(DeviceInfo const& d)
{
    return DebugRecord("DeviceInfo")
        .field("name", quote_text(d.name))
        .field("description", quote_text(d.description))
        .field("kind", quote_text(d.kind))
        .field("device_type", name_of(d.device_type))
        .field("device_id", optional(d.device_id, text_of))
        .field("memory_total", number(d.memory_total))
        .field("index", optional(d.index, [](std::uint64_t i) { return number(i); }))
        .field("key", quote_text(d.key))
        .finish();
}

std::string debug_text(Response const& response)
{
    return std::visit(
        [](auto const& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, HelloResponse>) {
                auto devices = [](std::vector<DeviceInfo> const& l) {
                    return list(l, [](DeviceInfo const& d) { return debug_text(d); });
                };
                return DebugRecord("Hello").field("devices", optional(r.devices, devices)).finish();
            } else if constexpr (std::is_same_v<T, LoadedResponse>) {
                return "Loaded(" + loaded_text(r.info) + ")";
            } else if constexpr (std::is_same_v<T, TranscriptResponse>) {
                return "Transcript(" + transcript_text(r.transcript) + ")";
            } else if constexpr (std::is_same_v<T, FedResponse>) {
                return DebugRecord("Fed").field("update", update_text(r.update)).field("text", optional(r.text, stream_text)).finish();
            } else if constexpr (std::is_same_v<T, FinalizedResponse>) {
                return DebugRecord("Finalized")
                    .field("update", update_text(r.update))
                    .field("text", stream_text(r.text))
                    .field("language", optional(r.language, text_of))
                    .finish();
            } else if constexpr (std::is_same_v<T, OkResponse>) {
                return "Ok";
            } else if constexpr (std::is_same_v<T, ErrorResponse>) {
                return "Error(" + quote_text(r.message) + ")";
            } else {
                return "BackendError(" + quote_text(r.message) + ")";
            }
        },
        response);
}

}
