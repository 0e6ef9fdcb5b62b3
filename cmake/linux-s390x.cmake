# s390x (64-bit, big-endian) Linux cross build with Debian's
# g++-s390x-linux-gnu; tests run under qemu-s390x (qemu-user).
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
