// Records through the real PulseAudio back end: a private daemon whose microphone is a pipe
// source fed with a known tone from a FIFO.

#include "vesko-recorder/backend/pulse/pulse_backend.hpp"
#include "vesko-recorder/capture/recorder.hpp"

#include "sinks.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace vesko::recorder;
using namespace vesko::recorder::testing;
using namespace std::chrono_literals;
using korvid::testing::eventually;

namespace {

// Generous: under a parallel test run on a loaded machine the daemon may take long to answer.
constexpr auto kDaemonStartBound = 60s;
// The pipe source's load line spells out the same rate as text; change both together.
constexpr std::uint32_t kMicRate = 48000;
constexpr double kToneHz = 1000.0;
// A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, which is the level the tests
// expect.
constexpr float kToneAmplitude = 0.5f;

// Copies the test's environment but replaces what ties a PulseAudio process to the user's session.
// The old entries are dropped, not just followed by new ones, because a name that appears twice
// has no clear value. The server address must match the socket in the daemon's script and the one
// server() returns.
std::vector<std::string> daemon_environment(std::filesystem::path const& root)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("HOME=") || entry.starts_with("PULSE_"))
            continue;
        env.emplace_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    env.push_back("HOME=" + (root / "home").string());
    env.push_back("PULSE_SERVER=unix:" + (root / "run" / "native").string());
    return env;
}

// Quiet children write nothing; `log` receives both output streams when given.
pid_t spawn(std::vector<std::string> const& args, std::vector<std::string> const& env, bool quiet,
    std::filesystem::path const& log = {})
{
    // The arrays only point into the strings of `args` and `env`, which have to stay unchanged
    // until the spawn returns. Both arrays need a closing null pointer, and `args` must at least
    // name the program.
    std::vector<char*> argv;
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A log path takes precedence over `quiet`. Error output is duplicated from standard output
    // and not opened separately, so both share one file offset and don't overwrite each other.
    if (!log.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // Looks the program up in PATH. The error comes back as the return value and not in errno, so
    // it is copied there below for callers that print it.
    int const failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        pid = -1;
        errno = failed;
    }
    return pid;
}

