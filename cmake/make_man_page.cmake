# cmake -DSOURCE=docs/hl7dump.md -DOUTPUT=.../hl7dump.1.gz -DGO_MD2MAN=... -DGZIP=...
#       -DVERSION=x.y.z -P make_man_page.cmake
#
# The manual's first line, "# HL7DUMP(1)", becomes go-md2man's title block
# (name, section, source, manual), which gives the page its .TH line. In the
# roff that comes out, a line that begins with a dot (a "..." line of an
# example) is escaped, or troff would read it as a request. The page is then
# gzipped with -9n, as Debian installs manual pages.
get_filename_component(_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${_dir})
file(READ ${SOURCE} _text)
string(REGEX REPLACE "^# HL7DUMP\\(1\\)\n" "% HL7DUMP 1 \"\" \"hl7reader ${VERSION}\" \"User Commands\"\n" _text "${_text}")
if(NOT _text MATCHES "^% HL7DUMP 1 ")
  message(FATAL_ERROR "${SOURCE} does not begin with \"# HL7DUMP(1)\"")
endif()
set(_md ${_dir}/hl7dump.1.md)
set(_roff ${_dir}/hl7dump.1)
file(WRITE ${_md} "${_text}")
execute_process(COMMAND ${GO_MD2MAN} -in ${_md} -out ${_roff} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "go-md2man failed (${_rc})")
endif()
file(READ ${_roff} _page)
string(REGEX REPLACE "\n\\.\\.\\." "\n\\\\&..." _page "${_page}")
file(WRITE ${_roff} "${_page}")
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${GZIP} -9nf ${_roff} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT EXISTS ${_roff}.gz)
  message(FATAL_ERROR "gzip failed (${_rc})")
endif()
if(NOT ${_roff}.gz STREQUAL ${OUTPUT})
  file(RENAME ${_roff}.gz ${OUTPUT})
endif()
