/*
 * Cuts long recordings into chunks at pauses in the speech, and joins texts into one. Pushed audio
 * is kept in pieces while a voice detector scores it frame by frame; the scores become speech
 * regions, the pauses around them become gaps, and choose_cuts() picks the gaps to cut at.
 * Positions are sample indexes from the start of the recording: m_total is the end of what was
 * pushed, m_base the first sample not handed out, and m_head its offset in the front piece.
 * finish() hands out what is left and ends the use of a chunker.
 */
#include "audio_toolkit/chunking/chunking.hpp"

#include "audio_toolkit/audio/speech_rate.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "utils/logging.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace korvid::audio_toolkit::chunking {

namespace {

// At 16 kHz these five are 0.25 s, 0.1 s, 30 ms, 60 ms and 5 s.
constexpr std::size_t kMinRegionSamples = 4000;
constexpr std::size_t kSilenceToEndSamples = 1600;
constexpr std::size_t kEdgePad = 480;
constexpr std::size_t kMaxInnerPad = 960;
constexpr std::size_t kMinCutDistance = 80000;

[[noreturn]] void programming_error(char const* text)
{
    log::error(kLogTarget, "{}", text);
    std::abort();
}

}

std::vector<SpeechRegion> speech_regions(std::vector<float> const& probabilities, std::size_t frame_size, std::size_t end)
{
    SpeechRegionFinder finder(frame_size);
    finder.feed(probabilities);
    return finder.regions(end);
}

// Two thresholds keep a wavering score from splitting speech: 0.5 opens a region, and a score
// below 0.35 starts a silence. Scores between them change nothing, so a started silence goes on
// through them until a frame of 0.5 or more cancels it.
void SpeechRegionFinder::feed(std::span<float const> probabilities)
{
    for (float const p : probabilities) {
        std::size_t const s = m_frames++ * m_frame_size;
        if (p >= 0.5f) {
            if (!m_in_speech)
                m_start = s;
            m_in_speech = true;
            m_pending = false;
        } else if (p < 0.35f && m_in_speech) {
            if (!m_pending) {
                m_silence_start = s;
                m_pending = true;
            }
            // The region ends where the silence began, not here. With frames of 480 and low scores
            // from 9600 on, the fourth low frame is 1440 in and the fifth 1920, so the fifth ends
            // the region at 9600. A region of 4000 samples or less is dropped.
            if (s - m_silence_start >= kSilenceToEndSamples) {
                m_in_speech = false;
                m_pending = false;
                if (m_silence_start - m_start > kMinRegionSamples)
                    m_ended.push_back({ m_start, m_silence_start });
            }
        }
    }
}

// Pads a copy and leaves m_ended as it is, so it can be asked again with a later end. Speech still
// open is closed at end.
std::vector<SpeechRegion> SpeechRegionFinder::regions(std::size_t end) const
{
    std::vector<SpeechRegion> regions;
    regions.reserve(m_ended.size() + 1);
    regions.assign(m_ended.begin(), m_ended.end());
    if (m_in_speech && end > m_start && end - m_start > kMinRegionSamples)
        regions.push_back({ m_start, end });

    if (regions.empty())
        return regions;
    regions.front().start = regions.front().start >= kEdgePad ? regions.front().start - kEdgePad : 0;
    for (std::size_t i = 0; i + 1 < regions.size(); ++i) {
        std::size_t const gap = regions[i + 1].start - regions[i].end;
        // Neighbours share the pause without overlapping: a gap of 600 gives 300 to each side and
        // they meet, one of 2000 gives 480 to each and 1040 remain. The gap is measured before
        // either of its sides moves.
        std::size_t const pad = std::min(gap, kMaxInnerPad) / 2;
        regions[i].end = std::min(regions[i].end + pad, end);
        regions[i + 1].start = regions[i + 1].start >= pad ? regions[i + 1].start - pad : 0;
    }
    regions.back().end = std::min(regions.back().end + kEdgePad, end);
    return regions;
}

