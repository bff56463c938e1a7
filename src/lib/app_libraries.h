/* The two applications as libraries of their own, which `korvid` opens by the kind of start:
 * - the windowed application (libkorvid-desktop.so), so that the desktop stack (GTK, WebKitGTK,
 *   the tray and the layer shell) is loaded only by a start that opens windows;
 * - the headless command-line mode (libkorvid-headless.so), so that the settings, the model
 *   catalog, the text clean-up and their libraries are loaded only by the process that runs a
 *   headless request.
 * The program itself holds only its entry and the speech-engine worker, so the workers it
 * starts map the speech engine and next to nothing else.
 *
 * `korvid` opens a library through its run path (lib/korvid beside libtranscribe.so once
 * installed, the build folder in a build) and calls its entry with its own argument list. The
 * library parses the command line again and runs the start: the windowed one runs its event
 * loop and the process ends inside the call; the headless one returns the request's exit code.
 * No C++ type crosses this boundary. */
#ifndef KORVID_APP_LIBRARIES_H
#define KORVID_APP_LIBRARIES_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORVID_DESKTOP_LIBRARY "libkorvid-desktop.so"
#define KORVID_DESKTOP_ENTRY "korvid_desktop_run"
#define KORVID_HEADLESS_LIBRARY "libkorvid-headless.so"
#define KORVID_HEADLESS_ENTRY "korvid_headless_run"

/* Each takes the full argument list of the process (program path first), after the Vulkan
 * policy has been applied and SIGPIPE ignored: a start that is not a headless request, and a
 * headless request. */
int korvid_desktop_run(int argc, char** argv);
int korvid_headless_run(int argc, char** argv);

typedef int (*korvid_app_run_fn)(int argc, char** argv);

#ifdef __cplusplus
}
#endif

#endif
