# The libraries of the Windows build, from Debian: zlib from the package
# libz-mingw-w64-dev; minizip (in zlib's source), TinyXML-2 and GoogleTest
# compiled here from Debian's source packages, which `apt-get source`
# fetches into the build folder at the first configure (it needs a deb-src
# entry, which scripts/install-deps adds); fmt, CLI11, nlohmann-json and the
# Diff Template Library (dtl) are header-only and taken from their Debian
# packages' headers (dtl through the folder staged for the others).
#
# Defines the targets the rest of the build links: ZLIB::ZLIB,
# PkgConfig::MINIZIP, tinyxml2::tinyxml2, fmt::fmt, nlohmann_json::nlohmann_json,
# CLI11::CLI11, Threads::Threads and, with tests, GTest::gtest, GTest::gtest_main,
# GTest::gmock.

set(PORTAVO_DEBIAN_SOURCES ${PROJECT_BINARY_DIR}/debian-sources CACHE PATH
    "Where Debian's source packages for the Windows build are unpacked")
# zlib is named with its release: the security archive serves no sources.
set(_portavo_source_packages "tinyxml2" "zlib/bookworm" "googletest")

function(_portavo_debian_source package out)
  string(REGEX REPLACE "/.*" "" name ${package})
  file(GLOB found LIST_DIRECTORIES true "${PORTAVO_DEBIAN_SOURCES}/${name}-[0-9]*")
  list(FILTER found EXCLUDE REGEX "\\.(tar\\..*|dsc)$")
  if(NOT found)
    file(MAKE_DIRECTORY ${PORTAVO_DEBIAN_SOURCES})
    message(STATUS "Fetching Debian's source package ${package}")
    execute_process(COMMAND apt-get source -qq ${package}
                    WORKING_DIRECTORY ${PORTAVO_DEBIAN_SOURCES}
                    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
    file(GLOB found LIST_DIRECTORIES true "${PORTAVO_DEBIAN_SOURCES}/${name}-[0-9]*")
    list(FILTER found EXCLUDE REGEX "\\.(tar\\..*|dsc)$")
    if(NOT result EQUAL 0 OR NOT found)
      message(FATAL_ERROR "apt-get source ${package} failed (${error}); "
                          "scripts/install-deps adds the deb-src entry it needs")
    endif()
  endif()
  list(GET found 0 folder)
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

foreach(package IN LISTS _portavo_source_packages)
  string(REGEX REPLACE "/.*" "" name ${package})
  _portavo_debian_source(${package} _portavo_${name}_source)
endforeach()

# Headers of ours to see, each folder on its own (never all of /usr/include,
# whose C library is not Windows').
set(_portavo_staged ${PROJECT_BINARY_DIR}/staged-include)
file(MAKE_DIRECTORY ${_portavo_staged}/minizip)
foreach(header zip.h unzip.h ioapi.h iowin32.h)
  configure_file(${_portavo_zlib_source}/contrib/minizip/${header}
                 ${_portavo_staged}/minizip/${header} COPYONLY)
endforeach()
foreach(folder fmt CLI nlohmann dtl)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: scripts/install-deps installs it")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${_portavo_staged}/${folder} SYMBOLIC)
endforeach()

# The static library: the programs need no zlib1.dll beside them.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# The test programs run under Wine in a prefix of this build folder's own,
# made at the first run, without Wine's debug chatter and without a display.
# The prefix's server (and Wine's services) stay two minutes after the last
# program has ended, so that the test programs, one per test case, do not
# each wait for Wine to start (about 3 s against 0.2 s).
if(PORTAVO_WINE)
  # Without Wine's preloader the address space's randomization now and then
  # takes the page every Windows process needs at a fixed address, and that
  # start fails without a word (Debian ships it apart: wine64-preloader).
  # The loader starts the preloader of its own name beside it.
  if(NOT EXISTS ${PORTAVO_WINE}-preloader)
    message(WARNING "Wine's preloader is missing beside ${PORTAVO_WINE}: about one "
                    "program start in 250 under Wine will fail. Install wine64-preloader.")
  endif()
  set(_portavo_wine_run ${PROJECT_BINARY_DIR}/wine-run)
  file(WRITE ${_portavo_wine_run} "#!/bin/sh
# Runs a Windows program of this build under Wine (made by CMake).
export WINEPREFIX='${PROJECT_BINARY_DIR}/wine-prefix'
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml='
unset DISPLAY
server='${PORTAVO_WINESERVER}'
if ! \"$server\" -k0 2>/dev/null; then
  \"$server\" -p120 </dev/null >/dev/null 2>&1 &
  tries=0
  until \"$server\" -k0 2>/dev/null || [ $tries -ge 100 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  # Wine's own services start with the first program and live as long as
  # the server: started here, they hold no output of a test.
  '${PORTAVO_WINE}' wineboot.exe </dev/null >/dev/null 2>&1
fi
exec '${PORTAVO_WINE}' \"$@\"
")
  file(CHMOD ${_portavo_wine_run} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_portavo_wine_run})
endif()

add_library(portavo_minizip STATIC
  ${_portavo_zlib_source}/contrib/minizip/ioapi.c
  ${_portavo_zlib_source}/contrib/minizip/iowin32.c
  ${_portavo_zlib_source}/contrib/minizip/unzip.c
  ${_portavo_zlib_source}/contrib/minizip/zip.c)
target_include_directories(portavo_minizip SYSTEM PUBLIC ${_portavo_staged}
                           ${_portavo_staged}/minizip)
target_link_libraries(portavo_minizip PUBLIC ZLIB::ZLIB)
add_library(PkgConfig::MINIZIP ALIAS portavo_minizip)

add_library(portavo_tinyxml2 STATIC ${_portavo_tinyxml2_source}/tinyxml2.cpp)
target_include_directories(portavo_tinyxml2 SYSTEM PUBLIC ${_portavo_tinyxml2_source})
add_library(tinyxml2::tinyxml2 ALIAS portavo_tinyxml2)

foreach(name fmt nlohmann_json CLI11)
  add_library(portavo_${name} INTERFACE)
  target_include_directories(portavo_${name} SYSTEM INTERFACE ${_portavo_staged})
endforeach()
target_compile_definitions(portavo_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS portavo_fmt)
add_library(nlohmann_json::nlohmann_json ALIAS portavo_nlohmann_json)
add_library(CLI11::CLI11 ALIAS portavo_CLI11)

if(PORTAVO_BUILD_TESTS)
  set(_gtest ${_portavo_googletest_source}/googletest)
  set(_gmock ${_portavo_googletest_source}/googlemock)
  add_library(portavo_gtest STATIC ${_gtest}/src/gtest-all.cc)
  target_include_directories(portavo_gtest SYSTEM PUBLIC ${_gtest}/include PRIVATE ${_gtest})
  target_link_libraries(portavo_gtest PUBLIC Threads::Threads)
  add_library(portavo_gtest_main STATIC ${_gtest}/src/gtest_main.cc)
  target_link_libraries(portavo_gtest_main PUBLIC portavo_gtest)
  add_library(portavo_gmock STATIC ${_gmock}/src/gmock-all.cc)
  target_include_directories(portavo_gmock SYSTEM PUBLIC ${_gmock}/include PRIVATE ${_gmock})
  target_link_libraries(portavo_gmock PUBLIC portavo_gtest)
  add_library(GTest::gtest ALIAS portavo_gtest)
  add_library(GTest::gtest_main ALIAS portavo_gtest_main)
  add_library(GTest::gmock ALIAS portavo_gmock)
endif()
