/*
 * Finds the language of audio samples with a model on the CPU, keeping at most one model loaded
 * between calls. Under the mutex, detect compares the wanted path with the loaded one, swaps or
 * loads the model if needed and runs it. An unload that meets a running detection doesn't wait but
 * leaves a request, which detect carries out once it has let go of the mutex.
 */
#include "language_detection/detector.hpp"

#include "utils/logging.hpp"

#include <climits>

namespace korvid::language_detection {

using engine_supervisor::engine::EngineFailure;

namespace {

Error engine_error(char const* context, transcribe_status status)
{
    return Error(EngineFailure::from_status(context, status).display());
}

}

LanguageDetector::~LanguageDetector()
{
    std::lock_guard lock(m_mutex);
    if (m_loaded)
        release(*m_loaded);
}

void LanguageDetector::release(Loaded& loaded)
{
    // The session was made from the model, so it is freed first. The caller still has to empty
    // m_loaded afterwards.
    transcribe_langid_session_free(loaded.session);
    loaded.session = nullptr;
    loaded.model.reset();
}

bool LanguageDetector::is_loaded()
{
    // Waits for a running detection, which holds this mutex throughout.
    std::lock_guard lock(m_mutex);
    return m_loaded.has_value();
}

// Needs the mutex held and m_loaded empty, since overwriting it would lose a session that is freed
// by hand. It is filled only in the last step, so it stays empty after any failure.
Result<void> LanguageDetector::load(std::filesystem::path const& path)
{
    if (auto init = engine_supervisor::engine::init_cpu_backends_once(); !init)
        return Error::format("Failed to initialize zidurododa.daz CPU backend: {}", init.error().message());
    auto const started = std::chrono::steady_clock::now();
    engine_supervisor::engine::ModelLoadOptions options;
    options.backend = engine_supervisor::protocol::Backend::Cpu;
    auto loaded = engine_supervisor::engine::engine_model_load(path.string(), options);
    if (!loaded)
        return Error::format("Failed to load the language detector: {}", loaded.error().display());
    transcribe_langid_session_params params;
    transcribe_langid_session_params_init(&params);
    transcribe_langid_session* session = nullptr;
    if (auto status = transcribe_langid_session_init(loaded->get(), &params, &session); status != TRANSCRIBE_OK)
        return Error::format("Model is not a language detector: {}",
            EngineFailure::from_status("langid session init", status).display());
    log::info(kDetectorLogTarget, "Loaded the language detector {} in {} ms", path.string(),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    m_loaded = Loaded { path, std::move(loaded).value(), session };
    return {};
}

// Needs the mutex held and a loaded model; m_loaded is used without a check.
Result<DetectionResult> LanguageDetector::run(std::span<float const> samples, std::vector<std::string> const& allowed)
{
    // The engine takes the count as a signed 32-bit number, so a larger one would be cut when
    // converted.
    if (samples.size() > std::size_t(INT32_MAX))
        return Error::format("{} samples exceed the largest signed 32-bit value", samples.size());
    auto const started = std::chrono::steady_clock::now();
    // These pointers lead into the strings of the allowed list, which must stay unchanged until
    // the run is over.
    std::vector<char const*> codes;
    for (auto const& code : allowed)
        codes.push_back(code.c_str());
    transcribe_langid_params params;
    transcribe_langid_params_init(&params);
    params.allowed_languages = codes.data();
    params.n_allowed_languages = int32_t(codes.size());
    auto* session = m_loaded->session;
    if (auto status = transcribe_langid_run(session, samples.data(), int32_t(samples.size()), &params); status != TRANSCRIBE_OK)
        return engine_error("langid run", status);
    transcribe_langid_result result;
    transcribe_langid_result_init(&result);
    if (auto status = transcribe_langid_get_result(session, &result); status != TRANSCRIBE_OK)
        return engine_error("langid result", status);
    DetectionResult detection;
    detection.allowed_mass = result.allowed_mass;
    for (int32_t i = 0; i < result.n_candidates; ++i) {
        transcribe_langid_candidate candidate;
        transcribe_langid_candidate_init(&candidate);
        if (auto status = transcribe_langid_get_candidate(session, i, &candidate); status != TRANSCRIBE_OK)
            return engine_error("langid candidate", status);
        // Building a string from a null pointer is undefined, so a missing language becomes an
        // empty one.
        detection.candidates.push_back({ candidate.language ? candidate.language : "", candidate.probability });
    }
    // Covers the run and the reading of its results, but not the loading of the model.
    detection.elapsed = std::chrono::steady_clock::now() - started;
    return detection;
}

Result<DetectionResult> LanguageDetector::detect(std::filesystem::path const& path, std::span<float const> samples,
    std::vector<std::string> const& allowed)
{
    // Only a starting value: either the load error or the result of the run replaces it.
    Result<DetectionResult> outcome = Error("no detection");
    {
        std::lock_guard lock(m_mutex);
        // The paths are compared as written, not on disk: "a/b" and "a/./b" count as different and
        // cause a reload.
        if (m_loaded && m_loaded->path.compare(path) != 0) {
            release(*m_loaded);
            m_loaded.reset();
        }
        if (!m_loaded) {
            if (auto loaded = load(path); !loaded)
                outcome = loaded.error();
        }
        if (m_loaded)
            outcome = run(samples, allowed);
    }
    // Must stay outside the block above, because unload tries the same mutex, and a thread may not
    // try a std::mutex it already holds.
    if (m_unload_requested.load())
        unload();
    return outcome;
}

void LanguageDetector::unload()
{
    // Set before the lock is tried, so the request isn't lost. If a detection holds the mutex, the
    // try fails and this returns at once; the detection then leaves its block, sees the flag and
    // calls unload itself.
    m_unload_requested = true;
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // Cleared even when nothing is loaded, so that an old request doesn't throw out a model loaded
    // later.
    m_unload_requested = false;
    if (!m_loaded)
        return;
    release(*m_loaded);
    m_loaded.reset();
    log::debug(kDetectorLogTarget, "Language detector unloaded");
}

}
