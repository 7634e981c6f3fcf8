# Packages: `cpack -G DEB` in a build directory writes varnok_<version>_<arch>.deb;
# in the Windows cross build (cmake/mingw-w64.cmake) `cpack -G ZIP` writes
# varnok-<version>-win64.zip.
set(CPACK_PACKAGE_NAME varnok)
set(CPACK_PACKAGE_VERSION ${VARNOK_VERSION})
set(CPACK_PACKAGE_VENDOR "varnok developers")
set(CPACK_PACKAGE_CONTACT "varnok developers <varnok@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "readable reports of Mobitex radio captures")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "varnok reads a text capture of Mobitex radio traffic, one 18-byte block\n"
  "per line in hexadecimal, and puts its packets (MPAKs) back together. For\n"
  "every packet it writes the ROSI frame header, the MPAK header with its\n"
  "flags, traffic state, packet type and time stamp, and the body: e-mail\n"
  "(MIME) messages are decoded, an iCalendar message shows its destination\n"
  "and type and then its calendar data as a dump, and other bodies are shown\n"
  "as a hexadecimal and character dump. Packets seen before are shown in a short\n"
  "form, and packets received with a bad CRC are marked. A filter keeps\n"
  "only the packets of one Mobitex Access Number.\n"
  ".\n"
  "varnok is free software under the MIT licence.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The licence and the README sit beside varnok.exe; the example goes to
  # examples/ through the top-level install rules.
  install(FILES LICENSE README.md DESTINATION .)
  # Only varnok.exe is cross-built: the test and benchmark tools are POSIX
  # programs, so installing must not build everything.
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

# The unit template that follows a capture and publishes it to a broker,
# where systemd looks for the system's units, and an example of its
# settings.
if(VARNOK_HAVE_MOSQUITTO)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_get_variable(VARNOK_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
  endif()
  if(NOT VARNOK_SYSTEMD_UNIT_DIR)
    set(VARNOK_SYSTEMD_UNIT_DIR /lib/systemd/system)
  endif()
  install(FILES packaging/varnok@.service DESTINATION ${VARNOK_SYSTEMD_UNIT_DIR})
  install(FILES packaging/varnok.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# Debian policy: the licence lives in doc/varnok/copyright (machine-readable
# format, with the whole MIT text) and the history in doc/varnok/changelog.gz;
# a separate LICENSE there would only repeat the copyright file.
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
find_program(GZIP_EXECUTABLE gzip)
if(GZIP_EXECUTABLE)
  configure_file(packaging/changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog COPYONLY)
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9n -c ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
                  OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
                  RESULT_VARIABLE gzip_rc)
  if(NOT gzip_rc EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the changelog")
  endif()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# A stripped install (the package, `cmake --install --strip`) also drops the
# compiler's .comment and .note sections, as Debian's own strip step does.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/varnok\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()

# lintian's one remaining note, hardening-no-fortify-functions (information
# only), is expected: the build is fortified, but the only call lintian
# counts, fread, fills a buffer whose size the compiler cannot see, so no
# checked variant is linked in.
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package version is the bare number; the "v" belongs to the banner.
set(CPACK_DEBIAN_PACKAGE_VERSION ${VARNOK_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE "")
# Directories owned by the package are 0755 whatever the builder's umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Exact library versions come from dpkg-shlibdeps (dpkg-dev) when it is
# there; without it the package still names the libraries it links.
# libmosquitto is loaded by --mqtt, not linked, so dpkg-shlibdeps cannot
# see it: it is named here (2.0 for the system's certificates option).
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
if(VARNOK_HAVE_MOSQUITTO)
  if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ")
  endif()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS "libmosquitto1 (>= 2.0)")
endif()

include(CPack)
