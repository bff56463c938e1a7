#pragma once

// One windowed instance per user. The first start listens on a Unix stream socket in a folder
// of its own under $XDG_RUNTIME_DIR (mode 0700); a later start connects, hands over its argument
// list and working folder, and ends. The listener takes a connection only from a process of our
// own user (SO_PEERCRED); anything else is closed unread and logged.

#include "utils/result.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace korvid::shell {

inline constexpr char kSingleInstanceLogTarget[] = "korvid_app_lib::shell::single_instance";

struct SecondStart {
    std::vector<std::string> arguments; // the program path first
    std::string working_folder;
};

// The socket's path: "<runtime folder>/korvid/instance.sock". The folder is created with mode
// 0700; an existing one must belong to us and is narrowed to 0700. Without $XDG_RUNTIME_DIR
// the folder is "korvid-<uid>" in the temporary folder ($TMPDIR, else /tmp), which must be ours
// and 0700 already; when it is not, "korvid-<uid>" in the user's cache folder.
Result<std::filesystem::path> instance_socket_path(std::string_view app_id);

class SingleInstance {
public:
    using Callback = std::function<void(SecondStart)>;

    // The running instance's side; `on_second_start` runs on the listener's thread.
    struct Primary {
        std::unique_ptr<SingleInstance> listener;
    };
    // Another instance took the start over; this process should end with code 0.
    struct HandedOver { };
    // Another instance listens but did not take the start over; this process should not run
    // beside it.
    struct HandOverFailed {
        std::string reason;
    };

    // Becomes the listener, or hands `start` to the instance that listens already. A socket
    // file left by an instance that died is replaced.
    static Result<std::variant<Primary, HandedOver, HandOverFailed>> acquire(
        std::filesystem::path const& socket_path, SecondStart const& start, Callback on_second_start);

    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    std::uint64_t refused_count() const { return m_refused.load(); }

private:
    SingleInstance(std::filesystem::path path, int listen_fd, Callback);
    void accept_loop();
    void serve(int connection);

    std::filesystem::path m_path;
    int m_listen_fd;
    Callback m_callback;
    std::atomic<bool> m_stopping { false };
    std::atomic<std::uint64_t> m_refused { 0 };
    std::thread m_thread;
};

// Sends one second start to the listener at `socket_path` and waits for its receipt.
Result<void> send_second_start(std::filesystem::path const& socket_path, SecondStart const&);

}
