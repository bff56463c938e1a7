# Writes the freedesktop menu entry with the full path of the installed korvid (run by
# cmake --install; the template, bin and data folders are set before it).
set(exec "${CMAKE_INSTALL_PREFIX}/${KORVID_INSTALL_BINDIR}/korvid")
if(exec MATCHES "[\"`$\\\\%]")
  message(WARNING "The install prefix holds characters a menu entry cannot name plainly: ${exec}")
elseif(exec MATCHES " ")
  set(exec "\"${exec}\"")
endif()
set(KORVID_DESKTOP_EXEC "${exec}")
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KORVID_INSTALL_DATADIR}/applications/korvid.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${KORVID_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