void SpeechRegionFinder::forget_before(std::size_t position)
{
    // An ended region's bounds and the pauses after it depend on nothing before it; the walk
    // carries nothing from before an ended region either.
    auto const after = std::find_if(m_ended.begin(), m_ended.end(), [&](SpeechRegion const& r) { return r.start > position; });
    // Keeps the last region that starts at or before position. silence_gaps() counts a pause from
    // 0 to the first region it gets; with this region kept, the middle of that pause lies before
    // position, where choose_cuts() skips it.
    if (after - m_ended.begin() > 1)
        m_ended.erase(m_ended.begin(), after - 1);
}

std::vector<SilenceGap> silence_gaps(std::vector<SpeechRegion> const& regions, std::size_t end)
{
    std::vector<SilenceGap> gaps;
    std::size_t prev = 0;
    auto visit = [&](SpeechRegion const& region) {
        if (region.start > prev)
            gaps.push_back({ (prev + region.start) / 2, double(region.start - prev) / audio::kSpeechSampleRate });
        prev = std::max(prev, region.end);
    };
    for (auto const& region : regions)
        visit(region);
    // An empty region at the end brings out the pause after the last speech. Speech from 16000 to
    // 48000 with end 80000 gives middles 8000 and 64000, for pauses of 1 s and 2 s.
    visit({ end, end });
    return gaps;
}

std::vector<std::size_t> choose_cuts(std::vector<SilenceGap> const& gaps, std::size_t end, std::size_t start)
{
    std::vector<std::size_t> cuts;
    std::size_t pos = start;
    std::size_t i = 0;
    bool gaps_usable = true;
    // Without a usable pause, cuts at the full length, or halves a rest shorter than
    // kPushCutSamples so that no tiny tail is left over.
    auto plain_cut = [&] { return end - pos >= kPushCutSamples ? pos + kMaxChunkSamples : pos + (end - pos) / 2; };
    while (end - pos > kMaxChunkSamples) {
        while (gaps_usable && i < gaps.size() && gaps[i].mid < pos + kMinCutDistance)
            ++i;
        std::size_t cut;
        if (!gaps_usable || i >= gaps.size()) {
            gaps_usable = false;
            cut = plain_cut();
        } else if (gaps[i].mid > pos + kMaxChunkSamples) {
            cut = plain_cut();
        } else {
            std::optional<std::pair<double, std::size_t>> best_preferred, best_any;
            for (std::size_t j = i; j < gaps.size() && gaps[j].mid <= pos + kMaxChunkSamples; ++j) {
                double const d = double(gaps[j].mid - pos) / audio::kSpeechSampleRate;
                double const penalty = d > 30.0 ? (d - 30.0) * 0.1 : (30.0 - d) * 0.05;
                // Long pauses near 30 s win, and being late costs twice as much as being early. A
                // pause of 1 s at 20 s scores 1 - 0.5 = 0.5 and beats one of 0.4 s at 28 s, which
                // scores 0.4 - 0.1 = 0.3. On a tie the earlier one stays.
                double const score = std::min(gaps[j].seconds, 1.0) - penalty;
                if (!best_any || score > best_any->first)
                    best_any = { score, gaps[j].mid };
                if (end - gaps[j].mid >= kPreferredTailSamples && (!best_preferred || score > best_preferred->first))
                    best_preferred = { score, gaps[j].mid };
            }
            // Gap i is in reach in this branch, so best_any is set.
            cut = best_preferred ? best_preferred->second : best_any->second;
        }
        cuts.push_back(cut);
        pos = cut;
    }
    return cuts;
}

LongFormChunker::LongFormChunker(VadFactory factory)
    : m_vad_factory(std::move(factory))
{
}

void LongFormChunker::fail(Error const& error)
{
    log::warn(kLogTarget, "Voice activity detection failed at {:.1f}s; decoding the rest in one piece: {}",
        double(m_total) / audio::kSpeechSampleRate, error.message());
    m_vad_failed = true;
}

void LongFormChunker::append(std::span<float const> samples)
{
    if (samples.empty())
        return;
    // Small pushes (a live recording's) fill pieces of a few seconds rather than one each.
    constexpr std::size_t kPieceSamples = 1 << 16;
    if (m_pieces.empty() || m_pieces.back().capacity() - m_pieces.back().size() < samples.size()) {
        m_pieces.emplace_back();
        m_pieces.back().reserve(std::max(samples.size(), kPieceSamples));
    }
    m_pieces.back().insert(m_pieces.back().end(), samples.begin(), samples.end());
}

