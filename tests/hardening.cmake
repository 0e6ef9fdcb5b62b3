# Hardening tests: hostile inputs, allocation-failure sweeps of the host
# allocator and of the ordinary heap, sixteen concurrent contexts, the host
# layout proven at run time, the fuzz regression replay, the module's export
# list, and the end-to-end tests under valgrind (when installed) or wine.
# The stages that run them are in docs/hardening.md.

set(HL7_HARDENING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/hardening)
set(HL7_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)
# The memcheck runs (label valgrind; the valgrind test preset runs them on
# the default preset's tree, the default test preset leaves them out): in a
# plain 64-bit build for this machine, when valgrind is installed.
find_program(HL7_VALGRIND_EXECUTABLE valgrind)
set(HL7_VALGRIND OFF)
if(HL7_VALGRIND_EXECUTABLE AND NOT HL7_SANITIZE AND NOT CMAKE_CROSSCOMPILING
   AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(HL7_VALGRIND ON)
endif()

# hl7_hardening_test(name LABELS ... SOURCES ...): a GoogleTest binary over the
# statically linked module and the shared invariant checker.
function(hl7_hardening_test name)
  cmake_parse_arguments(T "" "FILTER" "SOURCES;LABELS" ${ARGN})
  if(NOT T_FILTER)
    set(T_FILTER "*")
  endif()
  add_executable(${name} ${T_SOURCES} ${HL7_HARDENING_DIR}/documents.cpp ${HL7_FUZZ_DIR}/reader_invariants.cpp)
  target_link_libraries(${name} PRIVATE hl7core_static hostkit GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${HL7_FUZZ_DIR})
  target_compile_options(${name} PRIVATE ${HL7_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    HL7_FIXTURE_DIR="${HL7_FIXTURE_DIR}" HL7_CORPUS_DIR="${HL7_CORPUS_DIR}"
    HL7_FUZZ_REGRESSION_DIR="${HL7_FUZZ_DIR}/regressions")
  hl7_test_headers(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "${T_FILTER}"
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 1200 ${HL7_REPORT_PROPERTIES})
endfunction()

# The layout proof runs as one test of its own (hl7_abi_layout, below).
hl7_hardening_test(hl7_hardening_tests LABELS hardening FILTER "-AbiLayout.*" SOURCES
  ${HL7_HARDENING_DIR}/abi_layout_test.cpp
  ${HL7_HARDENING_DIR}/hostile_input_test.cpp
  ${HL7_HARDENING_DIR}/host_alloc_sweep_test.cpp
  ${HL7_HARDENING_DIR}/concurrency_test.cpp
  ${HL7_HARDENING_DIR}/fuzz_regression_test.cpp)

# Streams of a million lines, of 10 MB fields and of 2 GB lines.
hl7_hardening_test(hl7_long_input_tests LABELS "hardening;long" SOURCES
  ${HL7_HARDENING_DIR}/long_input_test.cpp)

# The DLL exports hl7GetReaderInterface and nothing else, brings its runtime
# along and has its own DllMain (the ELF export list is checked by
# ModuleExportsOnlyTheEntryPoint).
if(WIN32)
  add_test(NAME hl7_dll_exports COMMAND ${CMAKE_COMMAND}
    -DMODULE=$<TARGET_FILE:hl7reader> -DOBJDUMP=${CMAKE_OBJDUMP} -DNM=${CMAKE_NM}
    "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:hl7core>,|>"
    -P ${HL7_HARDENING_DIR}/check_dll_exports.cmake)
  set_tests_properties(hl7_dll_exports PROPERTIES LABELS "hardening;exports")
  # Its version resource (cmake/hl7reader_version.rc.in, compiled by windres)
  # says the project version.
  add_test(NAME hl7_dll_version COMMAND ${CMAKE_COMMAND}
    -DMODULE=$<TARGET_FILE:hl7reader> -DVERSION=${PROJECT_VERSION} -DOBJDUMP=${CMAKE_OBJDUMP}
    -P ${HL7_HARDENING_DIR}/check_dll_version.cmake)
  set_tests_properties(hl7_dll_version PROPERTIES LABELS "hardening;exports")
endif()

# A whole GoogleTest binary in one run that must report at least one passed
# test: a binary that silently does nothing (a 32-bit .exe under a wine
# without wine32) fails here instead of passing.
# EXPECT: a line the output must have (the check saying it was made).
# FIXTURES: further fixtures the test needs; LISTING: the file of the build
# machine's listing of the binary's tests, which must all have run.
function(hl7_whole_binary_test name)
  cmake_parse_arguments(T "" "BINARY;EXPECT;LISTING" "COMMAND;LABELS;FIXTURES" ${ARGN})
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${T_COMMAND}" -DNAME=${T_BINARY}
    "-DEXPECT=${T_EXPECT}" "-DLISTING=${T_LISTING}" -P ${HL7_HARDENING_DIR}/run_gtest_binary.cmake)
  if(HL7_WINE_TESTS)
    list(APPEND T_FIXTURES hl7_wine_server)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 1800 FIXTURES_REQUIRED "${T_FIXTURES}")
