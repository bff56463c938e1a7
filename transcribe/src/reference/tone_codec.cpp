/*
 * Converts text to tone audio and back. synthesize writes a ramped sine and a short silence for
 * each character; decode groups loud 5 ms hops into bursts and has classify name each one by its
 * strongest alphabet frequency. Both directions derive frequencies and durations from
 * ToneSettings, so audio made with other settings must be decoded with those same settings. No
 * state is kept between calls, and a caller decoding part of a longer recording passes the offset
 * of that part.
 */
#include "tone_codec.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace transcribe::reference {

namespace {

constexpr int kHop = 80; // 5 ms
constexpr double kActiveRms = 0.02;
constexpr float kMinimumPurity = 0.5f;

int samples_of_ms(int ms) { return ms * kSampleRate / 1000; }

// Symbols are evenly spaced: with the defaults, 'a' at index 1 is 562.5 Hz and '#' at index 43 is
// 3187.5 Hz.
double frequency_of(int symbol, ToneSettings const& settings)
{
    return settings.base_hz + settings.step_hz * symbol;
}

// Power of a Hann-windowed burst at one frequency.
double goertzel_power(std::span<float const> burst, std::span<double const> window, double frequency)
{
    double const omega = 2.0 * std::numbers::pi * frequency / kSampleRate;
    double const coefficient = 2.0 * std::cos(omega);
    double s1 = 0, s2 = 0;
    // The Goertzel recurrence needs just the last two states, so one frequency is measured without
    // a whole transform. The power formula below leaves out the phase, so where the burst starts
    // within a cycle hardly matters.
    for (std::size_t i = 0; i < burst.size(); ++i) {
        double const s0 = burst[i] * window[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

std::optional<DecodedSymbol> classify(std::span<float const> burst, ToneSettings const& settings)
{
    std::size_t const n = burst.size();
    std::vector<double> window(n);
    double energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Sampling at half steps keeps the window symmetric and above zero at both ends.
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (double(i) + 0.5) / double(n));
        double const v = burst[i] * window[i];
        energy += v * v;
    }
    // Covers an empty burst as well as a silent one, and protects the division by energy below.
    if (energy <= 0)
        return std::nullopt;
    int best = -1;
    double best_power = 0;
    for (int symbol = 0; symbol < int(kAlphabet.size()); ++symbol) {
        double const power = goertzel_power(burst, window, frequency_of(symbol, settings));
        if (power > best_power) {
            best_power = power;
            best = symbol;
        }
    }
    // A pure Hann-windowed tone puts a third of energy × N into its Goertzel bin.
    auto const purity = static_cast<float>(std::min(1.0, 3.0 * best_power / (energy * double(n))));
    // A burst with its energy spread over many frequencies scores low even at its best one. A best
    // power of a sixth of energy × N gives 0.5, which is just enough.
    if (best < 0 || purity < kMinimumPurity)
        return std::nullopt;
    DecodedSymbol symbol;
    symbol.symbol = best;
    symbol.character = kAlphabet[std::size_t(best)];
    symbol.purity = purity;
    return symbol;
}

void add_tone(std::vector<float>& out, int symbol, ToneSettings const& settings)
{
    int const length = samples_of_ms(settings.tone_ms);
    double const omega = 2.0 * std::numbers::pi * frequency_of(symbol, settings) / kSampleRate;
    // The raised-cosine edges keep a tone's energy near its own frequency, where an abrupt start
    // would spread it. A 30 ms tone at 16 kHz has 480 samples and ramps of 80; the minimum of 1
    // prevents a division by zero for tiny lengths.
    int const ramp = std::max(1, length / 6);
    for (int i = 0; i < length; ++i) {
        double gain = 1.0;
        if (i < ramp)
            gain = 0.5 - 0.5 * std::cos(std::numbers::pi * i / ramp);
        else if (i >= length - ramp)
            gain = 0.5 - 0.5 * std::cos(std::numbers::pi * (length - 1 - i) / ramp);
        out.push_back(static_cast<float>(settings.amplitude * gain * std::sin(omega * i)));
    }
    // This silence is what lets decode tell neighbouring tones apart; without it they would merge
    // into one burst.
    out.insert(out.end(), std::size_t(samples_of_ms(settings.gap_ms)), 0.0f);
}

}

std::optional<int> symbol_of(char c)
{
    if (c >= 'A' && c <= 'Z')
        c = char(c - 'A' + 'a');
    auto const at = kAlphabet.find(c);
    if (at == std::string_view::npos)
        return std::nullopt;
    return int(at);
}

std::vector<float> synthesize(std::span<std::string const> segments, ToneSettings const& settings)
{
    std::vector<float> out;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        // Comes on top of the gap that already follows the last tone, giving 310 ms of silence
        // with the defaults.
        if (s > 0)
            out.insert(out.end(), std::size_t(samples_of_ms(settings.segment_gap_ms)), 0.0f);
        for (char c : segments[s])
            if (auto symbol = symbol_of(c))
                add_tone(out, *symbol, settings);
    }
    return out;
}

std::vector<float> synthesize(std::string_view text, ToneSettings const& settings)
{
    std::string const whole(text);
    return synthesize(std::span<std::string const>(&whole, 1), settings);
}

std::vector<DecodedSymbol> decode(std::span<float const> samples, ToneSettings const& settings, std::int64_t offset)
{
    std::vector<DecodedSymbol> symbols;
    // Samples after the last whole hop, up to 79 of them, are not tested for activity.
    std::size_t const hops = samples.size() / kHop;
    std::size_t const tone = std::size_t(samples_of_ms(settings.tone_ms));
    // Two thirds of the nominal gap, 200 ms by default, leaves room for burst edges that are found
    // slightly early or late.
    std::int64_t const segment_gap = samples_of_ms(settings.segment_gap_ms) * 2 / 3;
    std::int64_t last_end = -1;

    auto is_active = [&](std::size_t hop) {
        double sum = 0;
        for (std::size_t i = hop * kHop; i < (hop + 1) * kHop; ++i)
            sum += double(samples[i]) * samples[i];
        return std::sqrt(sum / kHop) > kActiveRms;
    };

    std::size_t hop = 0;
    while (hop < hops) {
        if (!is_active(hop)) {
            ++hop;
            continue;
        }
        std::size_t end = hop;
        while (end < hops && is_active(end))
            ++end;
        std::size_t const first = hop * kHop;
        // Half a hop more takes in the faint end of the ramp, which may fall below the activity
        // level. The minimum keeps the range inside the samples.
        std::size_t const last = std::min(samples.size(), end * kHop + kHop / 2);
        // A burst that reaches the last whole hop may continue in audio still to come; streams
        // hold such a symbol back.
        bool const closed = end < hops;
        // Moves on before any of the rejections below, so a skipped burst is not examined again.
        hop = end;
        // With 30 ms tones at 16 kHz, lengths from 160 to 960 samples pass the next test.
        std::size_t const length = last - first;
        // Too short to name, or far longer than any tone: not one of ours.
        if (length < tone / 3 || length > tone * 2)
            continue;
        auto symbol = classify(samples.subspan(first, length), settings);
        if (!symbol)
            continue;
        symbol->start_sample = offset + std::int64_t(first);
        symbol->end_sample = offset + std::int64_t(last);
        symbol->closed = closed;
        symbol->segment_start = last_end < 0 || symbol->start_sample - last_end >= segment_gap;
        // Updated for recognised symbols only, so a rejected noise burst counts as part of the gap
        // between its neighbours.
        last_end = symbol->end_sample;
        symbols.push_back(*symbol);
    }
    return symbols;
}

}
