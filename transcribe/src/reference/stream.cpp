// Live streams: audio arrives in pieces; text whose tones have ended well before the newest
// audio is committed, the rest stays tentative until it settles or the stream is finalized.

#include "engine.hpp"
#include "records.hpp"

#include <algorithm>
#include <cstring>

namespace transcribe::reference {

namespace {

// Audio that must follow a closed tone before it is committed under the automatic policy.
constexpr std::int64_t kCommitLagSamples = kSampleRate / 10;

std::int64_t ms_of(std::int64_t samples) { return samples * 1000 / kSampleRate; }

// Compares by symbol and start only, because the end and purity of a tone can still change while
// it is arriving. A list shorter than n does not match.
bool same_symbols(std::vector<DecodedSymbol> const& a, std::vector<DecodedSymbol> const& b, std::size_t n)
{
    if (a.size() < n || b.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i].symbol != b[i].symbol || a[i].start_sample != b[i].start_sample)
            return false;
    return true;
}

// How many leading symbols of the newest hypothesis may be committed now.
std::size_t committable(Stream const& stream, std::vector<DecodedSymbol> const& hypothesis, bool finishing)
{
    // No more audio will come, so everything is taken, including a last tone that no silence has
    // closed.
    if (finishing)
        return hypothesis.size();
    // Counts the leading run of settled tones and stops at the first that is open or too recent.
    // At 16 kHz the lag is 1600 samples, so a tone ending at 8000 counts once 9600 samples have
    // arrived.
    std::size_t closed = 0;
    auto const received = std::int64_t(stream.audio.size());
    while (closed < hypothesis.size() && hypothesis[closed].closed
        && hypothesis[closed].end_sample + kCommitLagSamples <= received)
        ++closed;
    switch (stream.commit_policy) {
    case TRANSCRIBE_COMMIT_ON_FINALIZE: return 0;
    case TRANSCRIBE_COMMIT_STABLE_PREFIX: {
        // The history holds earlier hypotheses only, since advance adds the current one after this
        // call. With an agreement of 2, the third update is the first that can commit.
        std::size_t const needed = std::max<std::uint32_t>(stream.agreement, 2);
        if (stream.history.size() < needed)
            return 0;
        std::size_t agreed = closed;
        // Shortens the prefix one symbol at a time until every remembered hypothesis shares it.
        // Reaching zero means that nothing is agreed yet.
        while (agreed > 0) {
            bool all = true;
            for (auto const& earlier : stream.history)
                all = all && same_symbols(earlier, hypothesis, agreed);
            if (all)
                break;
            --agreed;
        }
        return agreed;
    }
    default: return closed;
    }
}

// Rebuilds the three texts from the symbols and reports what changed. It overwrites the stream's
// texts, so the caller must pass copies of the old ones.
void fill_update(Stream& stream, transcribe_stream_update* update, std::string const& old_full,
    std::string const& old_committed, std::string const& old_tentative)
{
    // The full text is made from the joined symbols, because a blank at a segment break depends on
    // the text on both sides of it.
    std::vector<DecodedSymbol> all = stream.committed;
    all.insert(all.end(), stream.tentative.begin(), stream.tentative.end());
    stream.full = visible_text(all);
    stream.committed_text = visible_text(stream.committed);
    // Normally committed and tentative text join up to the full text. If the committed text is not
    // a prefix of it, the tentative part shows the whole instead.
    stream.tentative_text = stream.full.starts_with(stream.committed_text)
        ? stream.full.substr(stream.committed_text.size())
        : stream.full;
    update->result_changed = stream.full != old_full;
    if (update->result_changed)
        ++stream.revision;
    update->revision = stream.revision;
    update->input_received_ms = ms_of(std::int64_t(stream.audio.size()));
    update->audio_committed_ms = ms_of(stream.committed_end);
    update->buffered_ms = update->input_received_ms - update->audio_committed_ms;
    update->committed_changed = stream.committed_text != old_committed;
    update->tentative_changed = stream.tentative_text != old_tentative;
}

// One step of the stream: decode the uncommitted audio, move the settled symbols to committed,
// keep the rest as tentative and fill the update. Feeding and finalizing both come through here.
void advance(Stream& stream, transcribe_stream_update* update, bool finishing)
{
    auto const old_full = stream.full;
    auto const old_committed = stream.committed_text;
    auto const old_tentative = stream.tentative_text;
    // Only audio after the committed end is decoded again, so the cost of a step follows the
    // uncommitted tail. Passing that end as the offset keeps positions counted from the start of
    // the stream.
    std::span<float const> const pending(stream.audio.data() + stream.committed_end,
        stream.audio.size() - std::size_t(stream.committed_end));
    auto hypothesis = decode(pending, {}, stream.committed_end);
    if (!hypothesis.empty() && !stream.committed.empty()) {
        // A gap before the first pending tone counts from the last committed one.
        auto const gap = hypothesis.front().start_sample - stream.committed.back().end_sample;
        // decode marks its first symbol as a segment start because it cannot see the committed
        // ones. The threshold, 3200 samples or 200 ms at 16 kHz, equals the one decode derives
        // from the default 300 ms segment gap; change both together.
        hypothesis.front().segment_start = gap >= kSampleRate * 3 / 10 * 2 / 3;
    }
    auto take = committable(stream, hypothesis, finishing);
    // A language tag is committed whole or not at all, so committed text never loses it later.
    if (!finishing && take > 0 && stream.committed.empty() && hypothesis[0].character == kLanguageMark) {
        // Looks for the second mark. After "#de" it stops at 3, the end of the hypothesis, and
        // nothing is committed because the tag may still close. After "#de#" it also stops at 3,
        // and take must be at least 4.
        std::size_t closing = 1;
        while (closing < hypothesis.size() && closing < 12 && hypothesis[closing].character != kLanguageMark)
            ++closing;
        bool const may_close = closing < 12 && closing >= hypothesis.size();
        if (may_close || (closing < hypothesis.size() && take <= closing))
            take = 0;
    }
    if (take > 0) {
        stream.committed.insert(stream.committed.end(), hypothesis.begin(), hypothesis.begin() + std::ptrdiff_t(take));
        // Must be read before the erase below. The next step starts decoding at this sample, so a
        // committed tone is not decoded twice.
        stream.committed_end = hypothesis[take - 1].end_sample;
        hypothesis.erase(hypothesis.begin(), hypothesis.begin() + std::ptrdiff_t(take));
        // Earlier hypotheses still begin with the symbols just committed and would no longer line
        // up by index with later ones.
        stream.history.clear();
    }
    // Trailing silence counts as committed too, which brings buffered_ms to zero in the last
    // update.
    if (finishing)
        stream.committed_end = std::int64_t(stream.audio.size());
    // Stored as a copy, since the hypothesis itself is moved into tentative below. The window
    // keeps as many entries as the stable prefix policy asks for.
    stream.history.push_back(hypothesis);
    while (stream.history.size() > std::max<std::size_t>(stream.agreement, 2))
        stream.history.pop_front();
    stream.tentative = std::move(hypothesis);
    fill_update(stream, update, old_full, old_committed, old_tentative);
}

}

