# cmake -DSOURCE=docs/hl7dump.md -DOUTPUT=.../hl7dump.1.gz -DGO_MD2MAN=... -DGZIP=...
#       -DVERSION=x.y.z -P make_man_page.cmake
#
# The manual's first line, "# HL7DUMP(1)", becomes go-md2man's title block
# (name, section, source, manual), which gives the page its .TH line. In the
# roff that comes out, a line that begins with a dot (a "..." line of an
# example) is escaped, or troff would read it as a request. The page is then
# gzipped with -9n, as Debian installs manual pages.
cmake_minimum_required(VERSION 3.25)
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
# Two-column tables: the second column takes the rest of the line and its
# cells become text blocks (T{ ... T}) that tbl fills and wraps, instead of
# one line wider than the page.
set(_out "")
while(TRUE)
  string(FIND "${_page}" "\n.TS\n" _start)
  if(_start EQUAL -1)
    break()
  endif()
  string(FIND "${_page}" "\n.TE\n" _end)
  math(EXPR _end "${_end} + 5")
  string(SUBSTRING "${_page}" 0 ${_start} _before)
  math(EXPR _length "${_end} - ${_start}")
  string(SUBSTRING "${_page}" ${_start} ${_length} _table)
  string(SUBSTRING "${_page}" ${_end} -1 _page)
  string(REGEX REPLACE "\nl l \\.\n" "\nl lx .\n" _table "${_table}")
  string(REGEX REPLACE "\n([^\t\n]*)\t([^\t\n]*)" "\n\\1\tT{\n\\2\nT}" _table "${_table}")
  string(APPEND _out "${_before}${_table}")
endwhile()
string(APPEND _out "${_page}")
file(WRITE ${_roff} "${_out}")
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${GZIP} -9nf ${_roff} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT EXISTS ${_roff}.gz)
  message(FATAL_ERROR "gzip failed (${_rc})")
endif()
if(NOT ${_roff}.gz STREQUAL ${OUTPUT})
  file(RENAME ${_roff}.gz ${OUTPUT})
endif()
