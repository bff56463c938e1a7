// The background queue, its jobs and the file import on real parts: a history database and
// recordings folder in a temporary folder, the real worker with the reference engine, WAV files
// written and decoded for real.

#include "transcription/manager_fixture.hpp"
#include "events/event_names.hpp"

#include "audio_toolkit/audio/decode.hpp"
#include "audio_toolkit/audio/wav_reader.hpp"
#include "audio_toolkit/audio/wav_writer.hpp"
#include "audio_toolkit/chunking/chunking.hpp"
#include "managers/transcription/chunked_transcription.hpp"
#include "managers/transcription_jobs/transcription_jobs.hpp"
#include "support/eventually.hpp"
#include "support/pcm_wav.hpp"
#include "support/run_program.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <thread>

using namespace korvid;
using namespace korvid::managers;
using namespace korvid::managers::transcription::testing_support;
using korvid::managers::transcription_jobs::TranscriptionJobs;
using transcribe::fixtures::tone_audio;
using ::testing::ElementsAre;

namespace {

[[maybe_unused]] int const g_engine_test_hooks = setenv("KORVID_TRANSCRIBE_TEST", "", 0);

class JobsTest : public ManagerTest {
protected:
    JobsTest()
    {
        add_model("tone");
        change_settings([](settings::AppSettings& s) {
            s.selected_model = "tone";
            s.selected_language = "en";
            s.vad_backend = settings::VadBackend::Earshot;
        });
        auto& manager = start();
        EXPECT_TRUE(manager.load_model("tone"));
        history::HistorySettings const retention { [] { return settings::RecordingRetentionPeriod::Never; },
            [] { return std::uint64_t(500); } };
        auto created = history::HistoryManager::create_in(m_data, retention, *m_recorder);
        EXPECT_TRUE(created) << (created ? "" : created.error().message());
        m_history = std::make_shared<history::HistoryManager>(std::move(created).value());
    }

    TranscriptionJobs& start_jobs()
    {
        transcription_jobs::TranscriptionJobsServices services { *m_manager, m_history, m_recorder, m_notices->store(),
            [this] { return std::optional<bool>(m_dictation.load()); }, [this] { ++m_tray_syncs; },
            [this](std::string const& text, bool requested) {
                transcription::PostProcessResult result;
                if (requested) {
                    m_post_processed.push_back(text);
                    result.failed = true; // as a provider that timed out
                }
                return result;
            },
            m_clock, std::chrono::milliseconds(20) };
        auto jobs = TranscriptionJobs::start(std::move(services));
        EXPECT_TRUE(jobs);
        m_jobs = std::move(jobs).value();
        return *m_jobs;
    }

    // "<id> <state>[ <percent or error>]" per "transcription-job" event of one entry, in order.
    std::vector<std::string> job_events(std::optional<std::int64_t> id = std::nullopt) const
    {
        std::vector<std::string> lines;
        for (auto const& event : m_recorder->events(::korvid::events::TranscriptionJobChanged::name)) {
            auto const entry = event["entry_id"].get<std::int64_t>();
            if (id && entry != *id)
                continue;
            auto const& status = event["status"];
            auto line = fmt::format("{} {}", entry, status["state"].get<std::string>());
            if (status.contains("percent"))
                line += fmt::format(" {}", status["percent"].get<int>());
            if (status.contains("error"))
                line += " " + status["error"].get<std::string>();
            lines.push_back(line);
        }
        return lines;
    }
    // The last event of the entry says it has ended.
    bool ended(std::int64_t id) const
    {
        auto const events = job_events(id);
        return !events.empty()
            && (events.back().starts_with(fmt::format("{} failed", id)) || events.back() == fmt::format("{} finished", id));
    }
    std::size_t position(std::string const& line) const
    {
        auto const all = job_events();
        return std::size_t(std::find(all.begin(), all.end(), line) - all.begin());
    }

