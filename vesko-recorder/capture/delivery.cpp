/*
 * Carries captured samples from the ring to the active recording's sink, on one thread. The loop
 * in delivery_thread handles waiting commands, then lets step() read one portion, which goes
 * through silence counting, optional rate conversion and chunking before the sink gets it. Without
 * a recording, what is read goes to the pre-roll, from which the next start may take it. The
 * shared Engine holds the stored failure, the drop and xrun counts and the two flags by which a
 * stop waits for the capture callback. A recording that has ended early stays in place, receiving
 * nothing more, until a stop command collects its outcome.
 */
#include "vesko-recorder/capture/delivery.hpp"

#include "vesko-recorder/capture/float4.hpp"
#include "vesko-recorder/capture/frames.hpp"

#include "utils/logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <thread>

namespace vesko::recorder {

namespace log = korvid::log;

namespace {

// The longest wait for a command when no read is due; it also bounds how long new audio may lie in
// the ring before the loop looks again.
constexpr auto kEmptyRingWait = std::chrono::milliseconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(1);
// Bounds the extra converter runs at the end of a recording, so that a converter that stops
// putting out frames cannot hold the thread.
constexpr int kMaxTailRuns = 8;
// Samples tested together by the silence scan: four vectors of eight.
constexpr std::size_t kSilenceGroup = 32;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}

namespace {

// Which of the kSilenceGroup samples at `group` are zero (of either sign), as one mask per eight.
struct GroupZeros {
    // A lane is all ones where the sample equals zero and all zeros elsewhere, so masks can be
    // joined with a plain OR.
    Int8 z0, z1, z2, z3;
    VESKO_LANES_INLINE explicit GroupZeros(float const* group)
    {
        Float8 const zero {};
        z0 = load8(group) == zero;
        z1 = load8(group + 8) == zero;
        z2 = load8(group + 16) == zero;
        z3 = load8(group + 24) == zero;
    }
    VESKO_LANES_INLINE Int8 any() const { return (z0 | z1) | (z2 | z3); }
    // Bit i stands for sample i: a zero at sample 9 is lane 1 of z1 and lands in bit 1 + 8 = 9.
    VESKO_LANES_INLINE std::uint32_t bits() const
    {
        return lane_bits(z0) | lane_bits(z1) << 8 | lane_bits(z2) << 16 | lane_bits(z3) << 24;
    }
};

// The leading groups of kSilenceGroup samples, of at most `groups`, that hold no zero sample.
// Speech is such groups nearly throughout, so they are passed over two at a time with nothing but
// the test.
VESKO_LANES_INLINE std::size_t sounding_groups(float const* samples, std::size_t groups)
{
    std::size_t g = 0;
    for (; g + 2 <= groups; g += 2) {
        auto const* pair = samples + g * kSilenceGroup;
        if (any_lane(GroupZeros(pair).any() | GroupZeros(pair + kSilenceGroup).any()))
            break;
    }
    // The pair loop stops at a pair with a zero in either half, or with one group left over, so
    // the next group is tested alone. With five groups and a zero in group 3, the loop stops at g
    // = 2, group 2 passes here and the result is 3.
    if (g < groups && !any_lane(GroupZeros(samples + g * kSilenceGroup).any()))
        ++g;
    return g;
}

// Continues the runs from the previous call, so silence that spans several reads is counted as one
// run. The state is kept in locals and written back once at the end.
VESKO_CLONES_FOR_AVX2 void scan_silence(SilenceRuns& runs, float const* samples, std::size_t length, std::size_t channels)
{
    auto run = runs.zero_run;
    auto longest = runs.longest_zero_run;
    bool heard = runs.heard_nonzero;
    // `count` frames alike: all silent or all sounding.
    auto frames = [&](bool silent, std::uint64_t count) {
        // The longest run is updated when sound ends a run. A run still open at the end of the
        // recording is found in zero_run alone, which is why stop() takes the larger of the two.
        longest = silent ? longest : std::max(longest, run);
        run = silent ? run + count : 0;
        heard = heard || !silent;
    };
    // The frame loop below reads a full frame at each step, so a partial frame at the end must be
    // cut off first.
    length = whole_frame_samples(length, channels);
    std::size_t at = 0;
    // Groups of whole frames in kSilenceGroup samples: runs of groups without a zero sample (all
    // frames sounding) are counted at once; a group with one is walked as runs of alike frames in
    // a bit mask of its silent frames.
    auto const group_frames = static_cast<unsigned>(whole_frames(kSilenceGroup, channels));
    // Holds for channel counts that divide 32, such as 1, 2 or 8. With 6 channels, five frames
    // cover 30 samples, so the whole buffer goes to the frame loop below.
    if (group_frames * channels == kSilenceGroup) {
        // Shifting a 32-bit value by 32 is undefined, hence the separate case for 32 channels.
        auto const frame_bits = channels == kSilenceGroup ? ~0u : (1u << channels) - 1;
        while (at + kSilenceGroup <= length) {
            auto const sounding = sounding_groups(samples + at, (length - at) / kSilenceGroup);
            if (sounding > 0) {
                frames(false, sounding * group_frames);
                at += sounding * kSilenceGroup;
                continue;
            }
            auto const zero_samples = GroupZeros(samples + at).bits();
            std::uint32_t silent = zero_samples;
            // A frame is silent when all its channels are zero. In stereo, sample bits ending in
            // 0111 give frame bits ending in 01: frame 0 has both bits set, frame 1 just one.
            if (channels > 1) {
                silent = 0;
                for (unsigned f = 0; f < group_frames; ++f)
                    silent |= static_cast<std::uint32_t>(((zero_samples >> (f * channels)) & frame_bits) == frame_bits) << f;
            }
            // Takes a run of alike frames per turn. For 16 stereo frames with silent = 0b11, the
            // first turn counts two silent frames; the rest is then 0, countr_zero gives 32, and
            // the minimum cuts it to the 14 frames left. The bit at f itself always counts, so f
            // advances on each turn.
            for (unsigned f = 0; f < group_frames;) {
                auto const rest = silent >> f;
                bool const is_silent = rest & 1u;
                auto const alike = std::min<unsigned>(
                    group_frames - f, static_cast<unsigned>(is_silent ? std::countr_one(rest) : std::countr_zero(rest)));
                frames(is_silent, alike);
                f += alike;
            }
            at += kSilenceGroup;
        }
    }
    // Takes the samples after the last full group, and whole buffers whose channel count does not
    // divide the group.
    for (; at < length; at += channels) {
        bool silent = true;
        for (std::size_t c = 0; c < channels; ++c)
            silent = silent && samples[at + c] == 0.0f;
        frames(silent, 1);
    }
    runs.zero_run = run;
    runs.longest_zero_run = longest;
    runs.heard_nonzero = heard;
}

}

void SilenceRuns::scan(float const* samples, std::size_t length, std::size_t channels)
{
    scan_silence(*this, samples, length, channels);
}

void SilenceRuns::sounding(std::uint64_t frames)
{
    // Zero frames must leave an open run alone; otherwise two adjoining silent stretches would be
    // counted as two shorter runs.
    if (frames == 0)
        return;
    longest_zero_run = std::max(longest_zero_run, zero_run);
    zero_run = 0;
    heard_nonzero = true;
}

// Scans just the listed stretches and counts the gaps between them as sounding without reading
// them. Stretches are positions within the whole read, in ascending order, and offset is where
// this buffer begins in it. In mono, with offset 100, length 100 and a stretch from 80 to 120, the
// first 20 samples are scanned and the other 80 count as sounding.
void SilenceRuns::scan(
    float const* samples, std::size_t length, std::size_t channels, ZeroStretches const& zeros, std::uint64_t offset)
{
    auto const end = offset + length;
    auto at = offset;
    for (auto const& stretch : zeros.view()) {
        auto const from = std::max(stretch.from, at);
        auto const to = std::min<std::uint64_t>(stretch.to, end);
        if (from >= to)
            continue;
        sounding(whole_frames(from - at, channels));
        scan_silence(*this, samples + (from - offset), to - from, channels);
        at = to;
    }
    if (at < end)
        sounding(whole_frames(end - at, channels));
}

// One read is limited to a twentieth of a second: at 48000 Hz in stereo that is 2400 frames or
// 4800 samples. Rates below 20 still allow one frame. The pre-roll is sized in device frames for
// kMaxPreRoll.
Delivery::Delivery(DeliveryPipeline pipeline, std::shared_ptr<Engine> engine)
    : m_ring(std::move(pipeline.ring))
    , m_pipeline(std::move(pipeline.pipeline))
    , m_channels(pipeline.channels)
    , m_device_rate(pipeline.device_rate)
    , m_stop_drain_bound(pipeline.stop_drain_bound)
    , m_max_read(m_channels * std::max<std::uint64_t>(pipeline.device_rate / 20, 1))
    , m_whole_frames_in_runs(m_ring.valid() && m_channels != 0 && m_ring.capacity() % m_channels == 0)
    , m_engine(std::move(engine))
    , m_thread_started(m_engine->now())
    , m_pre_roll(static_cast<std::size_t>(m_device_rate * std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPreRoll).count() / 1000),
          m_channels)
{
}