// Waits for the child and returns its exit code, or -1 when it could not be started or was ended
// by a signal.
int run(std::vector<std::string> const& args, std::vector<std::string> const& env)
{
    auto const pid = spawn(args, env, true);
    if (pid < 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A sample format of the pipe source, and how the feeder encodes one value in it.
struct PipeFormat {
    char const* name;
    // Size of one sample in the FIFO, including padding: 4 for s24-32le, which uses only three of
    // them.
    std::size_t bytes;
    void (*encode)(double value, unsigned char* out);
    // The format the back end must report for this source, checked before recording.
    SampleFormat expected;
};

// Copies in host byte order, which fits the little-endian format names on a little-endian host.
// memcpy also avoids any alignment demand on `out`.
template<typename T>
void put(unsigned char* out, T value)
{
    std::memcpy(out, &value, sizeof value);
}

PipeFormat const kS16 { "s16le", 2, [](double v, unsigned char* o) { put(o, static_cast<std::int16_t>(std::lround(v * 32767))); }, SampleFormat::I16 };
// Each entry scales to its format's positive maximum, so the same tone has the same level in all
// of them. In u8, 0.5 becomes 64 + 128 = 192. In s24-32le, -0.5 becomes -4194304, and the mask
// clears the sign extension in the top byte, leaving 0xc00000.
PipeFormat const kPipeFormats[] = {
    kS16,
    { "u8", 1, [](double v, unsigned char* o) { put(o, static_cast<std::uint8_t>(std::lround(v * 127) + 128)); }, SampleFormat::U8 },
    { "s24-32le", 4, [](double v, unsigned char* o) { put(o, static_cast<std::uint32_t>(std::lround(v * 8388607)) & 0xffffffu); }, SampleFormat::I24 },
    { "s32le", 4, [](double v, unsigned char* o) { put(o, static_cast<std::int32_t>(std::lround(v * 2147483647.0))); }, SampleFormat::I32 },
    { "float32le", 4, [](double v, unsigned char* o) { put(o, static_cast<float>(v)); }, SampleFormat::F32 },
};

// A private PulseAudio daemon with a 48 kHz stereo pipe source "mic" as the default input.
class PulseDaemon {
public:
    // Starts the daemon and waits until it answers. A failure is not thrown but left in problem(),
    // which callers must check before using anything else.
    explicit PulseDaemon(PipeFormat format = kS16) : m_format(format)
    {
        std::filesystem::create_directories(m_dir / "run");
        std::filesystem::create_directories(m_dir / "home");
        m_env = daemon_environment(m_dir.path());
        m_fifo = m_dir / "mic.fifo";
        auto const script = m_dir / "default.pa";
        // The script replaces the stock configuration, so just these modules are loaded. The null
        // sink is there for its monitor source, which the listing test looks for.
        korvid::testing::write_file(script,
            "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (m_dir / "run" / "native").string() + "\n"
            "load-module module-null-sink sink_name=speakers\n"
            "load-module module-pipe-source source_name=mic file=" + m_fifo.string()
                + " format=" + std::string(format.name) + " rate=48000 channels=2 source_properties=device.description=Testmikrofon\n"
            "set-default-source mic\n");
        auto const log = m_dir / "daemon.log";
        // With --daemonize=no the daemon stays our direct child, so `m_pid` is the process to
        // signal and wait for. An idle time of -1 keeps it from leaving while no client is
        // connected. The log path overrides the quiet flag.
        m_pid = spawn({ "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                          "--disallow-exit=false", "--disable-shm=true", "--log-target=stderr", "-F", script.string() },
            m_env, true, log);
        if (m_pid < 0) {
            m_problem = "pulseaudio could not be started: " + std::string(std::strerror(errno))
                + " (scripts/setup.sh installs it)";
            return;
        }
        auto const started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < started + kDaemonStartBound) {
            // pactl succeeds only once the server accepts clients, so this doubles as the
            // readiness check.
            if (pactl({ "list", "short", "sources" }) == 0)
                return;
            int status = 0;
            // Checks without blocking whether the daemon has already ended. If so, this call has
            // reaped it, and `m_pid` is cleared so that the destructor doesn't signal a process
            // number that may belong to someone else by then.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_problem = "the private pulseaudio daemon ended before it answered; its log:\n"
                    + korvid::testing::read_file(log);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        // `m_pid` stays set after a timeout, so the destructor still ends the slow daemon.
        m_problem = fmt::format("the private pulseaudio daemon did not answer within {} s; its log:\n",
                        std::chrono::duration_cast<std::chrono::seconds>(kDaemonStartBound).count())
            + korvid::testing::read_file(log);
    }

    ~PulseDaemon()
    {
        // The writer goes first, then the daemon is waited for, so neither uses the directory any
        // more when `m_dir` is destroyed.
        stop_feeding();
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    std::string const& problem() const { return m_problem; }
    std::string server() const { return "unix:" + (m_dir / "run" / "native").string(); }
    // Runs pactl in the daemon's environment, so commands reach the private server and not the
    // user's. Returns what run() returns: 0 on success.
    int pactl(std::vector<std::string> args)
    {
        args.insert(args.begin(), "pactl");
        return run(args, m_env);
    }

    // Writes the tone into the FIFO at real-time pace, 10 ms per write.
    void start_feeding()
    {
        // Set before the thread starts, or its loop could end at once. Call stop_feeding() before
        // starting again: assigning to a thread that is still joinable terminates the process.
        m_feeding = true;
        m_writer = std::thread([this] {
            // A non-blocking open for writing fails while nobody reads the FIFO, so the pipe
            // source must be loaded by now; otherwise the thread ends without feeding.
            // Non-blocking writes also keep stop_feeding() from hanging on a full pipe.
            int const fd = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                return;
            std::size_t const frames = kMicRate / 100;
            // 480 stereo frames take 1920 bytes in s16le and 3840 in the four-byte formats. Both
            // stay below Linux's 4096-byte limit for atomic pipe writes, so a block goes in whole
            // or not at all and the reader never loses its sample alignment.
            std::vector<unsigned char> block(frames * 2 * m_format.bytes);
            std::uint64_t frame = 0;
            auto next = std::chrono::steady_clock::now();
            while (m_feeding) {
                for (std::size_t i = 0; i < frames; ++i, ++frame) {
                    // The frame counter runs on across blocks to keep the phase continuous.
                    auto const v = kToneAmplitude * std::sin(2 * M_PI * kToneHz * double(frame) / kMicRate);
                    // Both channels carry the same value, so averaging them or picking either one
                    // yields the same level.
                    m_format.encode(v, &block[(2 * i) * m_format.bytes]);
                    m_format.encode(v, &block[(2 * i + 1) * m_format.bytes]);
                }
                // EAGAIN means the pipe is full, for example while the source is suspended, and
                // the block is dropped. That leaves no jump in the tone, as 480 frames are exactly
                // 10 periods of 48 frames. Other errors end the feeding; a closed reader shows up
                // here as EPIPE only because the tests ignore SIGPIPE.
                if (::write(fd, block.data(), block.size()) < 0 && errno != EAGAIN)
                    break;
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
            ::close(fd);
        });
    }
    // May be called repeatedly or without a start; the destructor relies on that.
    void stop_feeding()
    {
        m_feeding = false;
        if (m_writer.joinable())
            m_writer.join();
    }

private:
    PipeFormat m_format;
    korvid::testing::TempDir m_dir;
    std::vector<std::string> m_env;
    std::filesystem::path m_fifo;
    // -1 while there is no child to signal or reap.
    pid_t m_pid { -1 };
    // Empty once the daemon has answered.
    std::string m_problem;
    std::atomic<bool> m_feeding { false };
    std::thread m_writer;
};

RecorderTimeouts integration_timeouts()
{
    RecorderTimeouts t;
    t.first_audio_bound = 3s;
    // Spans 60 of the feeder's 10 ms blocks, so brief scheduling delays don't count as a stall.
    t.stall_bound = 600ms;
    t.watchdog_tick = 10ms;
    return t;
}

// Gives each test its own daemon, fed with the tone, and a back end connected to it. PULSE_SERVER
// applies to the whole process, so it is set before the back end is created and removed at the
// end.
class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The feeder writes on after an unloaded source closed the FIFO's reading end.
        std::signal(SIGPIPE, SIG_IGN);
        m_daemon = std::make_unique<PulseDaemon>();
        // A failure here skips the test body, but TearDown() still runs and copes with the missing
        // back end.
        ASSERT_EQ(m_daemon->problem(), "");
        setenv("PULSE_SERVER", m_daemon->server().c_str(), 1);
        m_daemon->start_feeding();
        m_backend = std::make_shared<PulseBackend>();
    }
    void TearDown() override
    {
        // The back end is released while its server still runs.
        m_backend.reset();
        m_daemon.reset();
        unsetenv("PULSE_SERVER");
    }

    // Without a device the default source is opened, which is "mic". Throws on failure because the
    // ASSERT macros can't be used in a function that returns a value; the test framework reports
    // the exception as a failed test.
    Recorder open(std::optional<std::string> device = std::nullopt)
    {
        RecorderConfig config;
        config.device_id = std::move(device);
        config.sample_rate = 16000;
        config.channel_selection = ChannelSelection::average();
        auto opened = Recorder::open(config, OpenOptions { m_backend, integration_timeouts(), nullptr });
        if (!opened)
            throw std::runtime_error(opened.error().to_string());
        return std::move(opened).value();
    }

    std::unique_ptr<PulseDaemon> m_daemon;
    std::shared_ptr<PulseBackend> m_backend;
};

}

TEST_F(PulseCapture, ListsSourcesWithTheDefaultMarked)
{
    auto devices = list_input_devices(*m_backend);
    ASSERT_TRUE(devices) << devices.error().to_string();
    auto const mic = std::find_if(devices->begin(), devices->end(), [](auto const& d) { return d.id == "mic"; });
    ASSERT_NE(mic, devices->end());
    // The name comes from the description set in the daemon's script, while the ID is the source
    // name.
    EXPECT_EQ(mic->name, "Testmikrofon");
    EXPECT_EQ(mic->backend, "PulseAudio");
    EXPECT_TRUE(mic->is_default);
    EXPECT_TRUE(mic->id_is_stable);
    EXPECT_EQ(mic->channels, 2);
    EXPECT_FALSE(mic->is_monitor);
    // The monitor belongs to the null sink and must be told apart from a real microphone.
    auto const monitor = std::find_if(devices->begin(), devices->end(), [](auto const& d) { return d.id == "speakers.monitor"; });
    ASSERT_NE(monitor, devices->end());
    EXPECT_TRUE(monitor->is_monitor);
    EXPECT_FALSE(monitor->is_default);
}

TEST_F(PulseCapture, RecordsTheToneAs16kMonoChunks)
{
    auto recorder = open();
    EXPECT_EQ(recorder.device().id, "mic");
    EXPECT_EQ(recorder.device_rate(), kMicRate);
    EXPECT_EQ(recorder.device_channels(), 2);
    auto out = std::make_shared<Collected>();
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out)));
    // 9600 frames, or 0.6 s of audio at 16 kHz.
    ASSERT_TRUE(eventually([&] { return out->real_frames() >= 16000 * 6 / 10; }));
    auto finished = recorder.stop();
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_EQ(finished->outcome.kind, RecordingEnd::Kind::Stopped);
    // 160 frames are 10 ms at 16 kHz.
    for (auto length : out->lengths)
        ASSERT_EQ(length, 160u);
    // Averaging two equal channels keeps the level at about 0.354; summing them would double it
    // and fail here.
    EXPECT_NEAR(rms(out->samples, 800), kToneAmplitude / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(frequency(out->samples, 16000, 800), kToneHz, 20.0);
    EXPECT_FALSE(recorder.has_failed());
    EXPECT_TRUE(recorder.close());
}