endfunction()

# The host layout proven at run time through the module, as a host of this
# target lays it out: it must say so for this target's pointer size.
math(EXPR HL7_POINTER_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
set(HL7_WINE_TESTS OFF)
if(CMAKE_CROSSCOMPILING AND WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(HL7_WINE_TESTS ON)
  # wine runs the tests; its server and services are started once, detached
  # from ctest (a server started by the first wine inside a test would hold
  # ctest's output pipe open and hang it), and stopped after the last test.
  add_test(NAME hl7_wine_server_start COMMAND bash ${HL7_HARDENING_DIR}/wine_server.sh start ${HL7_POINTER_BITS})
  add_test(NAME hl7_wine_server_stop COMMAND bash ${HL7_HARDENING_DIR}/wine_server.sh stop ${HL7_POINTER_BITS})
  set_tests_properties(hl7_wine_server_start PROPERTIES FIXTURES_SETUP hl7_wine_server LABELS wine TIMEOUT 300)
  set_tests_properties(hl7_wine_server_stop PROPERTIES FIXTURES_CLEANUP hl7_wine_server LABELS wine)
  set(HL7_ABI_LAYOUT_LABELS "hardening;wine")
else()
  set(HL7_ABI_LAYOUT_LABELS hardening)
endif()
hl7_whole_binary_test(hl7_abi_layout LABELS ${HL7_ABI_LAYOUT_LABELS} BINARY hl7_hardening_tests
  COMMAND "${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:hl7_hardening_tests>;--gtest_filter=AbiLayout.*"
  EXPECT "${HL7_POINTER_BITS}-bit layout proven through the module")

if(TARGET hl7_e2e_tests)
  if(HL7_WINE_TESTS)
    # End-to-end tests against the real DLL (LoadLibrary) under wine: every
    # test the binary lists runs but those the filter names.
    # The DLL calls msvcrt's malloc through its import table, which the test
    # binary cannot interpose: the tests that make the ordinary heap fail
    # cannot run against the DLL and are left out.
    set(HL7_WINE_E2E_FILTER
      "-ReaderEntry.ParserAllocationFailureLeavesNoParser:ReaderEntry.HeapFailureAtEveryPointIsReportedToFirstChunkAndFirstExport"
      CACHE STRING "GoogleTest filter of the end-to-end run under wine")
    # What ran is compared with the build machine's own listing of the
    # end-to-end tests (the default preset's tree).
    set(HL7_E2E_LISTING ${CMAKE_CURRENT_BINARY_DIR}/e2e-tests-build-machine.txt)
    add_test(NAME hl7_e2e_listing COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
      -DREFERENCE_BUILD=${HL7_REFERENCE_BUILD} -DTARGET=hl7_e2e_tests -DARGS=--gtest_list_tests
      -DOUT=${HL7_E2E_LISTING} -P ${CMAKE_CURRENT_SOURCE_DIR}/cross/build_machine_run.cmake)
    set_tests_properties(hl7_e2e_listing PROPERTIES FIXTURES_SETUP hl7_e2e_listing LABELS wine TIMEOUT 1200)
    hl7_whole_binary_test(hl7_e2e_under_wine LABELS "hardening;wine" BINARY hl7_e2e_tests
      COMMAND "${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:hl7_e2e_tests>;--gtest_filter=${HL7_WINE_E2E_FILTER}"
      LISTING ${HL7_E2E_LISTING} FIXTURES hl7_e2e_listing)
  endif()
  if(HL7_VALGRIND)
    hl7_whole_binary_test(hl7_e2e_valgrind LABELS "hardening;valgrind" BINARY hl7_e2e_tests
      COMMAND "${HL7_VALGRIND_EXECUTABLE};-q;--error-exitcode=99;--soname-synonyms=somalloc=nouserintercepts;--leak-check=full;--show-leak-kinds=definite,indirect;--errors-for-leak-kinds=definite,indirect;--track-origins=yes;$<TARGET_FILE:hl7_e2e_tests>")
    set_tests_properties(hl7_e2e_valgrind PROPERTIES FAIL_REGULAR_EXPRESSION "${HL7_REPORT_REGEX}")
  endif()
endif()

# The ordinary-heap sweep: a host written in C, so that the module brings in
# whatever runtime it needs as it would in a C host, replaces malloc and its
# kin and makes them fail at every point of a session (tests/hardening/
# heap_sweep_host.c says how). Linux only; a sanitizer's own malloc stands in
# its way.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT HL7_SANITIZE)
  add_executable(hl7_heap_sweep_host ${HL7_HARDENING_DIR}/heap_sweep_host.c
    ${CMAKE_CURRENT_SOURCE_DIR}/support/heap_interposer.c)
  set_target_properties(hl7_heap_sweep_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
  target_include_directories(hl7_heap_sweep_host PRIVATE ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(hl7_heap_sweep_host PRIVATE ${HL7_WARNINGS})
  target_link_libraries(hl7_heap_sweep_host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  add_dependencies(hl7_heap_sweep_host hl7reader)

  # A malloc/free host reading one document three times: the module's frees
  # must leave the C heap its memory for the next document (glibc; the host
  # says "skipped" elsewhere).
  add_executable(hl7_heap_reuse_host ${HL7_HARDENING_DIR}/heap_reuse_host.c)
  set_target_properties(hl7_heap_reuse_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
  target_include_directories(hl7_heap_reuse_host PRIVATE ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(hl7_heap_reuse_host PRIVATE ${HL7_WARNINGS})
  target_link_libraries(hl7_heap_reuse_host PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(hl7_heap_reuse_host hl7reader)
  add_test(NAME hl7_heap_reuse COMMAND hl7_heap_reuse_host $<TARGET_FILE:hl7reader>)
  set_tests_properties(hl7_heap_reuse PROPERTIES LABELS hardening TIMEOUT 120 SKIP_RETURN_CODE 77)

  # The hand-written documents of the other hardening tests, as files.
  add_executable(hl7_write_documents ${HL7_HARDENING_DIR}/write_documents.cpp ${HL7_HARDENING_DIR}/documents.cpp)
  target_include_directories(hl7_write_documents PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(hl7_write_documents PRIVATE
    HL7_FIXTURE_DIR="${HL7_FIXTURE_DIR}" HL7_CORPUS_DIR="${HL7_CORPUS_DIR}")
  set(HL7_SWEEP_DOCUMENTS ${CMAKE_CURRENT_BINARY_DIR}/sweep-documents)
  add_test(NAME hl7_sweep_documents COMMAND hl7_write_documents ${HL7_SWEEP_DOCUMENTS})
  set_tests_properties(hl7_sweep_documents PROPERTIES FIXTURES_SETUP hl7_sweep_documents LABELS hardening)

  set(HL7_SWEEP_CORPUS "")
  if(HL7_CORPUS_DIR)
    set(HL7_SWEEP_CORPUS --corpus ${HL7_CORPUS_DIR})
  endif()
  set(HL7_HEAP_SWEEP_COMMAND $<TARGET_FILE:hl7_heap_sweep_host> $<TARGET_FILE:hl7reader>
    ${PROJECT_SOURCE_DIR}/samples ${HL7_FIXTURE_DIR} ${HL7_SWEEP_DOCUMENTS} ${HL7_SWEEP_CORPUS})
  # The sweep ends with its summary line; without it the sweep did not run.
  set(HL7_HEAP_SWEEP_DONE "heap sweep: [1-9][0-9]* documents x [1-9][0-9]* orders")
  add_test(NAME hl7_heap_sweep_c_host COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${HL7_HEAP_SWEEP_COMMAND}"
    "-DEXPECT=${HL7_HEAP_SWEEP_DONE}" -P ${HL7_HARDENING_DIR}/run_expecting.cmake)
  set_tests_properties(hl7_heap_sweep_c_host PROPERTIES LABELS hardening TIMEOUT 600
    FIXTURES_REQUIRED hl7_sweep_documents)
  if(HL7_VALGRIND)
    # The same sweep under memcheck. nouserintercepts keeps the host's own
    # malloc in place; memcheck still sees every block through the C
    # library's functions it calls.
    add_test(NAME hl7_heap_sweep_valgrind COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${HL7_VALGRIND_EXECUTABLE};-q;--error-exitcode=99;--soname-synonyms=somalloc=nouserintercepts;--leak-check=full;--show-leak-kinds=definite,indirect;--errors-for-leak-kinds=definite,indirect;${HL7_HEAP_SWEEP_COMMAND}"
      "-DEXPECT=${HL7_HEAP_SWEEP_DONE}" -P ${HL7_HARDENING_DIR}/run_expecting.cmake)
    set_tests_properties(hl7_heap_sweep_valgrind PROPERTIES LABELS "hardening;valgrind" TIMEOUT 1800
      FIXTURES_REQUIRED hl7_sweep_documents FAIL_REGULAR_EXPRESSION "${HL7_REPORT_REGEX}")
  endif()
endif()
