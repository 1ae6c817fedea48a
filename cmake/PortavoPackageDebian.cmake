# The Debian package of the Linux build:
#
#   cpack -G DEB --config build/CPackConfig.cmake   (or: cd build && cpack)
#
# writes portavo_VERSION-1_amd64.deb: what `cmake --install` installs (the
# programs stripped, their man pages, the client library with its headers
# and CMake package, README.md and CLIENT.md), under /usr, with the
# dependencies dpkg-shlibdeps finds for the programs, plus the Debian
# copyright and changelog and the scheduled exports (portavo-export@.timer),
# which packaging/debian/debianize.cmake adds. The substitute server is not
# in it (its install rule is of the component "substitute", left out).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME portavo)
set(CPACK_PACKAGE_VENDOR "Portavo developers")
set(CPACK_PACKAGE_CONTACT "Portavo developers <portavo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "configuration transfer for the Velastore directory server")
# CPack indents each line of the long description by one space itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Export, import and restore the configuration of a Velastore installation
through one ZIP archive: configuration files, registry branches and
databases. An import checks the archive, writes a backup, stops the
server, applies everything as one transaction and starts the server
again.

This package holds the automation server portavo, the command-line client
portavoctl, the registry and service tools of the system root, the server
launcher ignitor, the client library with its CMake package, and daily
exports with retention as systemd timers (portavo-export@NAME.timer).")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/debianize.cmake)
set(CPACK_PORTAVO_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_PORTAVO_STRIP ${CMAKE_STRIP})
set(CPACK_PORTAVO_DOCDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR})
include(CPack)
