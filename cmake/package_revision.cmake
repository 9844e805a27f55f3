# Included before the tests, which check the package by this revision.
# The package is built for the Debian release it is built on (its Depends
# names that release's libraries), and its revision says which: 1~deb12 on
# Debian 12, 1~deb13 on 13, so that the two are told apart and apt orders a
# release's own package after an older release's. Elsewhere plain 1.
set(package_revision 1)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release os_id REGEX "^ID=")
  file(STRINGS /etc/os-release os_version REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+)\"?$" "\\1" os_version "${os_version}")
  if(os_id STREQUAL "ID=debian" AND os_version MATCHES "^[0-9]+$")
    set(package_revision "1~deb${os_version}")
  endif()
endif()
set(WSSHIM_PACKAGE_REVISION ${package_revision} CACHE STRING "Debian revision of the package, e.g. 1~deb12")
