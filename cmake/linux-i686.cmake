# 32-bit x86 Linux build with the native gcc and gcc-multilib.
# No CMAKE_SYSTEM_NAME: this is not a cross build, so ctest runs the 32-bit
# test binaries directly. GoogleTest's project() enables C, hence the C flags.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE2 is the baseline of the 32-bit builds: every x86 CPU of the last twenty
# years has it, and the stop-byte scans and the field cleaning use it. The
# i686 module does not load on a CPU without SSE2 (it would stop at the first
# SSE2 instruction).
set(CMAKE_C_FLAGS_INIT "-m32 -msse2")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# The system libgtest is 64-bit; tests build GoogleTest from its sources.
set(HL7READER_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from its source package" FORCE)