std::vector<Chunk> LongFormChunker::push(std::span<float const> samples)
{
    append(samples);
    m_total += samples.size();
    return cut_pushed();
}

std::vector<Chunk> LongFormChunker::push(std::vector<float>&& samples)
{
    m_total += samples.size();
    if (!samples.empty())
        m_pieces.push_back(std::move(samples));
    return cut_pushed();
}

std::vector<Chunk> LongFormChunker::cut_pushed()
{
    std::vector<Chunk> chunks;
    if (m_vad_failed || m_total - m_base <= kPushCutSamples)
        return chunks;
    auto covered = update_probabilities(false);
    if (!covered) {
        fail(covered.error());
        return chunks;
    }
    std::size_t const c = covered.value();
    auto const regions = m_regions.regions(c);
    // Goes on when speech reaches c. A pause still open there may grow, and its middle and length
    // would change with it.
    if (regions.empty() || regions.back().end != c)
        return chunks;
    auto const cuts = choose_cuts(silence_gaps(regions, c), c, m_base);
    for (auto cut : cuts) {
        // The rest waits, since its best cut depends on how much audio follows. While more than
        // this remains, a plain cut takes the full length and does not halve.
        if (c - m_base <= kPushCutSamples)
            break;
        chunks.push_back(take_chunk(cut));
    }
    // Cuts are chosen only at pauses well after the last one, so the regions before it are done
    // with.
    m_regions.forget_before(m_base);
    return chunks;
}

std::vector<Chunk> LongFormChunker::finish()
{
    std::vector<Chunk> chunks;
    if (!m_vad_failed && m_total - m_base > kMaxChunkSamples) {
        if (auto covered = update_probabilities(true); !covered) {
            fail(covered.error());
        } else {
            auto const regions = m_regions.regions(m_total);
            for (auto cut : choose_cuts(silence_gaps(regions, m_total), m_total, m_base))
                chunks.push_back(take_chunk(cut));
        }
    }
    // After a detector failure no cut was made here, so this is everything left, however long. An
    // empty recording gives no chunk.
    if (m_base < m_total)
        chunks.push_back(take_chunk(m_total));
    return chunks;
}

// The start is at or after m_base, because push() cuts inside what was already scored. m_regions
// works out positions by counting frames, so each has to be fed once and in order.
Result<void> LongFormChunker::score(std::size_t from, std::size_t count)
{
    // The frames inside one piece are scored in place; a frame across two pieces is put together.
    std::size_t at = m_base - m_head;
    auto piece = m_pieces.begin();
    while (at + piece->size() <= from)
        at += (piece++)->size();
    std::vector<float> joined;
    for (std::size_t const end = from + count; from < end;) {
        std::size_t const offset = from - at;
        // With frames of 480 and two pieces of 1000, this scores 960 samples in place; the last 40
        // are joined with 440 of the next piece, and scoring goes on at 1440.
        std::size_t const whole = std::min((piece->size() - offset) / m_frame_size * m_frame_size, end - from);
        if (whole > 0) {
            m_regions.feed(TRY(m_vad->probabilities(std::span<float const>(*piece).subspan(offset, whole))));
            from += whole;
        } else {
            joined.clear();
            while (joined.size() < m_frame_size) {
                std::size_t const skip = from + joined.size() - at;
                std::size_t const take = std::min(piece->size() - skip, m_frame_size - joined.size());
                joined.insert(joined.end(), piece->begin() + std::ptrdiff_t(skip), piece->begin() + std::ptrdiff_t(skip + take));
                if (joined.size() < m_frame_size)
                    at += (piece++)->size();
            }
            m_regions.feed(TRY(m_vad->probabilities(joined)));
            from += m_frame_size;
        }
        if (from < end && from - at == piece->size())
            at += (piece++)->size();
    }
    return {};
}