    std::filesystem::path input_wav(std::string const& name, std::string const& text)
    {
        auto const path = m_dir / "picked" / name;
        std::filesystem::create_directories(path.parent_path());
        EXPECT_TRUE(audio_toolkit::audio::save_wav_file(path, tone_audio(text)));
        return path;
    }

    std::string stored_text(std::int64_t id) const
    {
        auto entry = m_history->get_entry(id);
        return entry && entry.value() ? entry.value()->transcription_text : "<no entry>";
    }

    std::vector<std::string> recordings() const
    {
        std::vector<std::string> names;
        for (auto const& file : std::filesystem::directory_iterator(m_history->recordings_dir()))
            names.push_back(file.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::shared_ptr<utils::ManualClock> m_clock = std::make_shared<utils::ManualClock>(1'750'000'000'123);
    std::shared_ptr<history::HistoryManager> m_history;
    std::atomic<bool> m_dictation { false };
    std::atomic<int> m_tray_syncs { 0 };
    std::vector<std::string> m_post_processed;
    std::unique_ptr<TranscriptionJobs> m_jobs;
};

}

TEST_F(JobsTest, ImportsQueueWaitForTheDictationAndOneIsCancelled)
{
    auto& jobs = start_jobs();
    m_dictation = true; // a dictation is recording: the first job waits
    std::vector<std::int64_t> ids;
    for (auto const& [name, text] : { std::pair { "a.wav", "alpha one" }, { "b.wav", "beta two" }, { "c.wav", "gamma three" } }) {
        auto entry = transcription_jobs::queue_file_transcription(jobs, input_wav(name, text));
        ASSERT_TRUE(entry) << entry.error().message();
        EXPECT_EQ(entry.value().source_name, name);
        EXPECT_EQ(entry.value().transcription_text, "");
        EXPECT_FALSE(entry.value().post_process_requested);
        ids.push_back(entry.value().id);
    }
    // All three in the same millisecond: three names, reserved at once; each job fills its own
    // (the first job, held by the dictation, is already decoding into its partial recording).
    EXPECT_THAT(recordings(), ::testing::IsSupersetOf({ "vesko-file-1750000000123-1.wav", "vesko-file-1750000000123-2.wav",
                                  "vesko-file-1750000000123.wav" }));
    auto const first = ids[0], second = ids[1], third = ids[2];
    ASSERT_TRUE(korvid::testing::eventually([&] { return job_events(first).size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_THAT(job_events(first), ElementsAre(fmt::format("{} queued", first), fmt::format("{} running 0", first)));
    EXPECT_EQ(stored_text(first), "");

    jobs.cancel(second);
    jobs.cancel(second); // no longer queued: nothing
    jobs.cancel(999);
    m_dictation = false;
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(third); }, std::chrono::seconds(60)));

    EXPECT_THAT(job_events(first), ElementsAre(fmt::format("{} queued", first), fmt::format("{} running 0", first),
                                       fmt::format("{} running 100", first), fmt::format("{} finished", first)));
    EXPECT_THAT(job_events(second), ElementsAre(fmt::format("{} queued", second), fmt::format("{} finished", second)));
    EXPECT_THAT(job_events(third), ElementsAre(fmt::format("{} queued", third), fmt::format("{} running 0", third),
                                       fmt::format("{} running 100", third), fmt::format("{} finished", third)));
    EXPECT_LT(position(fmt::format("{} finished", second)), position(fmt::format("{} running 100", first)));
    EXPECT_LT(position(fmt::format("{} finished", first)), position(fmt::format("{} running 0", third)));
    EXPECT_TRUE(job_events(999).empty());

    EXPECT_EQ(stored_text(first), "alpha one");
    // The cancelled import never had its file decoded: its entry and its name are gone.
    EXPECT_EQ(stored_text(second), "<no entry>");
    EXPECT_EQ(stored_text(third), "gamma three");
    EXPECT_THAT(recordings(), ElementsAre("vesko-file-1750000000123-2.wav", "vesko-file-1750000000123.wav"));
    for (auto const& name : recordings())
        EXPECT_GT(std::filesystem::file_size(m_history->recordings_dir() / name), 44u) << name;
    EXPECT_TRUE(m_post_processed.empty()); // imports never post-process
    auto const stored = m_history->get_entry(first).value();
    EXPECT_EQ(stored->language, "en");
    EXPECT_EQ(stored->language_source, history::LanguageSource::Selected);
    EXPECT_GT(m_tray_syncs.load(), 0);
}

TEST_F(JobsTest, ARetryTranscribesTheEntryAgainOrReportsWhyNot)
{
    auto& jobs = start_jobs();
    transcription_jobs::retry_history_entry_transcription(jobs, 42);
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(42); }));
    EXPECT_THAT(job_events(42), ElementsAre("42 queued", "42 running 0", "42 failed History entry 42 not found"));
    EXPECT_EQ(m_notices->raised().back(), (notices::Notice { notices::NoticeCode::FileTranscriptionFailed,
                                              notices::NoticeLevel::Error, notices::NoticeSource::File,
                                              std::string("History entry 42 not found") }));

    // A dictation's entry: the same cleaned text as its first transcription.
    auto const audio = tone_audio("uhm the the the cat sat on the mat");
    auto first = m_manager->transcribe(std::chrono::steady_clock::now(), audio, std::nullopt);
    ASSERT_FALSE(first.is_error()) << first.error().text;
    ASSERT_EQ(first.value().text, "the cat sat on the mat");
    ASSERT_TRUE(audio_toolkit::audio::save_wav_file(m_history->recording_path("korvid-1750000000.wav"), audio));
    history::HistoryEntry dictation;
    dictation.file_name = "korvid-1750000000.wav";
    dictation.timestamp = 1'750'000'000;
    dictation.transcription_text = "stale text";
    dictation.post_process_requested = true;
    auto const saved = m_history->save_entry(dictation);
    ASSERT_TRUE(saved);
    auto const id = saved.value().id;

    transcription_jobs::retry_history_entry_transcription(jobs, id);
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(id); }));
    EXPECT_EQ(job_events(id).back(), fmt::format("{} finished", id));
    EXPECT_EQ(stored_text(id), first.value().text);
    EXPECT_EQ(m_post_processed, std::vector<std::string> { first.value().text });
    // The success clears the earlier failure; the failed post-processing has its own notice.
    auto const changes = m_notices->changes();
    ASSERT_GE(changes.size(), 2u);
    EXPECT_EQ(changes[changes.size() - 2], std::nullopt); // the clear
    EXPECT_EQ(changes.back(), (notices::Notice { notices::NoticeCode::FilePostProcessFailed,
                                         notices::NoticeLevel::Warning, notices::NoticeSource::File, std::nullopt }));
}

