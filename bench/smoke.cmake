# bench_smoke: run with -DHL7GEN=... -DHL7_BENCH=... -DWORK_DIR=...
#  1. the same seed gives the same bytes, in two separate runs of hl7gen;
#  2. another seed gives other bytes;
#  3. hl7_bench --check reads generated documents (plain CR, and FHS batches
#     with mixed line ends) through the module with no failure.
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}${err}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${HL7GEN} --quiet --seed 42 --size-mb 1 --fhs --eol mixed ${WORK_DIR}/a.hl7)
run(${HL7GEN} --quiet --seed 42 --size-mb 1 --fhs --eol mixed ${WORK_DIR}/b.hl7)
run(${HL7GEN} --quiet --seed 43 --size-mb 1 --fhs --eol mixed ${WORK_DIR}/c.hl7)
run(${HL7GEN} --quiet --seed 42 --size-mb 1 ${WORK_DIR}/plain.hl7)

file(SHA256 ${WORK_DIR}/a.hl7 hash_a)
file(SHA256 ${WORK_DIR}/b.hl7 hash_b)
file(SHA256 ${WORK_DIR}/c.hl7 hash_c)
file(SIZE ${WORK_DIR}/a.hl7 size_a)
if(NOT hash_a STREQUAL hash_b)
  message(FATAL_ERROR "hl7gen is not deterministic: seed 42 gave ${hash_a} and ${hash_b}")
endif()
if(hash_a STREQUAL hash_c)
  message(FATAL_ERROR "hl7gen gave the same bytes for seeds 42 and 43")
endif()
if(size_a LESS 1048576)
  message(FATAL_ERROR "hl7gen --size-mb 1 wrote only ${size_a} bytes")
endif()

run(${HL7_BENCH} --check --input ${WORK_DIR}/a.hl7)
run(${HL7_BENCH} --check --input ${WORK_DIR}/plain.hl7)
