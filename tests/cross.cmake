# The byte-for-byte record of what the module hands a host for a folder of
# documents (tests/cross/stream_dump.cpp). scripts/ci-hardening.sh runs it
# from the x86-64 build and, under qemu, from the ARM64 and s390x builds, and
# compares the outputs.
add_executable(hl7_stream_dump ${CMAKE_CURRENT_SOURCE_DIR}/cross/stream_dump.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/reader_harness.cpp)
target_link_libraries(hl7_stream_dump PRIVATE hl7hostkit)
target_include_directories(hl7_stream_dump PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# The harness also reads fixtures by name; the dump never asks it to.
target_compile_definitions(hl7_stream_dump PRIVATE HL7_FIXTURE_DIR="${HL7_FIXTURE_DIR}")
target_compile_options(hl7_stream_dump PRIVATE ${HL7_WARNINGS})
add_dependencies(hl7_stream_dump hl7reader)
