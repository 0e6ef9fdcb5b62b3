# hl7dump(1): the manual page, made from docs/hl7dump.md with go-md2man
# (Debian package go-md2man) and installed gzipped as
# share/man/man1/hl7dump.1.gz. Without go-md2man the page is skipped with a
# note; the build goes on.
find_program(HL7_GO_MD2MAN go-md2man)
find_program(HL7_GZIP gzip)
set(_hl7_man_source ${PROJECT_SOURCE_DIR}/docs/hl7dump.md)
if(NOT HL7_GO_MD2MAN OR NOT HL7_GZIP)
  message(STATUS "go-md2man or gzip not found: hl7dump's manual page is not built "
                 "(apt-get install go-md2man)")
  return()
endif()

set(HL7_MAN_PAGE ${CMAKE_BINARY_DIR}/man/hl7dump.1.gz)
add_custom_command(OUTPUT ${HL7_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${_hl7_man_source} -DOUTPUT=${HL7_MAN_PAGE}
          -DGO_MD2MAN=${HL7_GO_MD2MAN} -DGZIP=${HL7_GZIP} -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_CURRENT_LIST_DIR}/make_man_page.cmake
  DEPENDS ${_hl7_man_source} ${CMAKE_CURRENT_LIST_DIR}/make_man_page.cmake
  COMMENT "Making the hl7dump(1) manual page"
  VERBATIM)
add_custom_target(hl7dump_manual ALL DEPENDS ${HL7_MAN_PAGE})
install(FILES ${HL7_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