TEST_F(JobsTest, RecordingsThatCannotBeReadFailAndLeaveTheEntryAlone)
{
    auto const dir = m_history->recordings_dir();
    korvid::testing::write_pcm_wav(dir / "stereo.wav", 44100, 2, std::vector<std::int16_t>(8820, 1000));
    ASSERT_TRUE(audio_toolkit::audio::save_wav_file(dir.parent_path() / "outside.wav", tone_audio("secret words")));
    ASSERT_TRUE(audio_toolkit::audio::save_wav_file(dir / "quiet.wav", transcribe::fixtures::silence(2.0)));
    korvid::testing::write_pcm_wav(dir / "empty.wav", 16000, 1, {});
    struct Case {
        std::string file_name;
        std::string error;
    };
    Case const cases[] = {
        { "stereo.wav", "Failed to load audio: expected 16 kHz mono 16-bit PCM WAV" },
        { "../outside.wav", "Failed to load audio: The recording file name \"../outside.wav\" is not a file in the recordings folder" },
        { dir.parent_path().string() + "/outside.wav", "Failed to load audio: The recording file name" },
        { "gone.wav", "Failed to load audio: cannot open" },
        { "empty.wav", "Recording has no audio samples" },
        { "quiet.wav", "Recording contains no speech" },
    };
    auto& jobs = start_jobs();
    for (auto const& c : cases) {
        history::HistoryEntry entry;
        entry.file_name = c.file_name;
        entry.transcription_text = "kept";
        auto const saved = m_history->save_entry(entry);
        ASSERT_TRUE(saved);
        auto const id = saved.value().id;
        jobs.enqueue(id, true);
        ASSERT_TRUE(korvid::testing::eventually([&] { return ended(id); })) << c.file_name;
        auto const last = job_events(id).back();
        EXPECT_THAT(last, ::testing::StartsWith(fmt::format("{} failed {}", id, c.error))) << c.file_name;
        EXPECT_EQ(stored_text(id), "kept") << c.file_name;
    }
}

