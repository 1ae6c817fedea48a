# The Windows build: 64-bit Windows programs made with Debian's mingw-w64
# (its posix thread model, which std::thread needs), run under Wine for the
# tests.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Needs the packages g++-mingw-w64-x86-64-posix, libz-mingw-w64-dev and
# wine64, and Debian's source packages of TinyXML-2, zlib (for minizip) and
# GoogleTest, which the configure step fetches with `apt-get source` (see
# cmake/PortavoWindowsDeps.cmake; scripts/install-deps sets all this up).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PORTAVO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PORTAVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PORTAVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PORTAVO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PORTAVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs carry the compiler's runtime inside, so that Wine (or a
# Windows machine) needs no DLL of mingw-w64 beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine.
find_program(PORTAVO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(PORTAVO_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine
             NO_CMAKE_FIND_ROOT_PATH)
if(PORTAVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PORTAVO_WINE})
endif()
