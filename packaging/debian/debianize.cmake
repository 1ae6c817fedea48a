# Run by cpack after the build's install rules have filled the trees of the
# packages (CPACK_TEMPORARY_INSTALL_DIRECTORY/COMPONENT), before the .deb
# files are made: turns the trees of `cmake --install` into Debian ones.
#
# portavo (the component "portavo"):
# - the documentation in /usr/share/doc/portavo: README.md, CLIENT.md
#   (installed with the client library's rules, moved here), the Debian
#   copyright and changelog.Debian.gz, an example of the exports' settings;
# - the man pages compressed;
# - the scheduled exports: the runner in /usr/libexec/portavo, the systemd
#   units in /lib/systemd/system.
# libportavo-client-dev (the client library's rules, "Unspecified"):
# - the library without its debugging sections;
# - its own copyright and changelog.Debian.gz.
#
# These are the packages' alone: `cmake --install` never installs them, as
# the units name the package's paths.
set(source "${CPACK_PORTAVO_DEBIAN_DIR}")
set(usr "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(main_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/portavo")
set(dev_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/Unspecified")
set(main "${main_root}${usr}")
set(dev "${dev_root}${usr}")
foreach(tree "${main}/bin" "${dev}/lib")
  if(NOT IS_DIRECTORY "${tree}")
    message(FATAL_ERROR "debianize: no ${tree}: the packages' trees are not where they were expected")
  endif()
endforeach()

# Runs a command; a failure ends the packaging.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "debianize: ${ARGN} failed: ${status}")
  endif()
endfunction()

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
             WORLD_EXECUTE)

# Moves the files of the folder `from` into the folder `to` and removes
# `from` (nothing when they are the same).
function(move_files from to)
  if(from STREQUAL to OR NOT IS_DIRECTORY "${from}")
    return()
  endif()
  file(MAKE_DIRECTORY "${to}")
  file(GLOB entries "${from}/*")
  foreach(entry IN LISTS entries)
    get_filename_component(entry_name "${entry}" NAME)
    file(RENAME "${entry}" "${to}/${entry_name}")
  endforeach()
  file(REMOVE_RECURSE "${from}")
endfunction()

# The Debian copyright and changelog of package `name` in the tree `prefix`.
function(add_debian_files prefix name)
  set(doc "${prefix}/share/doc/${name}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY "${source}/copyright" DESTINATION "${doc}" FILE_PERMISSIONS ${readable})
  # gzip -n: no name and time in the header, so that the same changelog
  # gives the same bytes.
  run(sh -c "gzip -9nc '${source}/changelog' > '${doc}/changelog.Debian.gz'")
  file(CHMOD "${doc}/changelog.Debian.gz" PERMISSIONS ${readable})
endfunction()

# portavo. The build's documentation folder is share/doc/Portavo by default.
set(doc "${main}/share/doc/portavo")
move_files("${main_root}${CPACK_PORTAVO_DOCDIR}" "${doc}")
move_files("${dev_root}${CPACK_PORTAVO_DOCDIR}" "${doc}")
if(NOT EXISTS "${doc}/README.md" OR NOT EXISTS "${doc}/CLIENT.md")
  message(FATAL_ERROR "debianize: README.md or CLIENT.md is missing in ${doc}")
endif()
add_debian_files("${main}" portavo)
file(GLOB pages "${main}/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
  run(gzip -9nf "${page}")
endforeach()
file(MAKE_DIRECTORY "${doc}/examples")
file(COPY "${source}/site1.conf" DESTINATION "${doc}/examples" FILE_PERMISSIONS ${readable})
file(COPY "${source}/portavo-export" DESTINATION "${main}/libexec/portavo"
  FILE_PERMISSIONS ${runnable})
file(COPY "${source}/portavo-export@.service" "${source}/portavo-export@.timer"
  DESTINATION "${main_root}/lib/systemd/system" FILE_PERMISSIONS ${readable})

# libportavo-client-dev. The programs are stripped by cpack, the library
# here.
file(GLOB archives "${dev}/lib/*.a")
foreach(archive IN LISTS archives)
  run("${CPACK_PORTAVO_STRIP}" --strip-debug "${archive}")
endforeach()
add_debian_files("${dev}" libportavo-client-dev)
file(REMOVE "${dev}/share/doc/Portavo")