TEST_F(JobsTest, AnImportWithoutAudioLeavesNothingBehind)
{
    auto& jobs = start_jobs();
    auto const picked = m_dir / "picked";
    std::filesystem::create_directories(picked);
    korvid::testing::write_pcm_wav(picked / "nothing.wav", 16000, 1, {});
    korvid::testing::write_file(picked / "notes.mp3", "not audio at all");
    for (auto const& [name, error] : { std::pair { "nothing.wav", "The file has no audio" },
             { "notes.mp3", "Not a supported audio or video file: " } }) {
        auto const imported = transcription_jobs::queue_file_transcription(jobs, picked / name);
        ASSERT_FALSE(imported) << name;
        EXPECT_THAT(imported.error().message(), ::testing::StartsWith(error));
    }
    EXPECT_TRUE(recordings().empty());
    EXPECT_EQ(m_recorder->count("history-update-payload"), 0u);
    EXPECT_TRUE(job_events().empty());
    EXPECT_TRUE(m_history->get_entries_page(std::nullopt, std::nullopt).value().entries.empty());
}

TEST_F(JobsTest, CancellingTheRunningJobWhileItWaitsStoresNothing)
{
    ASSERT_TRUE(audio_toolkit::audio::save_wav_file(m_history->recording_path("korvid-1.wav"), tone_audio("not yet")));
    history::HistoryEntry entry;
    entry.file_name = "korvid-1.wav";
    entry.transcription_text = "before";
    auto const id = m_history->save_entry(entry).value().id;

    auto& jobs = start_jobs();
    m_dictation = true;
    jobs.enqueue(id, true);
    jobs.enqueue(id, false); // already queued or running: ignored
    ASSERT_TRUE(korvid::testing::eventually([&] { return job_events(id).size() == 2; }));
    // While a job runs the model stays: the manual unload is refused.
    auto const refused = m_manager->unload_model_manually();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), transcription::kFileTranscribingText);
    jobs.cancel(id); // running: no event at once, the job stops at its next check
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(id); }));
    EXPECT_THAT(job_events(id), ElementsAre(fmt::format("{} queued", id), fmt::format("{} running 0", id),
                                    fmt::format("{} finished", id)));
    EXPECT_EQ(stored_text(id), "before");
    EXPECT_TRUE(korvid::testing::eventually([&] { return bool(m_manager->unload_model_manually()); }));
}

