# Debian package: `cpack -G DEB` in the build directory writes
# varnok_<version>_<arch>.deb with the program and its manual page.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnok)
set(CPACK_PACKAGE_VERSION ${VARNOK_VERSION})
set(CPACK_PACKAGE_VENDOR "varnok developers")
set(CPACK_PACKAGE_CONTACT "varnok developers <varnok@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "readable reports of Mobitex radio captures")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "varnok reads a text capture of Mobitex radio traffic, one 18-byte block\n"
  "per line in hexadecimal, and puts its packets (MPAKs) back together. For\n"
  "every packet it writes the ROSI frame header, the MPAK header with its\n"
  "flags, traffic state, packet type and time stamp, and the body: e-mail\n"
  "(MIME) and iCalendar messages are decoded, other bodies are shown as a\n"
  "hexadecimal and character dump. Packets seen before are shown in a short\n"
  "form, and packets received with a bad CRC are marked. A filter keeps\n"
  "only the packets of one Mobitex Access Number.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package version is the bare number; the "v" belongs to the banner.
set(CPACK_DEBIAN_PACKAGE_VERSION ${VARNOK_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE "")

# Exact library versions come from dpkg-shlibdeps (dpkg-dev) when it is
# there; without it the package still names the libraries it links.
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

include(CPack)
