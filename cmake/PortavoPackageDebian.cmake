# The Debian packages of the Linux build:
#
#   cd build && cpack -G DEB
#
# writes two packages from what `cmake --install` installs, under /usr:
#
# - portavo_VERSION-1_amd64.deb, the component "portavo": the programs
#   (stripped, with the dependencies dpkg-shlibdeps finds), their man
#   pages, README.md and CLIENT.md, plus the Debian copyright and changelog
#   and the scheduled exports (portavo-export@.timer);
# - libportavo-client-dev_VERSION-1_amd64.deb, the client library's rules,
#   which name no component ("Unspecified"): libportavo_client.a, its
#   headers and its CMake package.
#
# packaging/debian/debianize.cmake turns the installed trees into Debian
# ones. The substitute server is in neither (its component, "substitute",
# is left out).
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL portavo Unspecified)
set(CPACK_PACKAGE_NAME portavo)
set(CPACK_PACKAGE_VENDOR "Portavo developers")
set(CPACK_PACKAGE_CONTACT "Portavo developers <portavo@example.org>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PORTAVO_PACKAGE_NAME portavo)
set(CPACK_DEBIAN_PORTAVO_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PORTAVO_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PORTAVO_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
# CPack indents each line of a long description by one space itself; its
# first line is the package's synopsis.
set(CPACK_DEBIAN_PORTAVO_DESCRIPTION
    "configuration transfer for the Velastore directory server
Export, import and restore the configuration of a Velastore installation
through one ZIP archive: configuration files, registry branches and
databases. An import checks the archive, writes a backup, stops the
server, applies everything as one transaction and starts the server
again.

This package holds the automation server portavo, the command-line client
portavoctl, the registry and service tools of the system root, the server
launcher ignitor, and daily exports with retention as systemd timers
(portavo-export@NAME.timer).")

set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME libportavo-client-dev)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SOURCE portavo)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS
    "portavo (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION
    "client library of the Portavo automation server
The static library libportavo_client.a, its headers under
/usr/include/portavo and its CMake package: find_package(PortavoClient)
gives the target Portavo::client, with which a program of your own
activates PortavoConfig in the local server portavo and exports, imports
and restores through it. /usr/share/doc/portavo/CLIENT.md tells how.")

set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/debianize.cmake)
set(CPACK_PORTAVO_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_PORTAVO_STRIP ${CMAKE_STRIP})
set(CPACK_PORTAVO_DOCDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR})
include(CPack)
