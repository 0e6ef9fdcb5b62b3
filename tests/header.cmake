# The public header as hosts compile it: the language-mode matrix (syntax
# only, a few seconds; CI runs it again with --require-all once the 32-bit
# headers are installed), and the example host built with the C library's
# allocation functions defined as macros, run against the module.
if(CMAKE_CROSSCOMPILING OR WIN32)
  return()
endif()

set(HL7_HEADER_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/header)

# The matrix is the same whatever this build is, so only the plain 64-bit
# build runs it.
find_program(HL7_BASH bash)
if(HL7_BASH AND NOT HL7_SANITIZE AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  add_test(NAME HeaderCompilesForEveryHostCompiler
           COMMAND ${HL7_BASH} ${PROJECT_SOURCE_DIR}/scripts/ci-header.sh)
  set_tests_properties(HeaderCompilesForEveryHostCompiler PROPERTIES LABELS header TIMEOUT 120)
endif()

if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  add_executable(minimal_host_debug_heap ${PROJECT_SOURCE_DIR}/examples/minimal_host.c
                 ${HL7_HEADER_TEST_DIR}/debug_heap.c)
  target_include_directories(minimal_host_debug_heap PRIVATE ${PROJECT_SOURCE_DIR}/include)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/examples/minimal_host.c PROPERTIES
    COMPILE_OPTIONS "-include;${HL7_HEADER_TEST_DIR}/debug_heap.h")
  set_target_properties(minimal_host_debug_heap PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(minimal_host_debug_heap PRIVATE -Wall -Wextra -Wpedantic -Werror)
  target_link_libraries(minimal_host_debug_heap PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(minimal_host_debug_heap hl7reader)
  add_test(NAME MinimalHostBuildsUnderDebugHeapMacros
           COMMAND ${CMAKE_COMMAND} -DHOST=$<TARGET_FILE:minimal_host_debug_heap>
                   -DMODULE=$<TARGET_FILE:hl7reader>
                   -DINPUT=${PROJECT_SOURCE_DIR}/examples/sample.hl7
                   -DEXPECTED=${PROJECT_SOURCE_DIR}/examples/sample.expected
                   -P ${HL7_HEADER_TEST_DIR}/run_host.cmake)
  set_tests_properties(MinimalHostBuildsUnderDebugHeapMacros PROPERTIES LABELS header)
endif()
