# A Debian package of korvid and korvid-llm: what cmake --install lays out, under /usr.
#   cmake --build build --target package      (or: cpack --config build/CPackConfig.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvid)
set(CPACK_PACKAGE_VENDOR Korvid)
set(CPACK_PACKAGE_CONTACT "Korvid maintainers <maintainers@users.noreply.c-seed-d723d3e7.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dictation for the X11 desktop: hold a shortcut, speak, and the text is typed")
# The first line of the control file's description is the summary; these lines follow it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Korvid records while a shortcut is held, recognises the speech on this
machine with whisper.cpp models, cleans the text up by rules and, when one
is set up, by a language model (a cloud provider or the local korvid-llm),
and pastes it into the application that has the keyboard focus.

It keeps a history of dictations with their recordings, transcribes audio
and video files, and shows a recording overlay and a tray icon.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")

# The install runs with DESTDIR into the staging folder and the real prefix, so what names the
# prefix at install time (the menu entry's Exec line) names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The libraries the programs and the speech-engine library link, as Debian's packages of them;
# whisper.cpp and llama.cpp are linked in statically.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the programs start or read without linking it: the menu's "open" actions, the tray's
# language names, and a sound server for the microphone.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, iso-codes, pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
# Debian's packages carry stripped programs; the build folder keeps the line tables.
set(CPACK_STRIP_FILES ON)
include(CPack)
