# What `cmake --install` puts where, and the Debian package built from it
# with `cpack` (scripts/package does both). Included at the end of the root
# CMakeLists, once the targets exist.
include(GNUInstallDirs)

install(TARGETS wsshim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The stand-in bridge keeps its short name in the build tree (scripts and
# tests run build/bin/devbridge) and is installed under a name that says
# which package it came with.
if(TARGET devbridge)
  install(PROGRAMS $<TARGET_FILE:devbridge> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME wsshim-devbridge)
  # install(PROGRAMS) is never stripped by --strip or CPACK_STRIP_FILES, so
  # do here what CMake does for install(TARGETS).
  if(CMAKE_STRIP)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\"
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/wsshim-devbridge\")
      endif()")
  endif()
endif()

# Manual pages, compressed as Debian ships them; -n leaves out the name and
# time stamp so that the same page always gives the same bytes.
find_program(WSSHIM_GZIP gzip)
set(manpages wsshim.1)
if(TARGET devbridge)
  list(APPEND manpages wsshim-devbridge.1)
endif()
set(manpage_files)
foreach(page IN LISTS manpages)
  set(source ${PROJECT_SOURCE_DIR}/doc/${page})
  if(WSSHIM_GZIP)
    set(built ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${built}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/man/${page}
      COMMAND ${WSSHIM_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${page}
      DEPENDS ${source}
      COMMENT "Compressing manual page ${page}"
      VERBATIM)
    list(APPEND manpage_files ${built})
  else()
    list(APPEND manpage_files ${source})
  endif()
endforeach()
add_custom_target(wsshim_manpages ALL DEPENDS ${manpage_files})
install(FILES ${manpage_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(WSSHIM_PACKAGE_MAINTAINER "wsshim maintainers <wsshim@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wsshim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WSSHIM_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP to WebSocket relay for the tandrel game client")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME wsshim)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WSSHIM_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is read off the binaries by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The summary above becomes the first line of the Description field.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "wsshim lets an unmodified tandrel-cli reach an ACE game server through a
remote tandrel-wsbridge. It binds a local login port and world port, dials
the bridge over one plain WebSocket connection, names the ACE host in a
JSON handshake and carries every datagram as one binary WebSocket message
stamped with its ACE port.

The package also holds wsshim-devbridge, a small stand-in bridge for
trying wsshim out on one machine.")

include(CPack)