Result<std::size_t> LongFormChunker::update_probabilities(bool final)
{
    if (!m_vad) {
        m_vad = TRY(m_vad_factory());
        m_frame_size = m_vad->frame_size();
        if (m_frame_size == 0)
            programming_error("VAD frame size must be non-zero");
        m_regions = SpeechRegionFinder(m_frame_size);
    }
    std::size_t const covered = m_frame_size * m_regions.frames();
    // A part frame stays unscored until more samples fill it: of 1000 samples in frames of 480,
    // 960 are covered and 40 wait.
    std::size_t const whole = (m_total - covered) / m_frame_size * m_frame_size;
    if (whole > 0)
        TRY(score(covered, whole));
    if (!final)
        return covered + whole;
    if (covered + whole < m_total) {
        // The last part frame, padded with silence.
        std::vector<float> frame;
        for (auto piece = m_pieces.rbegin(); frame.size() < m_total - covered - whole; ++piece) {
            std::size_t const take = std::min(piece->size(), m_total - covered - whole - frame.size());
            frame.insert(frame.begin(), piece->end() - std::ptrdiff_t(take), piece->end());
        }
        // The padded frame counts as a full one, so frames() can then stand for more than m_total
        // samples; no push may follow.
        frame.resize(m_frame_size, 0.0f);
        m_regions.feed(TRY(m_vad->probabilities(frame)));
    }
    return m_total;
}

Chunk LongFormChunker::take_chunk(std::size_t cut)
{
    if (cut > m_total || cut < m_base)
        programming_error("long-form cut beyond the pushed audio");
    log::debug(kLogTarget, "Long-form chunk: {:.1f}-{:.1f}s", double(m_base) / audio::kSpeechSampleRate, double(cut) / audio::kSpeechSampleRate);
    std::size_t length = cut - m_base;
    m_base = cut;
    if (length == 0)
        return {};
    // A chunk that ends where its piece ends and holds most of it is the piece itself, its
    // handed-out start moved away; a smaller one is copied, so that it does not keep the piece.
    auto& front = m_pieces.front();
    // The last 20000 samples of a piece with room for 65536 are copied, as twice that is below the
    // room; 40000 would be moved.
    if (front.size() - m_head == length && 2 * length >= front.capacity()) {
        Chunk chunk = std::move(front);
        chunk.erase(chunk.begin(), chunk.begin() + std::ptrdiff_t(m_head));
        m_pieces.pop_front();
        m_head = 0;
        return chunk;
    }
    Chunk chunk;
    chunk.reserve(length);
    while (length > 0) {
        auto& piece = m_pieces.front();
        std::size_t const take = std::min(length, piece.size() - m_head);
        chunk.insert(chunk.end(), piece.begin() + std::ptrdiff_t(m_head), piece.begin() + std::ptrdiff_t(m_head + take));
        length -= take;
        m_head += take;
        // A used-up piece goes at once, which keeps m_head inside the front piece.
        if (m_head == piece.size()) {
            m_pieces.pop_front();
            m_head = 0;
        }
    }
    return chunk;
}

// Takes in more than the name says: Thai, Lao, Khmer and Myanmar too, and the ideographic
// punctuation and full-width forms. Hangul syllables are not in it, so Korean texts are joined
// with a space.
bool is_cjk_char(char32_t c)
{
    static RE2 const* pattern = [] {
        auto* compiled = new RE2(
            "[\\p{Han}\\p{Hiragana}\\p{Katakana}\\p{Bopomofo}\\p{Thai}\\p{Lao}\\p{Khmer}\\p{Myanmar}"
            "\\x{3000}-\\x{303f}\\x{ff00}-\\x{ffef}]");
        if (!compiled->ok())
            programming_error("the unspaced-script pattern does not compile");
        return compiled;
    }();
    std::string encoded;
    text::append_utf8(encoded, c);
    return RE2::FullMatch(encoded, *pattern);
}

std::string join_texts(std::vector<std::string> const& texts)
{
    std::string joined;
    for (auto const& text : texts) {
        auto const piece = text::trim_white_space(text);
        if (piece.empty())
            continue;
        if (!joined.empty()) {
            auto const last = text::decode_before(joined, joined.size()).code_point;
            auto const first = text::decode_at(piece, 0).code_point;
            // One unspaced side is enough to leave the space out: "one." and "two" give "one.
            // two", while a Han character on either side joins them directly.
            if (!is_cjk_char(last) && !is_cjk_char(first))
                joined.push_back(' ');
        }
        joined.append(piece);
    }
    return joined;
}

}
