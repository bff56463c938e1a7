#pragma once

// The loading mark of the transcription manager, shared with the model commands that load
// through it: while a guard lives no other load may start, and its end wakes the waiters.

#include <functional>
#include <utility>

namespace korvid::managers::transcription {

inline constexpr char kLoadInProgressText[] = "Model load already in progress";
inline constexpr char kFileTranscribingText[] = "The model can't change while a file is transcribing";

class LoadingGuard {
public:
    // `release` clears the mark; it runs once, when the last owner of the guard ends.
    explicit LoadingGuard(std::function<void()> release) : m_release(std::move(release)) { }
    LoadingGuard(LoadingGuard&& other) noexcept : m_release(std::exchange(other.m_release, nullptr)) { }
    LoadingGuard& operator=(LoadingGuard&&) = delete;
    LoadingGuard(LoadingGuard const&) = delete;
    ~LoadingGuard()
    {
        if (m_release)
            m_release();
    }

private:
    std::function<void()> m_release;
};

}
