# The Windows package: CPack's ZIP of the Windows programs and, where NSIS
# and wixl are there, an installer and a Windows Installer package that
# register the automation server for the machine.
#
#   cpack -G ZIP       (in the build folder)  Portavo-<version>-win64.zip
#   cpack -G NSIS                             Portavo-<version>-win64.exe
#   cpack -G External                         Portavo-<version>-win64.msi
#   cpack                                     all (NSIS when makensis was
#                                             found, the MSI when wixl and
#                                             msibuild were)
#
# The tree of both: bin/ with the programs, doc/ with the README. The
# programs carry the compiler's runtime and zlib inside (see
# cmake/mingw-w64-x86_64.cmake), so no DLL goes with them;
# scripts/windows-package-test checks that they import only system DLLs.
#
# The installer (packaging/windows/NSIS.template.in) is a 64-bit program: it
# installs into "Program Files\Portavo", writes the 64-bit registry view,
# runs `portavo.exe /RegServer` after copying the files (a failure removes
# them again and ends the install with an error), and its uninstaller runs
# `portavo.exe /UnregServer` before it deletes them. `/S` runs either
# silently.
#
# The Windows Installer package (packaging/windows/Portavo.wxs.in, made by
# packaging/windows/PortavoMsi.cmake with msitools' wixl from the tree
# CPack stages) installs the same files into the same place for the
# machine, registers the server with `portavo.exe /RegServer` as a deferred
# action and unregisters it before its files go, remembers its folder in
# HKLM\Software\Portavo while it is installed; a newer version replaces
# an older one (one upgrade code for every version), and `msiexec /i` and
# `/x` with `/qn` run silently.

# The programs as cmake/PortavoInstall.cmake installs them on Linux: the
# server, the client, the tools this build has and the launcher; the
# substitute directory server only as the component "substitute", which the
# packages leave out. Each program is taken when this build makes it (the
# Windows build has no portavo-reg, its registry tool is reg.exe).
set(_portavo_package_programs)
foreach(program portavo portavoctl portavo-reg portavo-sc ignitor)
  if(TARGET ${program})
    list(APPEND _portavo_package_programs ${program})
  endif()
endforeach()
install(TARGETS ${_portavo_package_programs} RUNTIME DESTINATION bin)
if(TARGET vela_server)
  install(TARGETS vela_server RUNTIME DESTINATION bin
    COMPONENT substitute EXCLUDE_FROM_ALL)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION doc)

set(CPACK_PACKAGE_NAME Portavo)
set(CPACK_PACKAGE_VENDOR Portavo)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Moves the configuration of a Velastore directory server through a ZIP archive")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Portavo)
# Debug information stays in the build folder.
set(CPACK_STRIP_FILES ON)
# One package of the default install: NSIS would otherwise offer every
# component, the substitute server included.
set(CPACK_MONOLITHIC_INSTALL ON)

set(CPACK_GENERATOR ZIP)
find_program(PORTAVO_MAKENSIS makensis)
if(PORTAVO_MAKENSIS)
  list(APPEND CPACK_GENERATOR NSIS)
  set(CPACK_NSIS_EXECUTABLE ${PORTAVO_MAKENSIS})
  # Our template (packaging/windows/NSIS.template.in) in place of CMake's.
  set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_PACKAGE_NAME "Portavo ${PROJECT_VERSION}")
  set(CPACK_NSIS_DISPLAY_NAME "Portavo ${PROJECT_VERSION}")
  # One Add/Remove Programs entry, whichever version is installed.
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Portavo)
  set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
  # The template registers the automation server when the package has it.
  if(TARGET portavo)
    set(CPACK_PORTAVO_REGISTER_SERVER 1)
  else()
    set(CPACK_PORTAVO_REGISTER_SERVER 0)
  endif()
else()
  message(STATUS "makensis not found: the Windows package is a ZIP only "
                 "(scripts/install-deps installs NSIS)")
endif()

find_program(PORTAVO_WIXL wixl)
find_program(PORTAVO_MSIBUILD msibuild)
if(PORTAVO_WIXL AND PORTAVO_MSIBUILD)
  list(APPEND CPACK_GENERATOR External)
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/PortavoMsi.cmake)
  set(CPACK_PORTAVO_WIXL ${PORTAVO_WIXL})
  set(CPACK_PORTAVO_MSIBUILD ${PORTAVO_MSIBUILD})
  set(CPACK_PORTAVO_MSI_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/windows/Portavo.wxs.in)
  # The same for every version of Portavo, for ever: Windows Installer
  # finds the installed version to replace by it.
  set(CPACK_PORTAVO_MSI_UPGRADE_CODE DA73ED8D-F823-4EFD-B6CE-2AD4E8D1EE23)
else()
  message(STATUS "wixl or msibuild not found: no Windows Installer package "
                 "(scripts/install-deps installs msitools and wixl)")
endif()

# The source package is git's business.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
