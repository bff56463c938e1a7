#include "vesko-keys/x11/own_keys.hpp"

#include <algorithm>
#include <set>

namespace vesko::keys {

namespace {

// A source that never sends its fence (its connection died mid-output) would leave its notes
// for ever; no echo takes this long.
constexpr auto kForgetAfter = std::chrono::seconds(10);

}

OwnXTestKeys::Source OwnXTestKeys::new_source()
{
    std::lock_guard lock(m_mutex);
    return m_next_source++;
}

void OwnXTestKeys::sending(Source source, unsigned keycode, bool pressed)
{
    note({ source, keycode, pressed, false, std::chrono::steady_clock::now() });
}

void OwnXTestKeys::fencing(Source source, unsigned keycode)
{
    note({ source, keycode, false, true, std::chrono::steady_clock::now() });
}

void OwnXTestKeys::note(Noted noted)
{
    std::lock_guard lock(m_mutex);
    while (!m_noted.empty() && noted.at - m_noted.front().at > kForgetAfter)
        m_noted.pop_front();
    m_noted.push_back(noted);
}

bool OwnXTestKeys::claim(unsigned keycode, bool pressed)
{
    std::lock_guard lock(m_mutex);
    // Sources whose next unclaimed release was passed: a later event of theirs cannot be this one.
    std::set<Source> blocked;
    for (auto it = m_noted.begin(); it != m_noted.end(); ++it) {
        if (blocked.contains(it->source))
            continue;
        if (it->keycode == keycode && it->pressed == pressed) {
            if (it->fence) {
                auto const source = it->source;
                auto const end = it + 1;
                m_noted.erase(std::remove_if(m_noted.begin(), end, [&](Noted const& n) { return n.source == source; }), end);
            } else {
                m_noted.erase(it);
            }
            return true;
        }
        if (!it->pressed)
            blocked.insert(it->source);
    }
    return false;
}

}