TEST_F(PulseCapture, UnknownSourceIsUnavailable)
{
    RecorderConfig config;
    // A named source must not fall back to the default, although "mic" is available.
    config.device_id = "no-such-source";
    auto opened = Recorder::open(config, OpenOptions { m_backend, integration_timeouts(), nullptr });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "no input device is available: No input device with ID no-such-source");
}

// A default that the listing misses (it appeared after it) or a listing that fails: the open
// reads the default source itself and the stream follows the server's default.
TEST_F(PulseCapture, DefaultMissingFromTheListingIsOpenedAsTheServersDefault)
{
    struct Case {
        char const* name;
        // Gets the listed source names and may edit them; returning an error makes the listing
        // fail instead.
        SourceListingHook hook;
    };
    Case const cases[] = {
        { "default not listed", [](std::vector<std::string>& names) -> std::optional<LayerError> {
             std::erase(names, "mic");
             return std::nullopt;
         } },
        { "listing fails", [](std::vector<std::string>&) -> std::optional<LayerError> {
             return LayerError { LayerErrorCategory::BackendSpecific, "Internal error" };
         } },
    };
    for (auto const& c : cases) {
        // The hook is fixed at construction, so each case needs its own back end in place of the
        // fixture's.
        auto backend = std::make_shared<PulseBackend>(std::make_shared<AllowingConsentStore>(), c.hook);
        auto opened = Recorder::open(RecorderConfig { .sample_rate = 16000, .channel_selection = ChannelSelection::average() },
            OpenOptions { backend, integration_timeouts(), nullptr });
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().to_string();
        auto const& device = opened->device();
        EXPECT_EQ(device.id, "mic") << c.name;
        EXPECT_EQ(device.name, "Testmikrofon") << c.name;
        EXPECT_EQ(device.backend, "PulseAudio") << c.name;
        EXPECT_EQ(device.occurrence, 0u) << c.name;
        EXPECT_TRUE(device.is_default) << c.name;
        EXPECT_TRUE(device.id_is_stable) << c.name;
        EXPECT_FALSE(device.is_monitor) << c.name;
        EXPECT_EQ(device.channels, 2) << c.name;
        EXPECT_EQ(opened->device_rate(), kMicRate) << c.name;
        auto out = std::make_shared<Collected>();
        ASSERT_TRUE(opened->start(std::make_unique<CollectingSink>(out))) << c.name;
        // 6400 frames, or 0.4 s, show that the stream really runs and wasn't merely opened.
        ASSERT_TRUE(eventually([&] { return out->real_frames() >= 16000 * 4 / 10; })) << c.name;
        auto finished = opened->stop();
        ASSERT_TRUE(finished) << c.name;
        EXPECT_EQ(finished->outcome.kind, RecordingEnd::Kind::Stopped) << c.name;
        EXPECT_NEAR(rms(out->samples, 800), kToneAmplitude / std::sqrt(2.0), 0.02) << c.name;
        EXPECT_TRUE(opened->close()) << c.name;
    }
}