TEST_F(JobsTest, ALongRecordingBecomesParagraphsWithRisingProgress)
{
    auto const [audio, words] = long_speech();
    ASSERT_TRUE(audio_toolkit::audio::save_wav_file(m_history->recording_path("korvid-2.wav"), audio));
    history::HistoryEntry entry;
    entry.file_name = "korvid-2.wav";
    auto const id = m_history->save_entry(entry).value().id;
    auto& jobs = start_jobs();
    jobs.enqueue(id, true);
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(id); }, std::chrono::seconds(120)));

    auto const events = job_events(id);
    ASSERT_GE(events.size(), 5u); // queued, running 0, at least two steps, finished
    EXPECT_EQ(events.back(), fmt::format("{} finished", id));
    EXPECT_EQ(events[events.size() - 2], fmt::format("{} running 100", id));
    int previous = -1;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        auto const percent = std::stoi(events[i].substr(events[i].rfind(' ') + 1));
        EXPECT_GT(percent, previous) << events[i];
        previous = percent;
    }
    // One paragraph per chunk, every word in order.
    auto const text = stored_text(id);
    EXPECT_NE(text.find("\n\n"), std::string::npos);
    std::size_t at = 0;
    for (auto const& word : words) {
        at = text.find(word, at);
        ASSERT_NE(at, std::string::npos) << word;
    }
}

// A recording of several reading slices: the job reads and cuts it a slice at a time, ahead of the
// engine, and stores what the same cuts of the recording held whole give. Cancelled half-way, while
// the reading runs ahead of a job that waits for a dictation, it stores nothing.
TEST_F(JobsTest, ARecordingOfManySlicesIsStoredAsIfItWereCutWhole)
{
    std::vector<float> audio;
    auto const pause = transcribe::fixtures::silence(0.6);
    for (int i = 0; audio.size() < 4 * transcription::kJobSliceSamples + 123; ++i) {
        auto const sentence = tone_audio("the quick brown fox jumps over the lazy dog number " + std::to_string(i));
        audio.insert(audio.end(), sentence.begin(), sentence.end());
        audio.insert(audio.end(), pause.begin(), pause.end());
    }
    ASSERT_TRUE(audio_toolkit::audio::save_wav_file(m_history->recording_path("korvid-3.wav"), audio));

    auto prepared = m_manager->prepare_transcription({}).value();
    audio_toolkit::chunking::LongFormChunker chunker(transcription::current_settings_vad_factory(
        m_manager->settings_store(), prepared.settings.vad_backend, std::nullopt));
    std::vector<audio_toolkit::chunking::Chunk> chunks;
    for (std::size_t at = 0; at < audio.size(); at += transcription::kJobSliceSamples) {
        auto const length = std::min(transcription::kJobSliceSamples, audio.size() - at);
        for (auto& chunk : chunker.push(std::span<float const>(audio).subspan(at, length)))
            chunks.push_back(std::move(chunk));
    }
    for (auto& chunk : chunker.finish())
        chunks.push_back(std::move(chunk));
    ASSERT_GE(chunks.size(), 6u);
    std::vector<engine_supervisor::protocol::Transcript> transcripts;
    for (auto& chunk : chunks)
        transcripts.push_back(m_manager->transcribe_once(0, std::move(chunk), prepared.plan, prepared.model_id).value());
    std::string expected;
    for (auto const& paragraph : transcription::job_paragraphs(std::move(transcripts), prepared.plan, prepared.settings))
        expected += (expected.empty() ? "" : "\n\n") + paragraph;

    history::HistoryEntry entry;
    entry.file_name = "korvid-3.wav";
    entry.transcription_text = "before";
    auto const stored = m_history->save_entry(entry).value().id;
    auto const kept = m_history->save_entry(entry).value().id;
    auto& jobs = start_jobs();
    jobs.enqueue(stored, true);
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(stored); }, std::chrono::seconds(120)));
    EXPECT_EQ(job_events(stored).back(), fmt::format("{} finished", stored));
    EXPECT_EQ(stored_text(stored), expected);

    jobs.enqueue(kept, true);
    ASSERT_TRUE(korvid::testing::eventually([&] { return job_events(kept).size() >= 3; }, std::chrono::seconds(120)));
    m_dictation = true;
    jobs.cancel(kept);
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(kept); }, std::chrono::seconds(120)));
    EXPECT_EQ(job_events(kept).back(), fmt::format("{} finished", kept));
    EXPECT_EQ(stored_text(kept), "before");
}

