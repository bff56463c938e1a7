// Runs a program in a network and mount namespace of its own with an empty /tmp/.X11-unix, so
// the Xwayland of a test session finds a free X display number however many X servers the
// machine runs (wlroots tries 0..32 only). Needs root; the program may drop it afterwards.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [arguments...]\n", argv[0]);
        return 2;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "private_x_sockets: unshare: %s\n", std::strerror(errno));
        return 1;
    }
    // Inside a chroot "/" is no mount point and cannot be made private; a mount of ours would
    // then reach every other namespace, so the program runs with the machine's X sockets.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL) {
            std::fprintf(stderr, "private_x_sockets: mount: %s\n", std::strerror(errno));
            return 1;
        }
    } else if (::unshare(CLONE_NEWNET) != 0
        || ::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        // Abstract X sockets belong to the network namespace, so both are private.
        std::fprintf(stderr, "private_x_sockets: %s\n", std::strerror(errno));
        return 1;
    }
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "private_x_sockets: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
