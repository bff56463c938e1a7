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
            if (s - m_silence_start >= kSilenceToEndSamples) {
                m_in_speech = false;
                m_pending = false;
                if (m_silence_start - m_start > kMinRegionSamples)
                    m_ended.push_back({ m_start, m_silence_start });
            }
        }
    }
}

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
    visit({ end, end });
    return gaps;
}

std::vector<std::size_t> choose_cuts(std::vector<SilenceGap> const& gaps, std::size_t end, std::size_t start)
{
    std::vector<std::size_t> cuts;
    std::size_t pos = start;
    std::size_t i = 0;
    bool gaps_usable = true;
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
                double const score = std::min(gaps[j].seconds, 1.0) - penalty;
                if (!best_any || score > best_any->first)
                    best_any = { score, gaps[j].mid };
                if (end - gaps[j].mid >= kPreferredTailSamples && (!best_preferred || score > best_preferred->first))
                    best_preferred = { score, gaps[j].mid };
            }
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

void LongFormChunker::drop_taken()
{
    // Chunks taken since the last push leave the buffer in one move of the pending samples, which
    // keeps the buffer's memory in use instead of growing it.
    if (m_head > 0) {
        m_audio.erase(m_audio.begin(), m_audio.begin() + std::ptrdiff_t(m_head));
        m_head = 0;
    }
}

void LongFormChunker::append(std::span<float const> samples)
{
    drop_taken();
    // Growing by whole doublings: an insert alone grows to just what it needs, and every slice of
    // a long recording would then move the buffer to fresh memory.
    if (m_audio.capacity() - m_audio.size() < samples.size())
        m_audio.reserve(std::max(m_audio.size() + samples.size(), 2 * m_audio.capacity()));
    m_audio.insert(m_audio.end(), samples.begin(), samples.end());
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
    if (m_audio.size() == m_head) {
        m_audio = std::move(samples);
        m_head = 0;
    } else {
        append(samples);
    }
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
    if (regions.empty() || regions.back().end != c)
        return chunks;
    auto const cuts = choose_cuts(silence_gaps(regions, c), c, m_base);
    for (auto cut : cuts) {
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
    if (m_base < m_total)
        chunks.push_back(take_chunk(m_total));
    return chunks;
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
    std::size_t const whole = (m_total - covered) / m_frame_size * m_frame_size;
    if (whole > 0)
        m_regions.feed(TRY(m_vad->probabilities(std::span<float const>(m_audio).subspan(m_head + covered - m_base, whole))));
    if (!final)
        return covered + whole;
    if (covered + whole < m_total) {
        std::vector<float> frame(m_audio.begin() + std::ptrdiff_t(m_head + covered + whole - m_base), m_audio.end());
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
    auto const length = cut - m_base;
    m_base = cut;
    if (m_head == 0 && length == m_audio.size()) {
        Chunk chunk = std::move(m_audio);
        m_audio = {};
        return chunk;
    }
    auto const from = m_audio.begin() + std::ptrdiff_t(m_head);
    Chunk chunk(from, from + std::ptrdiff_t(length));
    m_head += length;
    if (m_head == m_audio.size()) {
        m_audio.clear();
        m_head = 0;
    }
    return chunk;
}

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
            if (!is_cjk_char(last) && !is_cjk_char(first))
                joined.push_back(' ');
        }
        joined.append(piece);
    }
    return joined;
}

}
