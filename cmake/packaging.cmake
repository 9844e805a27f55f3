# What `cmake --install` puts where, and the Debian package built from it
# with `cpack` (scripts/package does both). Included at the end of the root
# CMakeLists, once the targets exist.
include(GNUInstallDirs)

# The TLS variant is a package of its own, so that apt, dpkg -s and the file
# name tell which one is installed; it stands in for the plain one.
if(WSSHIM_TLS)
  set(WSSHIM_PACKAGE_NAME wsshim-tls)
else()
  set(WSSHIM_PACKAGE_NAME wsshim)
endif()
# Debian keeps a package's documents under its own name.
set(package_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${WSSHIM_PACKAGE_NAME})

install(TARGETS wsshim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The stand-in bridge keeps its short name in the build tree (scripts and
# tests run build/bin/devbridge) and is installed under a name that says
# which package it came with.
set(installed_programs wsshim)
if(TARGET devbridge)
  install(PROGRAMS $<TARGET_FILE:devbridge> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME wsshim-devbridge)
  list(APPEND installed_programs wsshim-devbridge)
endif()
# install(PROGRAMS) is never stripped by --strip or CPACK_STRIP_FILES, and
# install(TARGETS) keeps the .comment section (compiler versions), which
# Debian's own packages leave out: with stripping asked for, strip both the
# way dh_strip does.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program ${installed_programs})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()")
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

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${package_docdir})

set(WSSHIM_PACKAGE_MAINTAINER "wsshim maintainers <wsshim@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(WSSHIM_PACKAGE_VERSION ${PROJECT_VERSION}-${WSSHIM_PACKAGE_REVISION})

# The licence as Debian wants it: doc/wsshim/copyright in the machine-readable
# format, made from LICENSE (the holder from its copyright line, the terms
# from what follows, each line indented and each empty line written " .").
set(licence_file ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${licence_file})
file(READ ${licence_file} licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEAR HOLDER'")
endif()
set(licence_holder "${CMAKE_MATCH_1}")
string(FIND "${licence}" "${CMAKE_MATCH_0}" licence_at)
string(LENGTH "${CMAKE_MATCH_0}" licence_length)
math(EXPR licence_at "${licence_at} + ${licence_length}")
string(SUBSTRING "${licence}" ${licence_at} -1 licence_terms)
string(STRIP "${licence_terms}" licence_terms)
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" licence_terms "${licence_terms}")
string(REPLACE "\n" "\n " licence_terms "${licence_terms}")
set(package_docs ${PROJECT_BINARY_DIR}/package-docs)
file(CONFIGURE OUTPUT ${package_docs}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: wsshim

Files: *
Copyright: ${licence_holder}
License: MIT
 ${licence_terms}
" @ONLY)

# The Debian changelog, with the maintainer filled in, compressed the way the
# manual pages are.
set(changelog ${package_docs}/changelog.Debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${changelog} @ONLY)
if(WSSHIM_GZIP)
  set(packed ${package_docs}/packed/changelog.Debian)
  add_custom_command(OUTPUT ${packed}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${changelog} ${packed}
    COMMAND ${WSSHIM_GZIP} -9nf ${packed}
    DEPENDS ${changelog}
    COMMENT "Compressing changelog.Debian"
    VERBATIM)
  set(changelog ${packed}.gz)
endif()
add_custom_target(wsshim_package_docs ALL DEPENDS ${changelog})
install(FILES ${package_docs}/copyright ${changelog} DESTINATION ${package_docdir})
# What lintian need not say of a package made outside the Debian archive;
# each line names the package it is for.
set(overrides_source ${CMAKE_CURRENT_LIST_DIR}/wsshim.lintian-overrides)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${overrides_source})
file(READ ${overrides_source} overrides)
string(REGEX REPLACE "(^|\n)wsshim:" "\\1${WSSHIM_PACKAGE_NAME}:" overrides "${overrides}")
file(CONFIGURE OUTPUT ${package_docs}/lintian-overrides CONTENT "${overrides}" @ONLY)
install(FILES ${package_docs}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${WSSHIM_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${WSSHIM_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WSSHIM_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME ${WSSHIM_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${WSSHIM_PACKAGE_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WSSHIM_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is read off the binaries by dpkg-shlibdeps (package dpkg-dev);
# what is set below comes on top.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(devbridge_paragraph "The package also holds wsshim-devbridge, a small stand-in bridge for
trying wsshim out on one machine.")
# The summary becomes the first line of the Description field.
if(WSSHIM_TLS)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP to WebSocket relay for the tandrel game client (ws:// and wss://)")
  # Publicly signed bridges are verified against the system's trust store,
  # which a minimal Debian lacks.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
  # One wsshim at a time: this one takes the plain package's place.
  set(CPACK_DEBIAN_PACKAGE_PROVIDES wsshim)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS wsshim)
  set(CPACK_DEBIAN_PACKAGE_REPLACES wsshim)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "wsshim lets an unmodified tandrel-cli reach an ACE game server through a
remote tandrel-wsbridge. It binds a local login port and world port, dials
the bridge over one WebSocket connection, plain (ws://) or over TLS
(wss://, the certificate verified against the system's trust store),
names the ACE host in a JSON handshake and carries every datagram as one
binary WebSocket message stamped with its ACE port.

This is the TLS variant of the wsshim package, which it replaces.

${devbridge_paragraph}")
else()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP to WebSocket relay for the tandrel game client")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "wsshim lets an unmodified tandrel-cli reach an ACE game server through a
remote tandrel-wsbridge. It binds a local login port and world port, dials
the bridge over one plain WebSocket connection, names the ACE host in a
JSON handshake and carries every datagram as one binary WebSocket message
stamped with its ACE port.

${devbridge_paragraph}")
endif()

include(CPack)