// In delivery_thread exit() has already run by this point, so it must bear being called twice.
Delivery::~Delivery() { exit(); }

bool Delivery::ring_has_samples() { return m_ring.valid() && m_ring.slots() >= m_channels; }

// Asks for the ordinary read size and not for ring slots: while the ring holds less than a
// converter block needs, the loop waits for commands instead of spinning.
bool Delivery::ready_to_read() { return ordinary_read_size() >= m_channels; }

// While a recording converts, an ordinary read ends where a converter block does, so that whole
// blocks are converted where they lie in the ring instead of being staged piece by piece. Nothing
// is delayed by it: the converter puts out nothing before its block is whole. Stopping drains
// the rest, whole blocks or not.
std::uint64_t Delivery::ordinary_read_size()
{
    if (!m_ring.valid())
        return 0;
    // A block larger than the read limit might never become whole within one read, so such a
    // pipeline reads whatever is there and stages it.
    auto const readable = std::min(m_ring.slots(), m_max_read);
    auto& pipeline = *m_pipeline;
    auto const block = pipeline.block_frames() * m_channels;
    if (!running_without_end() || !pipeline.has_resampler() || block > m_max_read)
        return readable;
    // Staged samples count toward the block. In mono with a block of 1024, 100 staged and 2400
    // readable, 2500 are ready, two blocks make 2048, and 1948 are read so that the read ends on a
    // block boundary.
    auto const staged = pipeline.input_block().size();
    auto const ready = readable + staged;
    if (ready < block)
        return 0;
    // A read holds a few blocks at most: counting them costs less than a division, and this runs
    // before every read.
    auto whole = block;
    while (whole + block <= ready)
        whole += block;
    return whole - staged;
}

