// Runs a program in a mount namespace of its own, so that a test's Wayland session gets what a
// desktop login gives it whatever machine the suite runs on:
// - a writable /dev/shm (wlroots allocates its buffers there; inside a chroot whose /dev is a
//   plain bind mount it is a root-only folder of devtmpfs);
// - with --x-sockets, an empty /tmp/.X11-unix and a network namespace of its own, so Xwayland
//   finds a free X display number however many X servers the machine runs (wlroots tries 0..32
//   only; abstract X sockets belong to the network namespace).
// Needs root; the program may drop it afterwards.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int fail(char const* what)
{
    std::fprintf(stderr, "session_namespace: %s: %s\n", what, std::strerror(errno));
    return 1;
}

// Sticky and writable for everyone, as a desktop's /dev/shm is.
bool shm_usable()
{
    struct stat folder {};
    return ::stat("/dev/shm", &folder) == 0 && S_ISDIR(folder.st_mode) && (folder.st_mode & S_IWOTH)
        && (folder.st_mode & S_ISVTX);
}

}

int main(int argc, char** argv)
{
    int first = 1;
    bool const x_sockets = argc > 1 && std::strcmp(argv[1], "--x-sockets") == 0;
    if (x_sockets)
        ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [--x-sockets] <program> [arguments...]\n", argv[0]);
        return 2;
    }
    if (::unshare(CLONE_NEWNS) != 0)
        return fail("unshare");
    // Inside a chroot "/" is no mount point and cannot be made private. A mount of ours under a
    // shared mount would reach every other namespace, the machine's own included, so each mount
    // below is made only where its parent mount could be made private first.
    bool root_private = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!root_private && errno != EINVAL)
        return fail("making / private");

    if (!shm_usable()) {
        if (!root_private && ::mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr,
                "session_namespace: /dev/shm is not writable for the session user, and neither / nor /dev can be "
                "made private to give it one (%s)\n",
                std::strerror(errno));
            return 1;
        }
        if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
            return fail("mounting a tmpfs on /dev/shm");
    }

    // Without a private "/", the program runs with the machine's X sockets. The folder is made
    // as an X server would make it when none has run yet.
    if (x_sockets && root_private && ::mkdir("/tmp/.X11-unix", 01777) == 0)
        ::chmod("/tmp/.X11-unix", 01777);
    if (x_sockets && root_private
        && (::unshare(CLONE_NEWNET) != 0
            || ::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0))
        return fail("private X sockets");

    ::execv(argv[first], argv + first);
    std::fprintf(stderr, "session_namespace: %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