TEST_F(PulseCapture, SuspendedSourceIsReportedAsStalled)
{
    auto recorder = open("mic");
    auto out = std::make_shared<Collected>();
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out)));
    // Waits for running audio, so that the failure falls within the recording and not before its
    // first sound.
    ASSERT_TRUE(eventually([&] { return out->chunk_count() >= 10; }));
    // A suspended source still exists but yields no data, so only the missing audio can reveal the
    // fault.
    ASSERT_EQ(m_daemon->pactl({ "suspend-source", "mic", "1" }), 0);
    ASSERT_TRUE(eventually([&] { return recorder.has_failed(); }));
    // stop() itself succeeds; the failure is carried in the outcome, whose error is read only
    // after its kind has been asserted.
    auto finished = recorder.stop();
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->outcome.kind, RecordingEnd::Kind::Failed);
    EXPECT_EQ(finished->outcome.error->kind(), RecorderErrorKind::Stalled);
    EXPECT_TRUE(finished->outcome.error->to_string().starts_with("Testmikrofon (PulseAudio) stopped delivering audio"));
    // A failed recorder refuses to start again and gives the same reason.
    auto again = recorder.start(std::make_unique<CollectingSink>(out));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), RecorderErrorKind::Stalled);
    EXPECT_TRUE(recorder.close());
}

