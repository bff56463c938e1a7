/*
 * Lets one process per user hold a Unix socket and makes later starts pass it their arguments and
 * working folder. A start first tries to connect: if a listener answers, one line of JSON goes
 * over and the line "ok" comes back; if nobody listens, the start binds the socket itself and
 * serves later ones from a thread of its own. Both sides compare the peer's user id with their own
 * before any data moves. The socket lies in a folder with mode 0700, and both starts must arrive
 * at the same path to meet.
 */
#include "shell/single_instance.hpp"

#include "platform/system/system.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvid::shell {

namespace fs = std::filesystem;

namespace {

// The size is tested before a read, not after, so a message may exceed this by up to one 4096-byte
// buffer before reading stops.
constexpr std::size_t kMaxMessageBytes = 256 * 1024;
constexpr int kIoTimeoutSeconds = 5;

Result<sockaddr_un> socket_address(fs::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto const text = path.string();
    // The ">=" keeps a byte for the terminating NUL: Linux has 108 bytes here, so 107 is the
    // longest path that fits.
    if (text.size() >= sizeof address.sun_path)
        return Error::format("The socket path {} is too long", text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Applies to both directions. Without it a silent peer would block the starting program, or the
// accept loop, which serves one connection at a time, for as long as it stayed connected.
void set_io_timeout(int fd)
{
    timeval timeout { kIoTimeoutSeconds, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// The kernel recorded these credentials when the peer connected or began to listen, so they do not
// depend on anything the peer says.
std::optional<uid_t> peer_uid(int fd)
{
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

// Reads up to the first line break; none when the peer closes first or sends too much.
std::optional<std::string> read_line(int fd)
{
    std::string text;
    char buffer[4096];
    while (text.size() <= kMaxMessageBytes) {
        auto const got = platform::system::read_some(fd, buffer, sizeof buffer);
        if (!got || *got == 0)
            return std::nullopt;
        text.append(buffer, *got);
        // Bytes after the line break in the same read are dropped; the exchange has one line in
        // each direction.
        if (auto const end = text.find('\n'); end != std::string::npos)
            return text.substr(0, end);
    }
    return std::nullopt;
}

// A peer that went away is an error here, never a SIGPIPE for the whole process.
Result<void> send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return platform::system::last_error();
        }
        // send() may take only part of the bytes, so the loop goes on with the rest.
        bytes.remove_prefix(std::size_t(sent));
    }
    return {};
}

// The connected socket; the errno of a failed connect in `error_number`.
Result<int> connect_to(fs::path const& path, int* error_number = nullptr)
{
    auto const address = TRY(socket_address(path));
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return platform::system::last_error();
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        if (error_number)
            *error_number = errno;
        // The error is picked up before close(), which may overwrite errno.
        auto const error = platform::system::last_error();
        ::close(fd);
        return error;
    }
    return fd;
}

}

namespace {

// What private_folder does with a folder of ours whose mode is not 0700: Narrow changes the mode,
// Exact refuses the folder.
enum class ModeRule { Narrow, Exact };

// A folder for the socket that only we can enter: created with mode 0700, or an existing one
// that is a real folder of ours. Where others can create names (the shared temporary folder), it
// must also be 0700 already: a folder someone else made, or opened up, may hold their socket.
Result<fs::path> private_folder(fs::path const& folder, ModeRule rule)
{
    // An existing folder is no failure yet; the checks below decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::format("Could not create {}: {}", folder.string(), platform::system::error_text(errno));
    struct stat info {};
    // lstat() does not follow a symbolic link, so a link fails the folder test even when it points
    // to a folder of ours.
    if (::lstat(folder.c_str(), &info) != 0)
        return Error::format("Could not read {}: {}", folder.string(), platform::system::error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return Error::format("{} is not a folder of this user", folder.string());
    // Only the nine permission bits count. Mode 0755 is brought to 0700 under Narrow and is an
    // error under Exact.
    if ((info.st_mode & 0777) != 0700) {
        if (rule == ModeRule::Exact)
            return Error::format("{} is open to other users (mode {:o})", folder.string(), info.st_mode & 0777);
        if (::chmod(folder.c_str(), 0700) != 0)
            return Error::format("Could not narrow {} to mode 0700: {}", folder.string(), platform::system::error_text(errno));
    }
    return folder;
}

fs::path temporary_folder()
{
    // A relative value is ignored, since its meaning would change with the working folder and two
    // starts could look in different places.
    if (char const* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/')
        return tmp;
    return "/tmp";
}

// The user's own cache folder, which no one else can create names in.
Result<fs::path> cache_folder()
{
    if (char const* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return fs::path(cache);
    if (char const* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".cache";
    return Error("Neither XDG_CACHE_HOME nor HOME names a folder");
}

}

// Tries the runtime folder, then the temporary folder, then the cache folder. Only a refusal in
// the temporary folder leads on to the next choice; with XDG_RUNTIME_DIR set, a failure there is
// returned to the caller.
Result<fs::path> instance_socket_path(std::string_view app_id)
{
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return TRY(private_folder(fs::path(runtime) / std::string(app_id), ModeRule::Narrow)) / "instance.sock";
    // The user id keeps users who share the temporary folder apart: user 1000 gets a name ending
    // in "-1000".
    std::string const own_name = fmt::format("{}-{}", app_id, ::getuid());
    auto shared = private_folder(temporary_folder() / own_name, ModeRule::Exact);
    if (shared)
        return *shared / "instance.sock";
    // Someone else may have made the folder to keep us from finding our running instance.
    log::warn(kSingleInstanceLogTarget, "Not using the instance folder in the temporary folder: {}",
        shared.error().message());
    auto const cache = TRY(cache_folder());
    std::error_code error;
    fs::create_directories(cache, error);
    if (error)
        return Error::format("Could not create {}: {}", cache.string(), error.message());
    return TRY(private_folder(cache / own_name, ModeRule::Narrow)) / "instance.sock";
}

namespace {

// Takes over `fd` and closes it on every way out, so callers must not use or close it afterwards.
Result<void> hand_over(int fd, fs::path const& socket_path, SecondStart const& start)
{
    set_io_timeout(fd);
    auto close_fd = [fd] { ::close(fd); };
    // The listener must be one of our own processes too: our arguments go to no one else.
    if (auto const uid = peer_uid(fd); !uid || *uid != ::getuid()) {
        close_fd();
        return Error::format("The instance socket {} belongs to another user", socket_path.string());
    }
    Json message { { "args", start.arguments }, { "cwd", start.working_folder } };
    // JSON escapes line breaks inside strings, so the added one is the first the reader meets. The
    // replace handler substitutes invalid UTF-8, which arguments and paths may contain, where
    // dump() would otherwise throw.
    auto const line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (auto written = send_all(fd, line); !written) {
        close_fd();
        return written.error();
    }
    auto const receipt = read_line(fd);
    close_fd();
    // The listener sends "ok" before it runs its callback, so the receipt confirms that the
    // message was understood, not that it was acted on.
    if (!receipt || *receipt != "ok")
        return Error("The running instance did not confirm the hand-over");
    return {};
}

}

// Only delivers: unlike acquire(), it never takes over the socket when nobody listens, but returns
// the connection error.
Result<void> send_second_start(fs::path const& socket_path, SecondStart const& start)
{
    int const fd = TRY(connect_to(socket_path));
    return hand_over(fd, socket_path, start);
}

Result<std::variant<SingleInstance::Primary, SingleInstance::HandedOver, SingleInstance::HandOverFailed>>
SingleInstance::acquire(
    fs::path const& socket_path, SecondStart const& start, Callback on_second_start)
{
    auto const address = TRY(socket_address(socket_path));
    // A round ends in a hand-over, in ownership of the socket or in an error; only losing the race
    // for the socket starts another, and three losses give up.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int connect_errno = 0;
        if (auto connected = connect_to(socket_path, &connect_errno)) {
            // Something is listening, so a failed hand-over is reported without removing the
            // socket file, which would cut a live instance off from later starts.
            if (auto handed = hand_over(*connected, socket_path, start); !handed)
                return HandOverFailed { handed.error().message() };
            // The caller is the second start here and gets no SingleInstance object.
            return HandedOver {};
        } else if (connect_errno != ECONNREFUSED && connect_errno != ENOENT) {
            // Any other failure, such as a denied permission, does not show that the listener is
            // dead, so its socket file stays.
            return Error::format("Could not reach the running instance: {}", connected.error().message());
        }
        // Nobody listens: a socket file of a dead instance, or none at all.
        ::unlink(socket_path.c_str());
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return platform::system::last_error();
        // bind() creates the socket file and fails with EADDRINUSE when the name already exists.
        if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0) {
            ::chmod(socket_path.c_str(), 0600);
            return Primary { std::unique_ptr<SingleInstance>(
                new SingleInstance(socket_path, fd, std::move(on_second_start))) };
        }
        // Saved first, because close() may change errno and the test below depends on it.
        auto const error = errno;
        ::close(fd);
        if (error != EADDRINUSE)
            return Error::format("Could not listen on {}: {}", socket_path.string(), platform::system::error_text(error));
        // Another start won the race to the socket; hand over to it.
    }
    return Error::format("Could not take over or reach {}", socket_path.string());
}

SingleInstance::SingleInstance(fs::path path, int listen_fd, Callback callback)
    : m_path(std::move(path))
    , m_listen_fd(listen_fd)
    , m_callback(std::move(callback))
{
    // Started last, as the new thread uses the descriptor and the callback at once.
    m_thread = utils::spawn_named_thread("single-instance", [this] { accept_loop(); });
}

SingleInstance::~SingleInstance()
{
    // The order matters. The flag is set before shutdown() wakes the blocked accept4(), so the
    // loop ends without a warning. The descriptor is closed after the join, or its number could be
    // reused while the thread still accepts on it. The join also waits for a callback in progress.
    m_stopping = true;
    ::shutdown(m_listen_fd, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listen_fd);
    ::unlink(m_path.c_str());
}

void SingleInstance::accept_loop()
{
    while (!m_stopping) {
        int const connection = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // An interrupted call or a client that gave up before being accepted concerns that one
            // attempt; other errors end the listening for good.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (!m_stopping)
                log::warn(kSingleInstanceLogTarget, "The instance socket stopped listening: {}",
                    platform::system::error_text(errno));
            return;
        }
        serve(connection);
        ::close(connection);
    }
}

// Handles one connection and leaves closing it to accept_loop(). Returning without a reply makes
// the sender's hand-over fail.
void SingleInstance::serve(int connection)
{
    auto const uid = peer_uid(connection);
    if (!uid || *uid != ::getuid()) {
        ++m_refused;
        log::warn(kSingleInstanceLogTarget, "Refused a second start from another user (uid {})",
            uid ? std::to_string(*uid) : std::string("unknown"));
        return;
    }
    set_io_timeout(connection);
    auto const line = read_line(connection);
    if (!line)
        return;
    auto const parsed = json::parse(*line);
    if (!parsed || !parsed->is_object() || !(*parsed)["args"].is_array()) {
        log::warn(kSingleInstanceLogTarget, "Ignored a malformed second start");
        return;
    }
    SecondStart start;
    // Entries that are not strings are skipped; the others keep their order.
    for (auto const& argument : (*parsed)["args"]) {
        if (argument.is_string())
            start.arguments.push_back(argument.get<std::string>());
    }
    // The working folder is optional: if missing or not a string, the field keeps its initial
    // value.
    if (auto const cwd = parsed->find("cwd"); cwd != parsed->end() && cwd->is_string())
        start.working_folder = cwd->get<std::string>();
    (void)send_all(connection, "ok\n");
    // Runs on the listening thread after the receipt is sent, so the second start need not wait
    // for it, but the next connection is not accepted until it returns.
    if (m_callback)
        m_callback(std::move(start));
}

}
