/* The headless command-line mode as a library of its own, so that the speech-engine workers,
 * which are the same program, map only the speech engine and what their protocol needs: the
 * settings, the model catalog, the text clean-up and their libraries are loaded by the one
 * process that runs the headless request, not again by every worker it starts.
 *
 * `korvid` opens the library through its run path, as it opens the desktop library
 * (lib/korvid_desktop.h), and calls the entry below with its own argument list. The library
 * parses the command line again and runs the request. No C++ type crosses this boundary. */
#ifndef KORVID_HEADLESS_LIBRARY_H
#define KORVID_HEADLESS_LIBRARY_H

#ifdef __cplusplus
extern "C" {
#endif

#define KORVID_HEADLESS_LIBRARY "libkorvid-headless.so"
#define KORVID_HEADLESS_ENTRY "korvid_headless_run"

/* The full argument list of the process (program path first) of a headless request; the Vulkan
 * policy has been applied and SIGPIPE ignored. Returns the exit code of the request. */
int korvid_headless_run(int argc, char** argv);

typedef int (*korvid_headless_run_fn)(int argc, char** argv);

#ifdef __cplusplus
}
#endif

#endif
