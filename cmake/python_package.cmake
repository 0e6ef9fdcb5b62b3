# The Python package hl7reader (python/) as install component "python",
# Debian package python3-hl7reader (package.cmake), Architecture: all:
#   HL7READER_INSTALL_PYTHONDIR/hl7reader/   the package, with py.typed
#   bin/hl7reader-convert                    its command (cmake/hl7reader-convert)
#   share/man/man1/hl7reader-convert.1.gz    its manual page
#   share/doc/python3-hl7reader/             copyright, changelog.gz (copyright.cmake),
#                                            README.md, scale-out.md
# Its files are the same for every architecture, so only the builds for the
# build machine make it (package.cmake); it runs the hl7dump of the tools
# component, found on PATH as before (/usr/bin/hl7dump).

# Debian's python3 looks for packages of its own in /usr/lib/python3/dist-packages;
# /usr/local/lib/python3.X/dist-packages is where it looks under /usr/local.
set(HL7READER_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
    "Where the hl7reader Python package goes, relative to the install prefix")
mark_as_advanced(HL7READER_INSTALL_PYTHONDIR)
set(HL7READER_PYTHON_PACKAGE_NAME python3-hl7reader)
set(HL7READER_PYTHON_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${HL7READER_PYTHON_PACKAGE_NAME})

# The oldest Python the package supports, as pyproject.toml says
# (requires-python = ">=3.X"): the package's python3 (>= 3.X).
file(STRINGS ${PROJECT_SOURCE_DIR}/python/pyproject.toml _hl7_requires_python
     REGEX "^requires-python *=")
if(NOT _hl7_requires_python MATCHES "\">= *([0-9]+\\.[0-9]+)\"")
  message(FATAL_ERROR "python/pyproject.toml: no requires-python = \">=X.Y\" line "
                      "(found: ${_hl7_requires_python})")
endif()
set(HL7READER_PYTHON_MINIMUM ${CMAKE_MATCH_1})

# The sources, not what a test run left beside them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/hl7reader/
  DESTINATION ${HL7READER_INSTALL_PYTHONDIR}/hl7reader COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
  PATTERN "__pycache__" EXCLUDE)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/hl7reader-convert
  DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT python)
install(FILES ${PROJECT_SOURCE_DIR}/python/README.md ${PROJECT_SOURCE_DIR}/docs/scale-out.md
  DESTINATION ${HL7READER_PYTHON_DOCDIR} COMPONENT python)

# The .deb's maintainer scripts (package.cmake), with the package's folder
# under /usr, where the .deb installs.
set(HL7READER_DEB_PYTHON_PACKAGE_DIR /usr/${HL7READER_INSTALL_PYTHONDIR}/hl7reader)
set(HL7READER_DEB_PYTHON_SCRIPTS ${CMAKE_BINARY_DIR}/deb_python_scripts/postinst
                                 ${CMAKE_BINARY_DIR}/deb_python_scripts/prerm)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb_python_scripts/postinst
               ${CMAKE_BINARY_DIR}/deb_python_scripts/postinst COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb_python_scripts/prerm.in
               ${CMAKE_BINARY_DIR}/deb_python_scripts/prerm @ONLY)

# hl7reader-convert(1), made from the command's own argument parser
# (make_convert_man_page.py), so that it says what --help says; installed
# gzipped as share/man/man1/hl7reader-convert.1.gz. Without a python3 the
# page is skipped with a note; the build goes on.
find_package(Python3 ${HL7READER_PYTHON_MINIMUM} COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "No python3 >= ${HL7READER_PYTHON_MINIMUM}: hl7reader-convert's manual page is not built")
  return()
endif()
file(GLOB _hl7_python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/hl7reader/*.py)
set(HL7_CONVERT_MAN_PAGE ${CMAKE_BINARY_DIR}/man/hl7reader-convert.1.gz)
add_custom_command(OUTPUT ${HL7_CONVERT_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_convert_man_page.py
          ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} ${HL7_CONVERT_MAN_PAGE}
  DEPENDS ${_hl7_python_sources} ${CMAKE_CURRENT_LIST_DIR}/make_convert_man_page.py
  COMMENT "Making the hl7reader-convert(1) manual page"
  VERBATIM)
add_custom_target(hl7reader_convert_manual ALL DEPENDS ${HL7_CONVERT_MAN_PAGE})
install(FILES ${HL7_CONVERT_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT python)
