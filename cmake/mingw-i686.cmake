# Windows i686 cross build with Debian's mingw-w64 compilers.
# The -posix thread model is required: the win32 model of GCC 12 has no
# std::mutex or std::thread. Executables link their runtime statically, as the
# DLL does, so nothing but KERNEL32 and msvcrt has to be found under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# SSE2 is the baseline, as on 32-bit Linux (32-bit Windows since Windows 8
# requires it): the stop-byte scans and the field cleaning use it. GCC
# realigns the stack where SSE2 code needs it, since a 32-bit Windows caller
# guarantees only 4-byte alignment.
set(CMAKE_C_FLAGS_INIT "-msse2")
set(CMAKE_CXX_FLAGS_INIT "-msse2")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(HL7READER_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from its source package" FORCE)

# add_test and gtest_discover_tests run the .exe files through wine.
find_program(WINE_EXECUTABLE wine)
if(WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
endif()
