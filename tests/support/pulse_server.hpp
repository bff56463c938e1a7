#pragma once
// A private PulseAudio daemon for the recording tests: a null sink "speakers" as the default
// output and a 16 kHz mono float pipe source "mic" as the default input, fed from a FIFO at
// real-time pace with samples the test chooses.

#include "support/temp_dir.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace korvid::testing {

class PulseServer {
public:
    static constexpr std::uint32_t kRate = 16000;
    using Signal = std::function<float(std::uint64_t sample)>;

    PulseServer();
    ~PulseServer();

    // Empty when the daemon answers; otherwise why it does not.
    std::string const& problem() const { return m_problem; }
    std::string server() const;
    int pactl(std::vector<std::string> args, std::string* out = nullptr);

    void start_feeding(Signal);
    void stop_feeding();
    // Every sample written so far, in order.
    std::vector<float> fed() const;
    // How many samples were written so far (without copying them, for a wait that asks often).
    std::size_t fed_count() const;

private:
    TempDir m_dir;
    std::map<std::string, std::string> m_env;
    std::string m_pactl;
    pid_t m_pid { -1 };
    std::string m_problem;
    std::atomic<bool> m_feeding { false };
    std::thread m_writer;
    mutable std::mutex m_fed_mutex;
    std::vector<float> m_fed;
};

}
