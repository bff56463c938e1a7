// Peak memory of `korvid --transcribe-file` over 1, 30 and 120 minutes of speech: the process
// and its engine worker, sampled from /proc while they run. Memory must not follow the length.

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Writes a synthetic recording, starts korvid on it as a child process and polls /proc until that
// process exits. The benchmark prepares a temporary home and data folder with a test model, and
// run_korvid points the child there through its environment. Each poll updates the peaks, which
// end up as counters to compare across the recording lengths.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// A 16 kHz mono 16-bit WAV of `minutes` of speech: one phrase and a pause, over and over,
// written a piece at a time.
void write_speech_wav(fs::path const& path, int minutes)
{
    auto piece = transcribe::fixtures::tone_audio("#en#hello world this is a long recording");
    auto const pause = transcribe::fixtures::silence(1.5);
    piece.insert(piece.end(), pause.begin(), pause.end());
    std::vector<std::int16_t> pcm(piece.size());
    // Clamping keeps a sample beyond full scale from wrapping round to the other sign; 0.5 becomes
    // 16384.
    for (std::size_t i = 0; i < piece.size(); ++i)
        pcm[i] = std::int16_t(std::lround(std::clamp(piece[i], -1.0f, 1.0f) * 32767.0f));
    // Counts samples, two bytes each: 120 minutes are 115,200,000 samples or 230,400,000 bytes.
    // The header's 32-bit sizes hold up to 2236 minutes.
    std::uint64_t const total = std::uint64_t(minutes) * 60 * 16000;
    std::uint32_t const data_bytes = std::uint32_t(total * 2);
    std::ofstream out(path, std::ios::binary);
    // WAV numbers are little-endian and these write the machine's own byte order, so the host must
    // be little-endian.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<char const*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<char const*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36.
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    // The last piece is cut so that the data matches the size in the header. `pcm` must not be
    // empty, or the loop would never end.
    for (std::uint64_t written = 0; written < total;) {
        auto const count = std::min<std::uint64_t>(pcm.size(), total - written);
        out.write(reinterpret_cast<char const*>(pcm.data()), std::streamsize(count * 2));
        written += count;
    }
}

// Resident and peak resident kibibytes of a process, and its parent's id.
struct Memory {
    std::uint64_t rss_kib { 0 };
    std::uint64_t peak_kib { 0 };
    pid_t parent { 0 };
};

// Gives nothing when the status file cannot be opened, as when the process has gone. Values
// without a line, as for a zombie's memory, stay 0.
std::optional<Memory> memory_of(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return std::nullopt;
    Memory memory;
    for (std::string line; std::getline(status, line);) {
        // stoull skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
        if (line.starts_with("VmRSS:"))
            memory.rss_kib = std::stoull(line.substr(6));
        else if (line.starts_with("VmHWM:"))
            memory.peak_kib = std::stoull(line.substr(6));
        else if (line.starts_with("PPid:"))
            memory.parent = pid_t(std::stol(line.substr(5)));
    }
    return memory;
}

struct Peaks {
    std::uint64_t korvid_kib { 0 };
    std::uint64_t worker_kib { 0 };
    std::uint64_t tree_kib { 0 }; // the largest sum of the two's resident memory at one moment
    // Stays -1 if the process could not be started or was ended by a signal.
    int exit_code { -1 };
};

Peaks run_korvid(fs::path const& root, fs::path const& wav)
{
    std::vector<std::string> arguments = { std::string(KORVID_BINARY_DIR) + "/korvid", "--transcribe-file", wav.string(),
        "--model", "tone" };
    // This replaces the inherited environment, so the user's own settings and models stay out of
    // the run.
    std::vector<std::string> environment = { "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(), "PATH=/usr/bin:/bin" };
    std::vector<char*> argv;
    // The pointers refer into the strings, so the loop needs references, and `arguments` must not
    // change before the spawn.
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    Peaks peaks;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        return peaks;
    posix_spawn_file_actions_destroy(&actions);
    std::map<pid_t, std::uint64_t> worker_peaks;
    for (;;) {
        int status = 0;
        // Does not block: it returns 0 while korvid runs. Until this call reaps the child, its pid
        // cannot pass to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            peaks.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::uint64_t tree = 0;
        if (auto own = memory_of(pid)) {
            // The kernel keeps this high-water mark, so a spike between two polls still counts.
            peaks.korvid_kib = std::max(peaks.korvid_kib, own->peak_kib);
            tree += own->rss_kib;
        }
        for (auto const& entry : fs::directory_iterator("/proc")) {
            auto const name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // A process may vanish after it was listed, which gives no value here. Only direct
            // children of korvid pass the parent test.
            auto const child = memory_of(pid_t(std::stol(name)));
            if (!child || child->parent != pid)
                continue;
            auto& peak = worker_peaks[pid_t(std::stol(name))];
            peak = std::max(peak, child->peak_kib);
            tree += child->rss_kib;
        }
        // Adds current sizes, not peaks, since the two may peak at different times. Pages they
        // share count twice.
        peaks.tree_kib = std::max(peaks.tree_kib, tree);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Takes the largest child, not the sum, so a restarted worker does not count double.
    for (auto const& [child, peak] : worker_peaks)
        peaks.worker_kib = std::max(peaks.worker_kib, peak);
    return peaks;
}

void BM_HeadlessTranscribeFilePeakMemory(benchmark::State& state)
{
    int const minutes = int(state.range(0));
    korvid::testing::TempDir root;
    fs::create_directories(root / "home");
    fs::create_directories(root / "data" / "korvid" / "models");
    // The file name has to match the "--model tone" argument, and the folder the XDG_DATA_HOME
    // that run_korvid sets.
    transcribe::fixtures::write_model(root / "data" / "korvid" / "models" / "tone.gguf");
    auto const wav = root / "speech.wav";
    write_speech_wav(wav, minutes);
    Peaks peaks;
    for (auto _ : state) {
        peaks = run_korvid(root.path(), wav);
        if (peaks.exit_code != 0)
            state.SkipWithError("korvid --transcribe-file failed");
    }
    state.counters["audio_min"] = minutes;
    state.counters["korvid_peak_MiB"] = double(peaks.korvid_kib) / 1024.0;
    state.counters["worker_peak_MiB"] = double(peaks.worker_kib) / 1024.0;
    state.counters["tree_peak_MiB"] = double(peaks.tree_kib) / 1024.0;
}

}

// One iteration is a whole transcription. Real time is used because the work happens in other
// processes, outside this one's CPU time.
BENCHMARK(BM_HeadlessTranscribeFilePeakMemory)->Arg(1)->Arg(30)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
