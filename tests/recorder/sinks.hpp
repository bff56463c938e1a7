/*
 * Gives the recorder tests a sink that copies each chunk into storage shared with the test, a gate
 * to block that sink, and measures of level and pitch for what was collected. The recorder owns
 * the sink and calls it on its own thread, so results live in a separate Collected guarded by a
 * mutex.
 */
#pragma once

#include "vesko-recorder/capture/delivery.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vesko::recorder::testing {

// What a sink saw; shared so that a test can read it while the sink is inside the recorder.
struct Collected {
    std::mutex mutex;
    std::vector<float> samples;       // real frames only
    std::vector<std::size_t> frames;  // per chunk
    std::vector<std::size_t> lengths; // chunk lengths in samples
    std::vector<float> last_chunk;
    // Atomic and outside the mutex, since the sink's destructor raises it without locking.
    std::atomic<int> destroyed { 0 };

    std::size_t chunk_count()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    // Leaves out padding: a chunk of 16000 with 1600 real frames adds 1600.
    std::size_t real_frames()
    {
        std::lock_guard lock(mutex);
        std::size_t total = 0;
        for (auto f : frames)
            total += f;
        return total;
    }
};

class CollectingSink final : public RecordingSink {
public:
    explicit CollectingSink(std::shared_ptr<Collected> out, std::function<void()> on_push = nullptr)
        : m_out(std::move(out))
        , m_on_push(std::move(on_push))
    {
    }
    ~CollectingSink() override { m_out->destroyed.fetch_add(1); }

    void push(std::span<float const> chunk, std::size_t frames, std::size_t channels) override
    {
        // Runs before the lock is taken, so a callback that blocks does not stop the test from
        // reading. If it throws, the chunk is not recorded.
        if (m_on_push)
            m_on_push();
        std::lock_guard lock(m_out->mutex);
        // Copies just the real frames; frames times channels must not exceed the chunk's length.
        m_out->samples.insert(m_out->samples.end(), chunk.begin(), chunk.begin() + frames * channels);
        m_out->frames.push_back(frames);
        m_out->lengths.push_back(chunk.size());
        m_out->last_chunk.assign(chunk.begin(), chunk.end());
    }

private:
    std::shared_ptr<Collected> m_out;
    std::function<void()> m_on_push;
};

// A gate a sink can block on until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open { false };
    void wait()
    {
        std::unique_lock lock(mutex);
        // The condition also covers a gate opened before the wait began. It stays open afterwards.
        changed.wait(lock, [&] { return open; });
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

inline double rms(std::vector<float> const& samples, std::size_t skip = 0)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = skip; i < samples.size(); ++i, ++n)
        sum += double(samples[i]) * samples[i];
    // Gives 0 when nothing is left after the skip.
    return n ? std::sqrt(sum / n) : 0.0;
}

// Frequency estimated from upward zero crossings.
inline double frequency(std::vector<float> const& samples, double rate, std::size_t skip = 0)
{
    std::size_t crossings = 0;
    for (std::size_t i = skip + 1; i < samples.size(); ++i)
        crossings += samples[i - 1] < 0 && samples[i] >= 0;
    // The subtraction is unsigned, so skip must not exceed the number of samples.
    auto const seconds = double(samples.size() - skip) / rate;
    return seconds > 0 ? crossings / seconds : 0.0;
}

}
