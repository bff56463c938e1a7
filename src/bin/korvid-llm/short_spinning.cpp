#include "bin/korvid-llm/short_spinning.hpp"

#include <omp.h>

#include <algorithm>

namespace korvid::llm {

ShortSpinning::ShortSpinning(std::int32_t decode_threads, std::int32_t cpus)
{
    // The runtime counts the first thread and every thread it started: the decode team's
    // decode_threads - 1 and this team's size - 1, which must pass the CPUs.
    auto const team = std::max(2, cpus - decode_threads + 2);
    m_parker = std::thread([this, team] {
#pragma omp parallel num_threads(team)
        {
            std::unique_lock lock(m_mutex);
            m_team = omp_get_num_threads();
            ++m_parked;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
        }
    });
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_team > 0 && m_parked == m_team; });
}

ShortSpinning::~ShortSpinning()
{
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
    m_parker.join();
}

}