namespace {

// A long Opus file made by ffmpeg: a tone, so that the decoder does real work over its length.
std::filesystem::path long_opus(std::filesystem::path const& folder, int seconds)
{
    std::filesystem::create_directories(folder);
    auto const path = folder / "talk.opus";
    auto const outcome = korvid::testing::run_program("/usr/bin/ffmpeg",
        { "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            fmt::format("sine=frequency=300:sample_rate=48000:duration={}", seconds), "-c:a", "libopus", "-b:a", "16k",
            path.string() },
        { { "PATH", "/usr/bin:/bin" } }, "");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    return path;
}

}

// An imported file is decoded by its job a slice at a time into the recording and the
// recognition: its entry exists before any decoding, a job held by a dictation decodes no further
// than the slices it reads ahead, a cancel reaches the decoder and leaves neither file nor entry,
// and an import left to run stores exactly the decoded audio.
TEST_F(JobsTest, AnImportIsDecodedAsItIsTranscribedAndACancelReachesTheDecoder)
{
    constexpr int kSeconds = 12 * 60;
    auto const source = long_opus(m_dir / "picked", kSeconds);
    auto& jobs = start_jobs();
    m_dictation = true;
    auto const held = transcription_jobs::queue_file_transcription(jobs, source);
    ASSERT_TRUE(held) << held.error().message();
    auto const id = held.value().id;
    EXPECT_EQ(stored_text(id), "");
    auto const recording = m_history->recording_path(held.value().file_name);
    auto partial = recording;
    partial.replace_extension("wav.partial");

    // The job reads ahead while it waits for the dictation: the partial recording grows to a few
    // slices and stops there.
    auto const bound = 44 + 2 * 4 * transcription::kJobSliceSamples;
    ASSERT_TRUE(korvid::testing::eventually([&] {
        std::error_code error;
        return std::filesystem::file_size(partial, error) > 44 + 2 * transcription::kJobSliceSamples;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(std::filesystem::file_size(partial), bound);
    EXPECT_EQ(std::filesystem::file_size(recording), 0u); // the reservation only

    jobs.cancel(id);
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(id); }));
    EXPECT_THAT(job_events(id),
        ElementsAre(fmt::format("{} queued", id), fmt::format("{} running 0", id), fmt::format("{} finished", id)));
    EXPECT_EQ(stored_text(id), "<no entry>");
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(recording));
    EXPECT_TRUE(m_notices->store()->active().empty());

    m_dictation = false;
    auto const whole = transcription_jobs::queue_file_transcription(jobs, source);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(whole.value().id); }, std::chrono::seconds(120)));
    // A tone holds no speech: the job fails with that, and the recording it made stays.
    EXPECT_EQ(job_events(whole.value().id).back(), fmt::format("{} failed Recording contains no speech", whole.value().id));
    auto const stored = m_history->recording_path(whole.value().file_name);
    auto const decoded = audio_toolkit::audio::decode_audio_file(source);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::filesystem::file_size(stored), 44 + 2 * decoded.value().size());
    EXPECT_EQ(audio_toolkit::audio::read_speech_wav(stored.string()).value().size(), decoded.value().size());
}

namespace {

// The peak and the present resident memory of this process, in bytes, from /proc/self/status.
std::pair<std::uint64_t, std::uint64_t> peak_and_resident()
{
    std::ifstream status("/proc/self/status");
    std::uint64_t peak = 0, resident = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            peak = std::stoull(line.substr(6)) * 1024;
        if (line.rfind("VmRSS:", 0) == 0)
            resident = std::stoull(line.substr(6)) * 1024;
    }
    return { peak, resident };
}

}

