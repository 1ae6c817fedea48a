# Run by cpack after the build's install rules have filled the package's
# tree (CPACK_TEMPORARY_INSTALL_DIRECTORY), before the .deb is made: turns
# the tree of `cmake --install` into a Debian one.
#
# - the documentation in /usr/share/doc/portavo, with the Debian copyright
#   and changelog.Debian.gz beside README.md and CLIENT.md;
# - the man pages compressed;
# - the scheduled exports: the runner in /usr/libexec/portavo, the systemd
#   units in /lib/systemd/system, an example of the settings beside the
#   documentation.
#
# These are the package's alone: `cmake --install` never installs them, as
# the units name the package's paths.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(prefix "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(source "${CPACK_PORTAVO_DEBIAN_DIR}")
set(doc "${prefix}/share/doc/portavo")
if(NOT IS_DIRECTORY "${prefix}/bin")
  message(FATAL_ERROR "debianize: no ${prefix}/bin: the package's tree is not where it was expected")
endif()

# The build's documentation folder (share/doc/Portavo by default).
set(built_doc "${root}${CPACK_PORTAVO_DOCDIR}")
if(NOT built_doc STREQUAL doc)
  if(NOT IS_DIRECTORY "${built_doc}")
    message(FATAL_ERROR "debianize: no ${built_doc}")
  endif()
  file(MAKE_DIRECTORY "${doc}")
  file(GLOB entries "${built_doc}/*")
  foreach(entry IN LISTS entries)
    get_filename_component(entry_name "${entry}" NAME)
    file(RENAME "${entry}" "${doc}/${entry_name}")
  endforeach()
  file(REMOVE_RECURSE "${built_doc}")
endif()

# Runs a command; a failure ends the packaging.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "debianize: ${ARGN} failed: ${status}")
  endif()
endfunction()

file(COPY "${source}/copyright" DESTINATION "${doc}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# gzip -n: no name and time in the header, so that the same changelog gives
# the same bytes.
run(sh -c "gzip -9nc '${source}/changelog' > '${doc}/changelog.Debian.gz'")
file(CHMOD "${doc}/changelog.Debian.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The client library without its debugging sections (the programs are
# stripped by cpack).
file(GLOB archives "${prefix}/lib/*.a")
foreach(archive IN LISTS archives)
  run("${CPACK_PORTAVO_STRIP}" --strip-debug "${archive}")
endforeach()
file(GLOB pages "${prefix}/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
  run(gzip -9nf "${page}")
endforeach()

file(MAKE_DIRECTORY "${doc}/examples")
file(COPY "${source}/site1.conf" DESTINATION "${doc}/examples"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY "${source}/portavo-export" DESTINATION "${prefix}/libexec/portavo"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
file(COPY "${source}/portavo-export@.service" "${source}/portavo-export@.timer"
  DESTINATION "${root}/lib/systemd/system"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
