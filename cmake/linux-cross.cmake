# The common part of the Linux cross builds with Debian's cross compilers
# (g++-<processor>-linux-gnu), included by cmake/linux-aarch64.cmake and
# cmake/linux-s390x.cmake after they set CMAKE_SYSTEM_PROCESSOR. Tests run
# under qemu-user, which finds the target's C and C++ runtime in the cross
# compiler's sysroot, /usr/<processor>-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(HL7_CROSS_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_C_COMPILER ${HL7_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HL7_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${HL7_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${HL7_CROSS_TRIPLE})
# The system libgtest is built for the build machine; tests build GoogleTest
# from its sources.
set(HL7READER_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from its source package" FORCE)

# add_test and gtest_discover_tests run the target's binaries through qemu.
find_program(HL7_QEMU_EXECUTABLE qemu-${CMAKE_SYSTEM_PROCESSOR})
if(HL7_QEMU_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HL7_QEMU_EXECUTABLE} -L /usr/${HL7_CROSS_TRIPLE})
endif()
