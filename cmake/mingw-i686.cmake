# Windows i686 cross build with Debian's mingw-w64 compilers: the compilers
# and where their target libraries lie, nothing else. What the project needs
# of the build (the SSE2 baseline on i686, the self-contained link of the
# DLL, static runtimes for programs) is in its CMakeLists.txt, so a vendor's
# own toolchain file that names only the compilers gives the same DLL; the
# presets add the test runner (wine).
# The -posix thread model is required: the win32 model of GCC 12 has no
# std::mutex or std::thread.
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