transcribe_status ReferenceSession::stream_begin(transcribe_run_params const&, transcribe_stream_params const& params)
{
    // Discards any earlier stream, whatever its state, along with its audio and history. The
    // policy must therefore be set after this.
    stream = {};
    stream.state = TRANSCRIBE_STREAM_ACTIVE;
    stream.commit_policy = params.commit_policy;
    stream.agreement = params.stable_prefix_agreement_n;
    results = {};
    return TRANSCRIBE_OK;
}

transcribe_status ReferenceSession::stream_feed(std::span<float const> samples, transcribe_stream_update* update)
{
    // An ended stream still accepts calls: the new samples are ignored, but the update is filled
    // and settled text can still be committed.
    if (stream.state != TRANSCRIBE_STREAM_ACTIVE && stream.state != TRANSCRIBE_STREAM_ENDED)
        return TRANSCRIBE_ERR_INVALID_STATE;
    if (auto fault = trigger_fault(reference.faults, Stage::Feed, reference.on_gpu()); fault && fault->status)
        return fault->status;
    if (stream.state == TRANSCRIBE_STREAM_ACTIVE) {
        // With a limit of 1000 ms at 16 kHz, two feeds of 10000 samples store 10000 and then 6000,
        // and the stream ends. Reaching the limit exactly ends it as well.
        auto const limit = std::size_t(reference.max_stream_ms * kSampleRate / 1000);
        auto const room = limit > stream.audio.size() ? limit - stream.audio.size() : 0;
        auto const taken = std::min(room, samples.size());
        stream.audio.insert(stream.audio.end(), samples.begin(), samples.begin() + std::ptrdiff_t(taken));
        if (taken < samples.size() || stream.audio.size() >= limit)
            stream.state = TRANSCRIBE_STREAM_ENDED;
    }
    advance(stream, update, false);
    return TRANSCRIBE_OK;
}

transcribe_status ReferenceSession::stream_finalize(transcribe_stream_update* update)
{
    if (stream.state != TRANSCRIBE_STREAM_ACTIVE && stream.state != TRANSCRIBE_STREAM_ENDED)
        return TRANSCRIBE_ERR_INVALID_STATE;
    if (auto fault = trigger_fault(reference.faults, Stage::Finalize, reference.on_gpu()); fault && fault->status) {
        // A failed finalize also closes the stream, so it cannot be retried or fed; stream_text
        // still returns the last texts.
        stream.state = TRANSCRIBE_STREAM_FINALIZED;
        return fault->status;
    }
    advance(stream, update, true);
    update->is_final = true;
    stream.state = TRANSCRIBE_STREAM_FINALIZED;
    // The whole stream's result is readable as after a run.
    results = {};
    // Decodes all audio afresh in one pass, so segments and times do not depend on how the audio
    // was split into feeds.
    results.recognition = recognise(decode(stream.audio));
    results.timestamp_kind = reference.description.max_timestamp_kind;
    results.timings.struct_size = sizeof(transcribe_timings);
    return TRANSCRIBE_OK;
}

transcribe_status ReferenceSession::stream_text(transcribe_stream_text* text) const
{
    if (stream.state == TRANSCRIBE_STREAM_IDLE)
        return TRANSCRIBE_ERR_INVALID_STATE;
    // The pointers belong to the session's strings and last only until a feed, finalize or begin
    // changes them. A caller that needs the text longer must copy it.
    text->full = stream.full.c_str();
    text->committed = stream.committed_text.c_str();
    text->tentative = stream.tentative_text.c_str();
    return TRANSCRIBE_OK;
}

}
