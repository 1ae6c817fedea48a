# What `cmake --install` puts into the prefix for users: the programs, the
# client library with its headers and CMake package, the README, CLIENT.md
# (with the paths of the installed tree) and a man page for each program.
#
# The substitute directory server VelaServer.exe, a stand-in for testing and
# the demo, is installed only on request:
#   cmake --install build --component substitute
# Test programs and benchmarks are never installed.
#
# The programs, their man pages and the README are the component "portavo";
# the client library's rules (automation/CMakeLists.txt) name none, so they
# are "Unspecified". The Debian package makes a package of each
# (cmake/PortavoPackageDebian.cmake).
include(GNUInstallDirs)

install(TARGETS portavo portavoctl portavo-reg portavo-sc ignitor
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT portavo)
install(TARGETS vela_server
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT substitute EXCLUDE_FROM_ALL)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT portavo)

# Man pages from each program's --help, when Debian's help2man is there.
find_program(PORTAVO_HELP2MAN help2man)
if(PORTAVO_HELP2MAN)
  set(_man_pages)
  set(_name_portavo "the local automation server of PortavoConfig")
  set(_name_portavoctl "export, import and restore the configuration of a Velastore installation")
  set(_name_portavo-reg "the registry tool of the Portavo system root")
  set(_name_portavo-sc "the service control tool of the Portavo system root")
  set(_name_ignitor "start the Velastore directory server")
  foreach(program portavo portavoctl portavo-reg portavo-sc ignitor)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${PORTAVO_HELP2MAN} --no-info --no-discard-stderr
              --version-string=${PROJECT_VERSION} --source=Portavo
              --manual=Portavo "--name=${_name_${program}}" --output=${page}
              $<TARGET_FILE:${program}>
      DEPENDS ${program}
      COMMENT "Writing the man page of ${program}"
      VERBATIM)
    list(APPEND _man_pages ${page})
  endforeach()
  add_custom_target(portavo_man_pages ALL DEPENDS ${_man_pages})
  install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT portavo)
  set(_man_pages_built 1)
else()
  message(STATUS "help2man not found: no man pages (scripts/install-deps installs it)")
  set(_man_pages_built 0)
endif()

# The test of the installed tree installs this build.
if(TARGET portavo_program_test)
  target_compile_definitions(portavo_program_test PRIVATE
    PORTAVO_MAN_PAGES=${_man_pages_built})
  if(_man_pages_built)
    add_dependencies(portavo_program_test portavo_man_pages)
  endif()
endif()
