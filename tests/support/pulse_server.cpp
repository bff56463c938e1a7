#include "pulse_server.hpp"

#include "support/real_time.hpp"
#include "support/run_program.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvid::testing {

namespace {

using namespace std::chrono_literals;
// Generous: under a parallel run on a loaded machine the daemon may take long to answer.
constexpr auto kStartBound = 60s;

std::string slurp(std::filesystem::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}

PulseServer::PulseServer()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(m_dir / "run");
    std::filesystem::create_directories(m_dir / "home");
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto const eq = entry.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string key(entry.substr(0, eq));
        if (key == "XDG_RUNTIME_DIR" || key == "HOME" || key.starts_with("PULSE_"))
            continue;
        m_env[key] = std::string(entry.substr(eq + 1));
    }
    m_env["XDG_RUNTIME_DIR"] = (m_dir / "run").string();
    m_env["HOME"] = (m_dir / "home").string();
    m_env["PULSE_SERVER"] = server();
    // No session bus: a daemon that reaches one takes the name org.PulseAudio1 there, and a
    // second private daemon on the same bus (another test under ctest -j) would find it taken
    // and end. Clients find this one through PULSE_SERVER.
    m_env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (m_dir / "no-session-bus").string();

    std::stringstream path(m_env["PATH"]);
    for (std::string dir; std::getline(path, dir, ':');) {
        if (access((dir + "/pactl").c_str(), X_OK) == 0) {
            m_pactl = dir + "/pactl";
            break;
        }
    }
    if (m_pactl.empty()) {
        m_problem = "pactl is not on PATH (scripts/setup.sh installs it)";
        return;
    }

    auto const fifo = m_dir / "mic.fifo";
    auto const script = m_dir / "default.pa";
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (m_dir / "run" / "native").string() << "\n"
                          << "load-module module-null-sink sink_name=speakers rate=16000 channels=1\n"
                          << "load-module module-pipe-source source_name=mic file=" << fifo.string()
                          << " format=float32le rate=16000 channels=1 source_properties=device.description=Testmikrofon\n"
                          << "set-default-source mic\nset-default-sink speakers\n";
    auto const log = m_dir / "daemon.log";
    std::vector<std::string> args { "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
        "--disallow-exit=false", "--disable-shm=true", "--log-target=stderr", "-F", script.string() };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (auto const& [k, v] : m_env)
        env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int const failed = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        m_pid = -1;
        m_problem = "pulseaudio could not be started: " + std::string(std::strerror(failed)) + " (scripts/setup.sh installs it)";
        return;
    }
    auto const started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < started + kStartBound) {
        if (pactl({ "list", "short", "sources" }) == 0)
            return;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_problem = "the private pulseaudio daemon ended before it answered; its log:\n" + slurp(log);
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    m_problem = "the private pulseaudio daemon did not answer within 60 s; its log:\n" + slurp(log);
}

PulseServer::~PulseServer()
{
    stop_feeding();
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string PulseServer::server() const { return "unix:" + (m_dir / "run" / "native").string(); }

int PulseServer::pactl(std::vector<std::string> args, std::string* out)
{
    auto outcome = run_program(m_pactl, args, m_env);
    if (out)
        *out = outcome.out;
    return outcome.exit_code;
}

void PulseServer::start_feeding(Signal signal)
{
    m_feeding = true;
    m_writer = std::thread([this, signal = std::move(signal)] {
        // A microphone's samples come at their pace however busy the machine is, not in the
        // bursts of a thread woken late. Fed from a thread of the normal class, on two loaded
        // processors korvid twice heard less than was played, and typed that whole: "zeile 14,
        // koeln yz quix" for "zeile 14, gruss aus koeln yz quix", and a text without its "uix".
        RealTimeScope const urgent;
        int const fd = ::open((m_dir / "mic.fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            return;
        std::size_t const frames = kRate / 100;
        std::vector<float> block(frames);
        std::uint64_t n = 0;
        bool pending = false;
        auto next = std::chrono::steady_clock::now();
        while (m_feeding) {
            // A block the full pipe did not take is offered again: the microphone never skips
            // samples, so what the test plays starts where it says and arrives whole.
            if (!pending) {
                for (auto& s : block)
                    s = signal(n++);
            }
            auto const written = ::write(fd, block.data(), block.size() * sizeof(float));
            if (written < 0 && errno != EAGAIN)
                break;
            pending = written <= 0;
            if (written > 0) {
                std::lock_guard lock(m_fed_mutex);
                // A pipe takes whole blocks of this size or nothing.
                m_fed.insert(m_fed.end(), block.begin(), block.begin() + written / sizeof(float));
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
    });
}

void PulseServer::stop_feeding()
{
    m_feeding = false;
    if (m_writer.joinable())
        m_writer.join();
}

std::vector<float> PulseServer::fed() const
{
    std::lock_guard lock(m_fed_mutex);
    return m_fed;
}

std::size_t PulseServer::fed_count() const
{
    std::lock_guard lock(m_fed_mutex);
    return m_fed.size();
}

}