// Half an hour of a 16 kHz WAV file goes through its import job in slices: the job's memory grows
// by a small part of the decoded file (115 MB as floats), however long the file is.
TEST_F(JobsTest, AnImportOfALongFileHoldsAFewSlicesOfItsAudio)
{
    constexpr std::size_t kSamples = 30 * 60 * 16000;
    auto const source = m_dir / "picked" / "talk.wav";
    std::filesystem::create_directories(source.parent_path());
    {
        auto writer = audio_toolkit::audio::WavFileWriter::create(source).value();
        std::vector<float> second(16000);
        for (std::size_t i = 0; i < second.size(); ++i)
            second[i] = 0.3f * float(std::sin(2.0 * M_PI * 300.0 * double(i) / 16000.0));
        for (std::size_t at = 0; at < kSamples; at += second.size())
            ASSERT_TRUE(writer.append(second));
        ASSERT_TRUE(writer.finish());
    }
    auto& jobs = start_jobs();
    // The decoder's libraries come with the first file a process decodes: not the job's memory.
    ASSERT_TRUE(audio_toolkit::audio::AudioFileDecoder::open(source));
    // The peak is counted from here (a write of 5 to clear_refs starts it again).
    std::ofstream("/proc/self/clear_refs") << "5";
    auto const before = peak_and_resident();
    auto const entry = transcription_jobs::queue_file_transcription(jobs, source);
    ASSERT_TRUE(entry) << entry.error().message();
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(entry.value().id); }, std::chrono::seconds(120)));
    auto const after = peak_and_resident();
    ASSERT_GE(after.first, before.second);
    auto const decoded_bytes = kSamples * sizeof(float);
    EXPECT_LT(after.first - before.second, decoded_bytes / 3)
        << "peak " << after.first << ", resident before " << before.second;
    auto const stored = m_history->recording_path(entry.value().file_name);
    EXPECT_EQ(std::filesystem::file_size(stored), 44 + 2 * kSamples);
}

// Half an hour in which every minute-slice ends in a pause: the chunker finds no cut where speech
// reaches the newest audio, holds three slices and cuts them all at once. The job then holds those
// three slices once, the chunk being copied out and the one in the engine (about five slices), not
// the held audio twice over with the next slice and the last cut beside it (over seven).
TEST_F(JobsTest, AnImportWhoseSlicesEndInPausesHoldsItsHeldAudioOnce)
{
    constexpr std::size_t kSamples = 30 * 60 * 16000;
    constexpr std::size_t kSliceBytes = 60 * 16000 * sizeof(float);
    auto const source = m_dir / "picked" / "pauses.wav";
    std::filesystem::create_directories(source.parent_path());
    {
        // 9 s of tone and 1 s of silence: each slice's last second is quiet.
        auto writer = audio_toolkit::audio::WavFileWriter::create(source).value();
        std::vector<float> period(10 * 16000, 0.0f);
        for (std::size_t i = 0; i < 9 * 16000; ++i)
            period[i] = 0.3f * float(std::sin(2.0 * M_PI * 300.0 * double(i) / 16000.0));
        for (std::size_t at = 0; at < kSamples; at += period.size())
            ASSERT_TRUE(writer.append(period));
        ASSERT_TRUE(writer.finish());
    }
    auto& jobs = start_jobs();
    // The decoder's libraries come with the first file a process decodes: not the job's memory.
    ASSERT_TRUE(audio_toolkit::audio::AudioFileDecoder::open(source));
    std::ofstream("/proc/self/clear_refs") << "5";
    auto const before = peak_and_resident();
    auto const entry = transcription_jobs::queue_file_transcription(jobs, source);
    ASSERT_TRUE(entry) << entry.error().message();
    ASSERT_TRUE(korvid::testing::eventually([&] { return ended(entry.value().id); }, std::chrono::seconds(120)));
    auto const after = peak_and_resident();
    ASSERT_GE(after.first, before.second);
    EXPECT_LT(after.first - before.second, 13 * kSliceBytes / 2) << "peak " << after.first << ", resident before " << before.second;
    auto const stored = m_history->recording_path(entry.value().file_name);
    EXPECT_EQ(std::filesystem::file_size(stored), 44 + 2 * kSamples);
}
