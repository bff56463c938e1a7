/* The windowed application as a library of its own, so that the desktop stack (GTK, WebKitGTK,
 * the tray and the layer shell) is loaded only by a start that opens windows: the headless runs
 * and the speech-engine workers of the same program never map it.
 *
 * `korvid` opens the library through its run path (lib/korvid beside libtranscribe.so once
 * installed, the build folder in a build) and calls the entry below with its own argument list.
 * The library parses the command line again, builds the application and runs its event loop;
 * the process ends inside the call. No C++ type crosses this boundary. */
#ifndef KORVID_DESKTOP_H
#define KORVID_DESKTOP_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORVID_DESKTOP_LIBRARY "libkorvid-desktop.so"
#define KORVID_DESKTOP_ENTRY "korvid_desktop_run"

/* The full argument list of the process (program path first) of a start that is not a headless
 * request; the Vulkan policy has been applied and SIGPIPE ignored. Never returns. */
int korvid_desktop_run(int argc, char** argv);

typedef int (*korvid_desktop_run_fn)(int argc, char** argv);

#ifdef __cplusplus
}
#endif

#endif
