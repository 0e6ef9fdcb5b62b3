# 32-bit x86 Linux build with the native gcc and gcc-multilib.
# No CMAKE_SYSTEM_NAME: this is not a cross build, so ctest runs the 32-bit
# test binaries directly. GoogleTest's project() enables C, hence the C flags.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The system libgtest is 64-bit; tests build GoogleTest from its sources.
set(HL7READER_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from its source package" FORCE)
