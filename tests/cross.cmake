# The byte-for-byte record of what the module hands a host for a folder of
# documents (tests/cross/stream_dump.cpp). A Linux cross build (ARM64,
# s390x) runs it under its emulator and compares the record with the build
# machine's own (the default preset's tree).
add_executable(hl7_stream_dump ${CMAKE_CURRENT_SOURCE_DIR}/cross/stream_dump.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/reader_harness.cpp)
target_link_libraries(hl7_stream_dump PRIVATE hostkit)
target_include_directories(hl7_stream_dump PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# The harness also reads fixtures by name; the dump never asks it to.
target_compile_definitions(hl7_stream_dump PRIVATE HL7_FIXTURE_DIR="${HL7_FIXTURE_DIR}")
target_compile_options(hl7_stream_dump PRIVATE ${HL7_WARNINGS})
add_dependencies(hl7_stream_dump hl7reader)

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CROSSCOMPILING_EMULATOR)
  # The real corpus when it is there, the fixtures, the samples, the
  # examples and the fuzz regressions (hostile inputs).
  set(HL7_STREAM_FOLDERS ${HL7_FIXTURE_DIR} ${PROJECT_SOURCE_DIR}/samples ${PROJECT_SOURCE_DIR}/examples
      ${PROJECT_SOURCE_DIR}/fuzz/regressions)
  if(IS_DIRECTORY "${HL7_CORPUS_DIR}")
    list(PREPEND HL7_STREAM_FOLDERS ${HL7_CORPUS_DIR})
  endif()
  list(JOIN HL7_STREAM_FOLDERS "|" HL7_STREAM_FOLDER_LIST)
  set(HL7_REFERENCE_STREAMS ${CMAKE_CURRENT_BINARY_DIR}/streams-reference.dump)
  add_test(NAME hl7_streams_reference COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
    -DREFERENCE_BUILD=${HL7_REFERENCE_BUILD} -DTARGET=hl7_stream_dump "-DARGS=${HL7_STREAM_FOLDERS}"
    -DOUT=${HL7_REFERENCE_STREAMS} -P ${CMAKE_CURRENT_SOURCE_DIR}/cross/build_machine_run.cmake)
  set_tests_properties(hl7_streams_reference PROPERTIES FIXTURES_SETUP hl7_streams LABELS cross TIMEOUT 1200)
  add_test(NAME hl7_streams_as_build_machine COMMAND ${CMAKE_COMMAND}
    "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" -DDUMP=$<TARGET_FILE:hl7_stream_dump>
    "-DFOLDERS=${HL7_STREAM_FOLDER_LIST}" -DREFERENCE=${HL7_REFERENCE_STREAMS}
    -DOUT=${CMAKE_CURRENT_BINARY_DIR}/streams-${CMAKE_SYSTEM_PROCESSOR}.dump
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cross/streams.cmake)
  set_tests_properties(hl7_streams_as_build_machine PROPERTIES FIXTURES_REQUIRED hl7_streams LABELS cross TIMEOUT 1200)
endif()
