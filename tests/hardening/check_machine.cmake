# Fails unless every file of FILES (a |-list) is a binary of the machine the
# build targets: EXPECTED names it as this script describes a file, e.g.
# "ELF32 little-endian machine 3" or "PE machine 8664" (the ELF e_machine in
# decimal, the PE machine field in hex).
#   cmake -DFILES=a|b -DEXPECTED="..." -P check_machine.cmake
string(REPLACE "|" ";" files "${FILES}")
if(NOT files OR NOT EXPECTED)
  message(FATAL_ERROR "FILES and EXPECTED must be given")
endif()

# The little- or big-endian 16-bit number at byte OFFSET of HEX (two hex
# digits a byte).
function(hex16 hex offset big out)
  math(EXPR at "${offset} * 2")
  math(EXPR next "${at} + 2")
  string(SUBSTRING "${hex}" ${at} 2 first)
  string(SUBSTRING "${hex}" ${next} 2 second)
  if(big)
    set(${out} "${first}${second}" PARENT_SCOPE)
  else()
    set(${out} "${second}${first}" PARENT_SCOPE)
  endif()
endfunction()

foreach(file IN LISTS files)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file}: no such file")
  endif()
  file(READ "${file}" head LIMIT 64 HEX)
  if(head MATCHES "^7f454c46")
    # ELF: EI_CLASS (1: 32-bit, 2: 64-bit), EI_DATA (1: little, 2: big
    # endian), e_machine at byte 18 in the file's own byte order.
    string(SUBSTRING "${head}" 9 1 class)
    string(SUBSTRING "${head}" 11 1 data)
    set(big OFF)
    set(order little-endian)
    if(data STREQUAL "2")
      set(big ON)
      set(order big-endian)
    endif()
    hex16("${head}" 18 ${big} machine)
    math(EXPR machine "0x${machine}")
    math(EXPR bits "${class} * 32")
    set(found "ELF${bits} ${order} machine ${machine}")
  elseif(head MATCHES "^4d5a")
    # PE: the offset of the "PE\0\0" header at byte 60, the machine field
    # after it.
    hex16("${head}" 60 OFF pe)
    math(EXPR pe "0x${pe}")
    file(READ "${file}" header OFFSET ${pe} LIMIT 6 HEX)
    if(NOT header MATCHES "^50450000")
      message(FATAL_ERROR "${file}: no PE header at byte ${pe}")
    endif()
    hex16("${header}" 4 OFF machine)
    set(found "PE machine ${machine}")
  else()
    message(FATAL_ERROR "${file}: neither an ELF nor a PE file")
  endif()
  if(NOT found STREQUAL EXPECTED)
    message(FATAL_ERROR "${file} is ${found}, not ${EXPECTED}")
  endif()
  message("${file}: ${found}")
endforeach()
