// The reference back end: claims GGUF files, reads their metadata with ggml's GGUF reader and
// runs the tone recogniser.

#include "engine.hpp"
#include "records.hpp"

#include <gguf.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

namespace transcribe::reference {

namespace {

// Typed look-ups that never trip ggml's type assertions: a value of another type is absent.
class Metadata {
public:
    // Keeps the bare pointer without taking ownership. In load the owning unique_ptr outlives this
    // object, and the getters return copies, so nothing read here refers to the context
    // afterwards.
    explicit Metadata(gguf_context* context)
        : m_context(context)
    {
    }

    std::optional<std::string> string(char const* key) const
    {
        // A missing key comes back as a negative id; the short circuit below keeps that id away
        // from the type query.
        auto const id = gguf_find_key(m_context, key);
        if (id < 0 || gguf_get_kv_type(m_context, id) != GGUF_TYPE_STRING)
            return std::nullopt;
        return std::string(gguf_get_val_str(m_context, id));
    }

    std::optional<std::vector<std::string>> strings(char const* key) const
    {
        auto const id = gguf_find_key(m_context, key);
        // The element type may be asked for only once the value is known to be an array, so the
        // order of these tests matters. An empty string array yields an empty vector rather than
        // none, and a caller's value_or default then does not apply.
        if (id < 0 || gguf_get_kv_type(m_context, id) != GGUF_TYPE_ARRAY
            || gguf_get_arr_type(m_context, id) != GGUF_TYPE_STRING)
            return std::nullopt;
        std::vector<std::string> values;
        for (std::size_t i = 0; i < gguf_get_arr_n(m_context, id); ++i)
            values.emplace_back(gguf_get_arr_str(m_context, id, i));
        return values;
    }

    std::optional<std::int64_t> integer(char const* key) const
    {
        auto const id = gguf_find_key(m_context, key);
        if (id < 0)
            return std::nullopt;
        // Every integer width is widened to 64 bits, so a file may store a number in whichever
        // width it likes. Bools, floats, strings and arrays fall to the default and count as
        // absent.
        switch (gguf_get_kv_type(m_context, id)) {
        case GGUF_TYPE_UINT8: return gguf_get_val_u8(m_context, id);
        case GGUF_TYPE_INT8: return gguf_get_val_i8(m_context, id);
        case GGUF_TYPE_UINT16: return gguf_get_val_u16(m_context, id);
        case GGUF_TYPE_INT16: return gguf_get_val_i16(m_context, id);
        case GGUF_TYPE_UINT32: return gguf_get_val_u32(m_context, id);
        case GGUF_TYPE_INT32: return gguf_get_val_i32(m_context, id);
        case GGUF_TYPE_UINT64: {
            auto const value = gguf_get_val_u64(m_context, id);
            // A value above the signed maximum would turn negative in the cast. It is reported as
            // absent instead, which lets the caller's default take over.
            if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return std::int64_t(value);
        }
        case GGUF_TYPE_INT64: return gguf_get_val_i64(m_context, id);
        default: return std::nullopt;
        }
    }

    // A flag written as a bool or as an integer (non-zero is true).
    bool flag(char const* key, bool fallback) const
    {
        // Bool has to be tried here because integer() treats it as absent. A value that is
        // neither, such as the string "true", gives the fallback.
        auto const id = gguf_find_key(m_context, key);
        if (id >= 0 && gguf_get_kv_type(m_context, id) == GGUF_TYPE_BOOL)
            return gguf_get_val_bool(m_context, id);
        if (auto const value = integer(key))
            return *value != 0;
        return fallback;
    }

private:
    gguf_context* m_context;
};

// Matching is exact and case-sensitive. Any other name, "word" included, ends at TOKEN just as
// "Token" does, so an unknown name does not limit the model.
std::int32_t timestamp_kind_of(std::string_view name)
{
    if (name == "None")
        return TRANSCRIBE_TIMESTAMPS_NONE;
    if (name == "Segment")
        return TRANSCRIBE_TIMESTAMPS_SEGMENT;
    if (name == "Word")
        return TRANSCRIBE_TIMESTAMPS_WORD;
    return TRANSCRIBE_TIMESTAMPS_TOKEN;
}

// The model a file describes, or none for an architecture the reference engine does not know.
std::unique_ptr<ReferenceModel> describe_model(Metadata const& values)
{
    // A missing architecture key becomes an empty string, which matches no role. The function then
    // returns null and load reports TRANSCRIBE_ERR_MODEL_ARCH.
    auto model = std::make_unique<ReferenceModel>();
    auto& d = model->description;
    d.arch = values.string("general.architecture").value_or("");
    if (d.arch == "tone")
        d.role = ModelRole::Recogniser;
    else if (d.arch == "reference_vad")
        d.role = ModelRole::Vad;
    else if (d.arch == "reference_langid")
        d.role = ModelRole::LanguageId;
    else
        return nullptr;
    d.variant = values.string("stt.variant").value_or("");
    // English is assumed only if the key is absent or is not a string array.
    d.languages = values.strings("general.languages").value_or(std::vector<std::string> { "en" });
    d.streaming = values.flag("stt.capability.streaming", false);
    d.translate = values.flag("stt.capability.translate", false);
    // The default depends on the role chosen above: a language identification model detects
    // languages unless its file says otherwise.
    d.language_detect = values.flag("stt.capability.lang_detect", d.role == ModelRole::LanguageId);
    d.langid = d.language_detect;
    // Without an explicit list, a translating model offers its own languages as targets, so
    // languages and translate must both be read before this.
    d.translate_languages = values.strings("transcribe.translate_languages")
                                .value_or(d.translate ? d.languages : std::vector<std::string> {});
    d.max_timestamp_kind = timestamp_kind_of(values.string("transcribe.max_timestamp_kind").value_or("Token"));
    d.long_form = values.flag("transcribe.long_form", false);
    d.initial_prompt = values.flag("transcribe.initial_prompt", false);
    d.vocabulary = values.flag("transcribe.vocabulary", false);
    // The default is 1,800,000 ms, half an hour. The stream limit below falls back to whatever was
    // settled here, so this has to come first.
    d.max_audio_ms = values.integer("transcribe.max_audio_ms").value_or(30 * 60 * 1000);
    model->max_stream_ms = values.integer("transcribe.max_stream_ms").value_or(d.max_audio_ms);
    // Faults written in the model file count only while the test hooks are active. Those from the
    // environment configuration are appended after them.
    if (test_hooks_active())
        model->faults = parse_test_items(values.string("transcribe.faults").value_or("")).faults;
    auto const& environment = environment_test_config().faults;
    model->faults.insert(model->faults.end(), environment.begin(), environment.end());
    return model;
}

class ReferenceBackend final : public Backend {
public:
    char const* name() const override { return "reference"; }

