# The common part of the Linux cross builds with Debian's cross compilers
# (g++-<processor>-linux-gnu), included by cmake/linux-aarch64.cmake and
# cmake/linux-s390x.cmake after they set CMAKE_SYSTEM_PROCESSOR: the
# compilers and their sysroot, /usr/<processor>-linux-gnu. The presets add
# the test runner (qemu-user, which finds the target's C and C++ runtime in
# that sysroot).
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
