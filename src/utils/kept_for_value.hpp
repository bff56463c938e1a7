#pragma once

// Work made from a list that rarely changes, kept for as long as later calls bring an equal
// list. Lists are compared by value, never by where they live: settings are read afresh for
// every dictation, so an edited list may stand at the same address as the old one.

#include "utils/guarded.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace korvid::utils {

// The last `Kept` values made, each with a copy of the key it was made from; shared by all
// threads. A value is made outside the lock, so two threads that miss together both make it.
template<typename Key, typename Value, std::size_t Kept = 4>
class KeptForValue {
public:
    template<typename Make>
    std::shared_ptr<Value const> get(Key const& key, Make&& make)
    {
        auto found = m_entries.with_locked([&](Entries& entries) -> std::shared_ptr<Value const> {
            auto const it = std::find_if(entries.begin(), entries.end(), [&](Entry const& entry) { return entry.key == key; });
            if (it == entries.end())
                return nullptr;
            std::rotate(entries.begin(), it, std::next(it));
            return entries.front().value;
        });
        if (found)
            return found;
        auto made = std::make_shared<Value const>(std::forward<Make>(make)());
        m_entries.with_locked([&](Entries& entries) {
            entries.insert(entries.begin(), Entry { key, made });
            if (entries.size() > Kept)
                entries.pop_back();
        });
        return made;
    }

private:
    struct Entry {
        Key key;
        std::shared_ptr<Value const> value;
    };
    using Entries = std::vector<Entry>;
    Guarded<Entries> m_entries;
};

}
