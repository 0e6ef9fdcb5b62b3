# 32-bit x86 Linux build with the native gcc and g++-12-multilib.
# No CMAKE_SYSTEM_NAME: this is not a cross build, so ctest runs the 32-bit
# test binaries directly. GoogleTest's project() enables C, hence the C flags.
# The SSE2 baseline and large-file support come from the project's
# CMakeLists.txt.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
