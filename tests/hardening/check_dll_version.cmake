# Fails unless the DLL has a version resource that says VERSION: the binary
# file and product versions (VS_FIXEDFILEINFO, MAJOR.MINOR.PATCH.0) and the
# FileVersion, ProductVersion and ProductName texts, as Explorer's Details
# page and a host's GetFileVersionInfo read them.
# Run as: cmake -DMODULE=<dll> -DVERSION=<x.y.z> -DOBJDUMP=<objdump> -P check_dll_version.cmake
cmake_policy(VERSION 3.25)
if(NOT EXISTS "${MODULE}")
  message(FATAL_ERROR "no module at ${MODULE}")
endif()
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "VERSION must be x.y.z, got '${VERSION}'")
endif()
set(want_major ${CMAKE_MATCH_1})
set(want_minor ${CMAKE_MATCH_2})
set(want_patch ${CMAKE_MATCH_3})

# The resource directory holds a version resource (type 16, RT_VERSION).
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${MODULE}")
endif()
if(NOT dump MATCHES "The \\.rsrc Resource Directory section:\n[^\n]*\n[^\n]*Entry: ID: 0x0*10,")
  message(FATAL_ERROR "${MODULE} has no version resource (type 16) in its resource directory")
endif()

# A u32 at a hex offset of the file's hex dump, little-endian.
function(read_u32 hex offset out)
  string(SUBSTRING "${hex}" ${offset} 8 le)
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" be "${le}")
  math(EXPR value "0x${be}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# VS_FIXEDFILEINFO: signature FEEF04BD, struct version, then the file
# version (MS, LS) and the product version (MS, LS), each MS = major << 16 |
# minor and LS = patch << 16 | build.
file(READ "${MODULE}" hex HEX)
string(FIND "${hex}" "bd04effe" at)
math(EXPR odd "${at} % 2")
if(at EQUAL -1 OR odd)
  message(FATAL_ERROR "${MODULE} holds no VS_FIXEDFILEINFO")
endif()
math(EXPR want_ms "(${want_major} << 16) | ${want_minor}")
math(EXPR want_ls "${want_patch} << 16")
foreach(what file product)
  if(what STREQUAL file)
    math(EXPR ms_at "${at} + 16")
  else()
    math(EXPR ms_at "${at} + 32")
  endif()
  math(EXPR ls_at "${ms_at} + 8")
  read_u32("${hex}" ${ms_at} ms)
  read_u32("${hex}" ${ls_at} ls)
  if(NOT ms EQUAL want_ms OR NOT ls EQUAL want_ls)
    math(EXPR got_major "${ms} >> 16")
    math(EXPR got_minor "${ms} & 65535")
    math(EXPR got_patch "${ls} >> 16")
    math(EXPR got_build "${ls} & 65535")
    message(FATAL_ERROR "${MODULE}: ${what} version ${got_major}.${got_minor}.${got_patch}.${got_build}, expected ${VERSION}.0")
  endif()
endforeach()

# The texts of the string table: each entry is its UTF-16 key, a NUL, up to
# two bytes of padding to a 4-byte boundary, then its UTF-16 value and a NUL.
function(utf16_hex text out)
  string(HEX "${text}" hex8)
  string(REGEX REPLACE "(..)" "\\100" hex16 "${hex8}")
  set(${out} "${hex16}0000" PARENT_SCOPE)
endfunction()
foreach(pair "FileVersion=${VERSION}" "ProductVersion=${VERSION}" "ProductName=hl7reader"
             "OriginalFilename=hl7reader.dll")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 key)
  list(GET pair 1 value)
  utf16_hex("${key}" key_hex)
  utf16_hex("${value}" value_hex)
  string(FIND "${hex}" "${key_hex}${value_hex}" plain)
  string(FIND "${hex}" "${key_hex}0000${value_hex}" padded)
  if(plain EQUAL -1 AND padded EQUAL -1)
    message(FATAL_ERROR "${MODULE}: the version resource has no ${key} \"${value}\"")
  endif()
endforeach()
message(STATUS "${MODULE}: version resource ok, ${VERSION}.0")
