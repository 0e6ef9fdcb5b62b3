# The host kit and hl7dump's own pieces (the segment builder, the byte
# blocks) on records and bytes written by hand: no module code.
hl7reader_add_test(hl7_tool_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tools/hostkit_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tools/plain_run_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tools/segment_builder_test.cpp
          ${PROJECT_SOURCE_DIR}/tools/hl7dump/segment.cpp)

# hl7dump tests: a Python driver runs the built hl7dump binary on small
# fixtures and compares with hand-written expected output; JSON output is
# also checked with jq, XML output with xmllint. One ctest test per group.
if(NOT TARGET hl7dump OR CMAKE_CROSSCOMPILING)
  return()
endif()

find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(WARNING "python3 not found: the hl7dump tests are not added")
  return()
endif()

# A stand-in module that fails on request, for the module-failure paths.
add_library(hl7dump_fake_reader MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tools/fake_reader.c)
target_include_directories(hl7dump_fake_reader PRIVATE ${PROJECT_SOURCE_DIR}/include)
set_target_properties(hl7dump_fake_reader PROPERTIES C_VISIBILITY_PRESET hidden)

set(HL7DUMP_TEST_GROUPS
  TextFormat JsonFormat XmlFormat RecordsFormat Charsets Errors ModuleFailures Usage
  ManyFiles StandardInput Compressed ReorderAndSpool Batch RunFiles MemoryLimit Terminal Corpus)
foreach(group IN LISTS HL7DUMP_TEST_GROUPS)
  string(TOLOWER ${group} name)
  add_test(NAME hl7dump_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_hl7dump.py -v ${group})
  set_tests_properties(hl7dump_${name} PROPERTIES
    ENVIRONMENT "HL7DUMP=$<TARGET_FILE:hl7dump>;HL7DUMP_FAKE_MODULE=$<TARGET_FILE:hl7dump_fake_reader>;HL7_CORPUS_DIR=${HL7_CORPUS_DIR};HL7_SOURCE_DIR=${PROJECT_SOURCE_DIR};HL7DUMP_GZIP=$<BOOL:${HL7DUMP_GZIP}>;HL7_SANITIZE=${HL7_SANITIZE}"
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endforeach()

# A 32-bit hl7dump reads a file of more than 4 GiB (sparse, about a second).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_test(NAME hl7dump_large_file
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_large_file.py -v)
  set_tests_properties(hl7dump_large_file PROPERTIES
    ENVIRONMENT "HL7DUMP=$<TARGET_FILE:hl7dump>" SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