    bool claims(std::span<unsigned char const> header) const override
    {
        // The size test must come first, since memcmp would read past a header shorter than four
        // bytes. Only the magic is checked; an unsuitable architecture is turned down later, in
        // load.
        return header.size() >= 4 && std::memcmp(header.data(), "GGUF", 4) == 0;
    }

    // Opens the file's metadata, builds the model from it and hands the model over. *out is
    // written only on success; on each failing return the unique_ptrs free the context and the
    // model.
    transcribe_status load(LoadRequest const& request, transcribe_model** out) const override
    {
        // The first field asks for no tensor allocation and the null asks for no tensor context,
        // so just the header and metadata are read.
        gguf_init_params params { true, nullptr };
        std::unique_ptr<gguf_context, decltype(&gguf_free)> context(
            gguf_init_from_file(request.path.c_str(), params), &gguf_free);
        if (!context)
            return TRANSCRIBE_ERR_MODEL_FORMAT;
        auto model = describe_model(Metadata(context.get()));
        if (!model)
            return TRANSCRIBE_ERR_MODEL_ARCH;
        // Test devices stand in for GPUs; a ggml GPU device runs the reference engine too.
        model->device = request.device;
        // A fault without a status does not stop the load; one with a status becomes the result,
        // and the model is destroyed on return.
        if (auto fault = trigger_fault(model->faults, Stage::Load, model->on_gpu()); fault && fault->status)
            return fault->status;
        model->publish_languages();
        *out = model.release();
        return TRANSCRIBE_OK;
    }
};

// Settles the detail of the timestamps to report. AUTO takes the model's finest kind; any other
// request is capped by it. The minimum relies on the constants growing from coarse to fine: TOKEN
// asked of a model limited to WORD gives WORD.
std::int32_t returned_kind(transcribe_model const& model, std::int32_t requested)
{
    if (requested == TRANSCRIBE_TIMESTAMPS_AUTO)
        return model.description.max_timestamp_kind;
    return std::min(requested, model.description.max_timestamp_kind);
}

}

transcribe_status ReferenceModel::session_init(transcribe_session_params const&, transcribe_session** out)
{
    *out = new ReferenceSession(this);
    return TRANSCRIBE_OK;
}

// The frame size comes from the constant that EnergyVad steps by, so the advertised size and the
// one in use cannot drift apart.
transcribe_status ReferenceModel::vad_info(transcribe_vad_info* info) const
{
    info->sample_rate = kSampleRate;
    info->frame_size = energy_vad_frame();
    return TRANSCRIBE_OK;
}

transcribe_status ReferenceModel::vad_session_init(transcribe_vad_session_params const&, transcribe_vad_session** out)
{
    *out = make_energy_vad(this);
    return TRANSCRIBE_OK;
}

transcribe_status ReferenceModel::langid_session_init(transcribe_langid_session_params const&,
    transcribe_langid_session** out)
{
    *out = make_tag_langid(this);
    return TRANSCRIBE_OK;
}

transcribe_status ReferenceSession::run(std::span<float const> samples, transcribe_run_params const& params)
{
    // Checked before any work, so a run that fails here leaves the previous results untouched.
    auto fault = trigger_fault(reference.faults, Stage::Run, reference.on_gpu());
    if (fault && fault->status)
        return fault->status;
    // A fault of this kind lets the run finish and spoils its numbers at the end.
    bool const non_finite = fault && fault->non_finite;
    auto const started = std::chrono::steady_clock::now();
    auto recognition = recognise(decode(samples));
    // A tag heard in the audio wins over the caller's language. The caller's value fills in only
    // when there is no tag and it is neither null, empty nor "auto"; the null test must precede
    // the string_view.
    if (!recognition.language && params.language && *params.language && std::string_view(params.language) != "auto")
        recognition.language = params.language;
    results = {};
    results.recognition = std::move(recognition);
    results.timestamp_kind = returned_kind(reference, params.timestamps);
    init_record(&results.timings);
    results.timings.decode_ms
        = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Has to follow the real values, which would otherwise overwrite these. Text and times stay
    // correct; only the encode time, the speaker probability and the token probabilities become
    // non-finite.
    if (non_finite) {
        results.timings.encode_ms = std::numeric_limits<float>::infinity();
        results.speaker_p = std::numeric_limits<float>::quiet_NaN();
        for (auto& token : results.recognition.tokens)
            token.p = std::numeric_limits<float>::quiet_NaN();
    }
    return TRANSCRIBE_OK;
}

}

namespace transcribe {

Backend const& reference_backend()
{
    // Built on the first call, with initialisation that is thread-safe by the language, and kept
    // until the program exits, so the returned reference stays valid.
    static reference::ReferenceBackend const backend;
    return backend;
}

}