void Delivery::step()
{
    if (running_without_end()) {
        // A failure ends the recording only after the audio already in the ring has gone to the
        // sink. Draining or flushing may itself set an end, through the sink or the converter, and
        // that earlier end is kept.
        if (auto failure = stored_failure(*m_engine)) {
            drain_ring();
            flush_pipeline();
            if (!m_active->end)
                m_active->end = RecordingEnd::failed(std::move(*failure));
        }
    }
    // Reading goes on without a running recording, to empty the ring for the capture side. Both
    // arguments are taken after the failure check, so a recording just ended is not fed again.
    read_slots(!running_without_end(), ordinary_read_size());
    account_overruns();
}

bool Delivery::handle(DeliveryCommand command)
{
    if (auto* start_command = std::get_if<DeliveryCommand::Start>(&command.body)) {
        start(std::move(*start_command));
        return true;
    }
    if (auto* stop_command = std::get_if<DeliveryCommand::Stop>(&command.body)) {
        stop(std::move(stop_command->reply));
        return true;
    }
    // What is neither a start nor a stop closes the delivery, and false makes the thread leave its
    // loop.
    close();
    return false;
}

void Delivery::exit()
{
    m_active.reset();
    m_ring.release();
}

std::uint64_t Delivery::read_slots(bool discard, std::uint64_t max)
{
    // Counted before the early returns, so progress also shows during the drain and stop loops,
    // which do not return to the thread's own count.
    count_one(m_engine->delivery_progress);
    if (!m_ring.valid())
        return 0;
    auto n = std::min({ max, m_max_read, m_ring.slots() });
    // A partial frame stays in the ring until its other channels arrive; zero tells callers that
    // no whole frame was there.
    n = whole_frame_samples(n, m_channels);
    if (n == 0)
        return 0;
    auto runs = m_ring.read_chunk(n);
    // The request never exceeds the slots just reported, so a refusal means the ring's own
    // accounting is broken and the process ends.
    if (!runs) {
        fmt::print(stderr, "vesko-recorder: reported audio ring slots must be readable ({})\n", runs.error().to_string());
        std::abort();
    }
    // The ring's own list of zero stretches is used only if its capacity holds whole frames;
    // otherwise a frame could straddle the wrap, and the full read is scanned.
    auto const zeros = m_whole_frames_in_runs ? m_ring.zero_stretches(n, m_channels) : ZeroStretches::whole(n);
    resample_chunk(discard, runs->first, runs->first_len, zeros, 0);
    // A read that wraps comes in two runs. The second starts first_len samples into the read,
    // which keeps the zero stretches aligned.
    if (runs->second_len)
        resample_chunk(discard, runs->second, runs->second_len, zeros, runs->first_len);
    // The slots are given back after processing, because the converter and the chunk copy read
    // straight from the ring.
    m_ring.commit(n);
    return n;
}

