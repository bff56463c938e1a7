#include "vesko-recorder/capture/pre_roll.hpp"

#include <algorithm>

namespace vesko::recorder {

PreRoll::PreRoll(std::size_t capacity_frames, std::size_t channels)
    : m_channels(std::max<std::size_t>(channels, 1))
    , m_capacity(std::max<std::size_t>(capacity_frames, 1) * m_channels)
{
}

void PreRoll::keep(float const* samples, std::size_t length, Instant read_at)
{
    length -= length % m_channels;
    if (length == 0)
        return;
    if (m_ring.empty())
        m_ring.resize(m_capacity); // only a stream that idles needs the memory
    // Only the newest capacity's worth of a long read can stay.
    if (length > m_capacity) {
        samples += length - m_capacity;
        m_total += length - m_capacity;
        length = m_capacity;
    }
    auto const at = static_cast<std::size_t>(m_total % m_capacity);
    auto const first = std::min(length, m_capacity - at);
    std::copy(samples, samples + first, m_ring.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(samples + first, samples + length, m_ring.begin());
    m_total += length;
    m_reads.push_back({ m_total, read_at });
    // A read whose samples were all overwritten is forgotten.
    while (m_reads.size() > 1 && m_reads.front().end + m_capacity <= m_total)
        m_reads.pop_front();
}

std::vector<float> PreRoll::take_since(Instant since)
{
    std::vector<float> taken;
    auto const oldest = m_total > m_capacity ? m_total - m_capacity : 0;
    // A read holds the audio of the time before it was read: the first read at or after
    // `since` reaches back across that moment.
    std::uint64_t begin = m_total;
    std::uint64_t previous_end = 0;
    for (auto const& read : m_reads) {
        if (read.at >= since) {
            begin = previous_end;
            break;
        }
        previous_end = read.end;
    }
    begin = std::max(begin, oldest);
    begin -= begin % m_channels;
    taken.reserve(static_cast<std::size_t>(m_total - begin));
    for (auto n = begin; n < m_total; ++n)
        taken.push_back(m_ring[static_cast<std::size_t>(n % m_capacity)]);
    clear();
    return taken;
}

void PreRoll::clear()
{
    m_reads.clear();
    m_total = 0;
}

}