TEST_F(PulseCapture, UnloadedSourceIsAnUnpluggedMicrophone)
{
    auto recorder = open("mic");
    auto out = std::make_shared<Collected>();
    ASSERT_TRUE(recorder.start(std::make_unique<CollectingSink>(out)));
    ASSERT_TRUE(eventually([&] { return out->chunk_count() >= 10; }));
    // Removes the source altogether. Audio stops just as with a suspended source, but the error
    // must be DeviceLost and not Stalled.
    ASSERT_EQ(m_daemon->pactl({ "unload-module", "module-pipe-source" }), 0);
    ASSERT_TRUE(eventually([&] { return recorder.has_failed(); }));
    auto finished = recorder.stop();
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->outcome.kind, RecordingEnd::Kind::Failed);
    auto const& error = *finished->outcome.error;
    EXPECT_EQ(error.kind(), RecorderErrorKind::DeviceLost);
    EXPECT_TRUE(error.to_string().starts_with("Testmikrofon (PulseAudio) disconnected")) << error.to_string();
    // Audio collected before the loss is kept.
    EXPECT_GE(out->chunk_count(), 10u);
    EXPECT_TRUE(recorder.close());
}

TEST(PulseFormats, EverySourceFormatArrivesAsTheTone)
{
    std::signal(SIGPIPE, SIG_IGN);
    for (auto const& format : kPipeFormats) {
        // Each format needs its own daemon, as the format is fixed when the module is loaded.
        // Declared first in the loop body, it outlives the back end and the recorder.
        PulseDaemon daemon(format);
        ASSERT_EQ(daemon.problem(), "") << format.name;
        setenv("PULSE_SERVER", daemon.server().c_str(), 1);
        daemon.start_feeding();
        auto backend = std::make_shared<PulseBackend>();
        {
            // The inner block releases this device before the recorder opens the same source.
            auto device = backend->fetch_config(std::string("mic"));
            ASSERT_TRUE(device) << format.name << ": " << device.error().message;
            EXPECT_EQ(device.value()->format(), (StreamFormat { kMicRate, 2, format.expected })) << format.name;
        }
        RecorderConfig config;
        config.sample_rate = 16000;
        // Picks one channel instead of averaging, so both ways of getting mono are covered between
        // the tests.
        config.channel_selection = ChannelSelection::channel(1);
        auto opened = Recorder::open(config, OpenOptions { backend, integration_timeouts(), nullptr });
        ASSERT_TRUE(opened) << format.name << ": " << opened.error().to_string();
        auto out = std::make_shared<Collected>();
        ASSERT_TRUE(opened->start(std::make_unique<CollectingSink>(out)));
        ASSERT_TRUE(eventually([&] { return out->real_frames() >= 16000 * 4 / 10; })) << format.name;
        auto finished = opened->stop();
        ASSERT_TRUE(finished) << format.name;
        EXPECT_EQ(finished->outcome.kind, RecordingEnd::Kind::Stopped) << format.name;
        // A sample read with the wrong width, sign or offset would distort the level or the
        // frequency, so together they confirm the decoding.
        EXPECT_NEAR(rms(out->samples, 800), kToneAmplitude / std::sqrt(2.0), 0.02) << format.name;
        EXPECT_NEAR(frequency(out->samples, 16000, 800), kToneHz, 20.0) << format.name;
        EXPECT_TRUE(opened->close());
        unsetenv("PULSE_SERVER");
    }
}

TEST(PulseBackendWithoutServer, FailsAsABackendError)
{
    korvid::testing::TempDir dir;
    // Points at a socket that nobody listens on. Creating the back end still works; the error
    // appears with the first request.
    setenv("PULSE_SERVER", ("unix:" + (dir / "absent").string()).c_str(), 1);
    PulseBackend backend;
    auto devices = list_input_devices(backend);
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().kind(), RecorderErrorKind::Backend);
    EXPECT_EQ(devices.error().to_string(), "the audio backend reported an error: Failed to enumerate audio endpoints: Connection refused");
    // Opening the default device must report the unreachable server too, and not claim that no
    // microphone exists.
    auto opened = Recorder::open(RecorderConfig {}, OpenOptions { std::make_shared<PulseBackend>(), integration_timeouts(), nullptr });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), RecorderErrorKind::Backend);
    unsetenv("PULSE_SERVER");
}