void Delivery::drain_ring()
{
    if (m_ring.valid()) {
        // The amount is fixed on entry, so a callback that keeps writing cannot prolong the drain
        // without end.
        auto remaining = m_ring.slots();
        while (remaining > 0) {
            auto const read = read_slots(false, remaining);
            if (read == 0)
                break;
            remaining -= std::min(read, remaining);
        }
    }
    account_overruns();
}

void Delivery::account_overruns()
{
    // The capture callback adds to the count only when it drops frames: rarely.
    if (m_engine->dropped_frames.load(std::memory_order_relaxed) == 0)
        return;
    // Drops outside a running recording are taken and thrown away here, so they are not charged to
    // a later one.
    auto const taken = m_engine->dropped_frames.exchange(0, std::memory_order_relaxed);
    if (taken == 0 || !running_without_end())
        return;
    m_active->dropped_frames = saturating_add(m_active->dropped_frames, taken);
    m_active->overrun_reports += 1;
    if (m_active->overrun_reports == 1)
        log::warn(kDeliveryTarget, "microphone capture ring dropped {} frames; continuing the active recording", taken);
}

void Delivery::start(DeliveryCommand::Start command)
{
    log::debug(kDeliveryTarget, "start processed {} after it was sent; the recording begins with {} audio",
        short_duration(m_engine->now() - command.sent_at), ring_has_samples() ? "the queued" : "the next");
    // Counts and converter state left from before must not leak into the new recording.
    m_engine->dropped_frames.store(0);
    m_engine->xruns.store(0);
    m_pipeline->reset();
    std::optional<RecordingEnd> end;
    // With a failure already stored, the recording starts out ended: its sink gets nothing and the
    // stop reply carries the failure.
    if (auto failure = stored_failure(*m_engine))
        end = RecordingEnd::failed(std::move(*failure));
    // A start during a recording discards the earlier one without a reply.
    m_active.reset();
    ActiveRecording recording;
    recording.first_chunk_tx = std::move(command.first_chunk_tx);
    recording.sink = std::move(command.sink);
    recording.end = std::move(end);
    recording.started_at = m_engine->now();
    m_active.emplace(std::move(recording));
    // The audio read since the moment the recording was asked for comes first.
    auto kept = m_pre_roll.take_since(command.sent_at - std::min(command.pre_roll, kMaxPreRoll));
    if (command.pre_roll > Duration::zero() && !kept.empty() && !m_active->end) {
        log::debug(kDeliveryTarget, "the recording begins {} earlier, with the audio read since it was asked for",
            short_duration(Duration(static_cast<std::int64_t>(kept.size() / m_channels) * 1000000000 / m_device_rate)));
        resample_chunk(false, kept.data(), kept.size(), ZeroStretches::whole(kept.size()), 0);
    }
}

void Delivery::stop(StopReply::Sender reply)
{
    // Without a recording the reply is dropped unsent.
    if (!m_active)
        return;
    auto& engine = *m_engine;
    if (!m_active->end) {
        account_overruns();
        if (!engine.failure.is_set()) {
            // The acknowledgement is cleared before the request is raised; in the other order a
            // quick answer from the callback could be erased and the stop would wait out its
            // bound.
            engine.drain_acknowledged.store(false);
            engine.drain_requested.store(true);
            auto const t0 = engine.now();
            while (true) {
                // The flag is read before draining, so samples written up to the acknowledgement
                // are included in this last drain.
                if (engine.drain_acknowledged.load()) {
                    drain_ring();
                    flush_pipeline();
                    engine.drain_requested.store(false);
                    engine.drain_acknowledged.store(false);
                    break;
                }
                // A failure while waiting ends the wait, since the acknowledgement may then never
                // come.
                if (engine.failure.is_set()) {
                    drain_ring();
                    flush_pipeline();
                    break;
                }
                // Reading continues during the wait to make room in the ring; the thread sleeps
                // only when a read found nothing.
                if (engine.now() - t0 < m_stop_drain_bound) {
                    if (read_slots(false, m_max_read) == 0)
                        std::this_thread::sleep_for(kStopPoll);
                    continue;
                }
                // The callback stayed silent for the whole bound: the stall becomes the stored
                // failure, and what did arrive is still delivered.
                auto error = new_error(engine, RecorderErrorKind::Stalled);
                error.set_detail(fmt::format(
                    "the audio callback did not run for {:.1f} s while stopping", seconds(m_stop_drain_bound)));
                set_failure(engine, std::move(error));
                drain_ring();
                flush_pipeline();
                break;
            }
        } else {
            drain_ring();
            flush_pipeline();
        }
    }

    ActiveRecording recording = std::move(*m_active);
    m_active.reset();
    RecordingEnd outcome = RecordingEnd::stopped();
    // The recording's own end takes precedence over a failure stored in the engine; with neither,
    // it counts as stopped normally.
    if (recording.end)
        outcome = std::move(*recording.end);
    else if (auto failure = stored_failure(engine))
        outcome = RecordingEnd::failed(std::move(*failure));

    auto const rate = static_cast<double>(m_device_rate);
    auto const& silence = recording.silence;
    if (recording.input_frames > 0 && !silence.heard_nonzero) {
        log::warn(kDeliveryTarget,
            "the whole recording ({:.1f} s) was exact digital silence: microphone access denied, a muted device, or a "
            "stale stream",
            static_cast<double>(recording.input_frames) / rate);
    } else if (auto const run = std::max(silence.zero_run, silence.longest_zero_run); run >= m_device_rate) {
        // Noted from one second of silence upward, as the run is in device frames: 48000 of them
        // at 48000 Hz.
        log::debug(kDeliveryTarget, "the recording contained {:.1f} s of exact digital silence: a muted device or a stalled stream",
            static_cast<double>(run) / rate);
    }
    if (auto const xruns = engine.xruns.exchange(0); xruns != 0)
        log::warn(kDeliveryTarget,
            "the platform reported {} xruns during the recording: audio may be missing before the library received it, "
            "not counted in dropped_frames",
            xruns);

    auto const elapsed = seconds(engine.now() - recording.started_at);
    std::string const first = recording.first_chunk_after
        ? fmt::format("first audio after {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(*recording.first_chunk_after).count())
        : std::string("no audio");
    std::string const drops = recording.dropped_frames > 0
        ? fmt::format(", {} dropped in {} overruns", recording.dropped_frames, recording.overrun_reports)
        : std::string();
    auto const summary = fmt::format("{}, {} frames{}", first, recording.delivered_frames, drops);
    switch (outcome.kind) {
    case RecordingEnd::Kind::Stopped:
        if (recording.dropped_frames == 0)
            log::info(kDeliveryTarget, "recording stopped after {:.1f} s: {}", elapsed, summary);
        else
            log::warn(kDeliveryTarget, "recording stopped after {:.1f} s with audio dropped: {}", elapsed, summary);
        break;
    case RecordingEnd::Kind::Failed:
        log::warn(kDeliveryTarget, "recording ended early after {:.1f} s ({}): {}", elapsed, kind_name(outcome.error->kind()),
            summary);
        break;
    case RecordingEnd::Kind::SinkPanicked:
        log::warn(kDeliveryTarget, "recording ended early after {:.1f} s (SinkPanicked): {}", elapsed, summary);
        break;
    }

    // The sink goes back to the requester whatever the outcome. The first-chunk sender is still
    // filled only if no chunk was ever offered to the sink.
    FinishedRecording finished;
    finished.first_chunk_tx = std::move(recording.first_chunk_tx);
    finished.sink = std::move(recording.sink);
    finished.outcome = std::move(outcome);
    finished.dropped_frames = recording.dropped_frames;
    reply.send(std::move(finished));
}

void Delivery::close()
{
    // Raised without waiting for an acknowledgement, as nothing more will be delivered.
    m_engine->drain_requested.store(true);
    if (m_active) {
        m_active.reset();
        log::debug(kDeliveryTarget, "recorder closed during a recording; discarded it");
    }
}

void Delivery::resample_chunk(
    bool discard, float const* samples, std::size_t length, ZeroStretches const& zeros, std::uint64_t in_read)
{
    if (!m_first_audio_seen) {
        m_first_audio_seen = true;
        log::debug(kDeliveryTarget, "first audio arrived {} after the stream started",
            short_duration(m_engine->now() - m_thread_started));
    }
    // Kept even when discard is set, because between recordings each read is a discarding one.
    if (!m_active)
        m_pre_roll.keep(samples, length, m_engine->now());
    if (discard || !m_active)
        return;
    auto& recording = *m_active;
    auto const channels = m_channels;
    recording.input_frames += whole_frames(length, channels);
    // Silence is judged on the device's samples, before conversion can alter exact zeros.
    recording.silence.scan(samples, length, channels, zeros, in_read);

    auto& pipeline = *m_pipeline;
    auto& chunk = pipeline.chunk();
    auto const chunk_samples = pipeline.frames_per_chunk() * channels;
    if (!pipeline.has_resampler()) {
        std::size_t offset = 0;
        while (offset < length) {
            // Never takes more than the chunk has room for. With 960 samples to a chunk and 900
            // staged, a run of 200 gives 60, the chunk is delivered and emptied, and 140 are
            // staged.
            auto const take = std::min<std::size_t>(length - offset, chunk_samples - chunk.size());
            chunk.insert(chunk.end(), samples + offset, samples + offset + take);
            offset += take;
            deliver_full_chunks();
        }
        return;
    }

    // flush_pipeline() works out from this count how many frames must still emerge.
    pipeline.fed_frames += whole_frames(length, channels);
    auto& block = pipeline.input_block();
    auto const block_samples = pipeline.block_frames() * channels;
    std::size_t offset = 0;
    // In mono with a block of 1024, 100 staged and 2000 arriving, 924 complete the staged block,
    // the next 1024 are converted in place and the last 52 are staged.
    while (offset < length) {
        // Whole blocks are converted where they lie; only the pieces around them are staged.
        bool const in_place = block.empty() && length - offset >= block_samples;
        if (!in_place) {
            auto const take = std::min<std::size_t>(length - offset, block_samples - block.size());
            block.insert(block.end(), samples + offset, samples + offset + take);
            offset += take;
            if (block.size() < block_samples)
                continue;
        }
        auto produced = in_place ? pipeline.process_block(samples + offset) : pipeline.process_block();
        if (in_place)
            offset += block_samples;
        if (!produced) {
            fail_processing(fmt::format("resampler error: {}", produced.error()));
            return;
        }
        push_converted_frames(produced.value(), produced.value());
    }
}

void Delivery::push_converted_frames(std::size_t /*frames*/, std::uint64_t take)
{
    auto& pipeline = *m_pipeline;
    // Counts converted frames at the output rate, whether or not the sink still accepts them, so
    // that the tail calculation stays right.
    pipeline.produced_frames += take;
    auto& chunk = pipeline.chunk();
    auto const chunk_samples = pipeline.frames_per_chunk() * m_channels;
    float const* source = pipeline.output().data();
    std::size_t remaining = take * m_channels;
    while (remaining > 0) {
        // A whole chunk of converted frames goes to the sink from where the converter put it.
        if (chunk.empty() && remaining >= chunk_samples) {
            // Bypasses the chunk only while it is empty, since staged frames are older and must
            // reach the sink first.
            deliver_to_sink(std::span<float const>(source, chunk_samples), pipeline.frames_per_chunk());
            source += chunk_samples;
            remaining -= chunk_samples;
            continue;
        }
        auto const n = std::min<std::size_t>(remaining, chunk_samples - chunk.size());
        chunk.insert(chunk.end(), source, source + n);
        source += n;
        remaining -= n;
        deliver_full_chunks();
    }
}

void Delivery::deliver_full_chunks()
{
    auto& pipeline = *m_pipeline;
    // Callers fill the chunk no further than its size, so reaching it means exactly one chunk.
    if (pipeline.chunk().size() < pipeline.frames_per_chunk() * m_channels)
        return;
    deliver_to_sink(pipeline.frames_per_chunk());
    pipeline.chunk().clear();
}

void Delivery::deliver_to_sink(std::size_t frames)
{
    deliver_to_sink(std::span<float const>(m_pipeline->chunk()), frames);
}

// The span may hold more than `frames` real frames: the last chunk is padded with zeros, and
// `frames` tells the sink where the audio ends.
void Delivery::deliver_to_sink(std::span<float const> chunk, std::size_t frames)
{
    auto& recording = *m_active;
    // After an end, remaining audio is dropped here, so drains and flushes may run on without
    // checking.
    if (recording.end)
        return;
    try {
        // Signals the first chunk once, just before the sink gets it; the sender is emptied before
        // sending.
        if (recording.first_chunk_tx) {
            auto tx = std::move(*recording.first_chunk_tx);
            recording.first_chunk_tx.reset();
            tx.send(std::monostate {});
        }
        recording.sink->push(chunk, frames, m_channels);
    } catch (...) {
        // An exception from the sink is held here so that the thread and the ring go on. It ends
        // this recording alone and is not stored as an engine failure, unlike a converter error.
        auto const message = failure_payload_text(std::current_exception());
        log::error(kDeliveryTarget, "the sink panicked; ending the recording: {}", message);
        recording.end = RecordingEnd::sink_panicked(message);
        return;
    }
    if (!recording.first_chunk_after)
        recording.first_chunk_after = m_engine->now() - recording.started_at;
    recording.delivered_frames += frames;
}

void Delivery::flush_pipeline()
{
    if (!m_active)
        return;
    auto& pipeline = *m_pipeline;
    std::optional<std::string> message;
    // Without input there is no tail to wait for; the converter's delay alone would otherwise look
    // like missing frames.
    if (pipeline.has_resampler() && pipeline.fed_frames > 0) {
        // With 1000 frames fed from 48000 to 16000 Hz and a delay of 32, this gives 333 + 32 =
        // 365, the division rounding down.
        auto const expected = pipeline.fed_frames * pipeline.output_rate() / pipeline.input_rate()
            + pipeline.resampler()->output_delay();
        auto run = [&]() -> bool {
            auto produced = pipeline.process_block();
            if (!produced) {
                message = fmt::format("resampler error: {}", produced.error());
                return false;
            }
            // Cuts off what the converter puts out beyond the expected end. With 365 expected and
            // 300 already out, at most 65 more frames are passed on.
            auto const wanted = expected > pipeline.produced_frames ? expected - pipeline.produced_frames : 0;
            push_converted_frames(produced.value(), std::min<std::uint64_t>(wanted, produced.value()));
            return true;
        };
        bool ok = true;
        // The staged remainder goes first; the runs after it feed no new audio and push out what
        // the converter still holds.
        if (!pipeline.input_block().empty())
            ok = run();
        for (int runs = 0; ok && pipeline.produced_frames < expected && runs < kMaxTailRuns; ++runs)
            ok = run();
        if (ok && pipeline.produced_frames < expected)
            message = fmt::format("resampler tail incomplete: {} of {} frames emerged", pipeline.produced_frames, expected);
    }
    auto& chunk = pipeline.chunk();
    if (!chunk.empty()) {
        // Counted before the padding, so the zeros that fill the last chunk are not reported as
        // audio.
        auto const frames = chunk.size() / m_channels;
        chunk.resize(pipeline.frames_per_chunk() * m_channels, 0.0f);
        deliver_to_sink(frames);
        chunk.clear();
    }
    // Reported last: setting the end earlier would make deliver_to_sink() drop the final partial
    // chunk.
    if (message)
        fail_processing(std::move(*message));
}

void Delivery::fail_processing(std::string message)
{
    auto error = new_error(*m_engine, RecorderErrorKind::Processing);
    error.set_detail(std::move(message));
    // The recording ends with the error that set_failure() returns, not necessarily this one.
    // Being stored in the engine, it is also seen by start().
    auto first = set_failure(*m_engine, std::move(error));
    if (running_without_end())
        m_active->end = RecordingEnd::failed(std::move(first));
}

void delivery_thread(EndedSignal::Sender done, DeliveryCommands::Receiver commands, DeliveryPipeline pipeline,
    std::shared_ptr<Engine> engine)
{
    {
        Delivery delivery(std::move(pipeline), engine);
        bool open = true;
        while (open) {
            count_one(engine->delivery_progress);
            RecvStatus status {};
            // With audio due, the command queue is just polled; otherwise the thread sleeps in it,
            // and a command wakes it at once.
            auto command = delivery.ready_to_read()
                ? commands.try_recv(&status)
                : commands.recv_until(std::chrono::steady_clock::now() + kEmptyRingWait, &status);
            if (!command && status == RecvStatus::Disconnected)
                break;
            // All waiting commands are handled before the next read, so a queued start takes
            // effect before more audio is consumed.
            while (command) {
                if (!delivery.handle(std::move(*command))) {
                    open = false;
                    break;
                }
                command = commands.try_recv(&status);
            }
            if (open)
                delivery.step();
        }
        delivery.exit();
    }
    // The inner block has destroyed the Delivery by now, so whoever waits on `done` finds the ring
    // and any active recording already let go. The engine reference is dropped after that signal.
    commands.release();
    done.release();
    engine.reset();
}

}
