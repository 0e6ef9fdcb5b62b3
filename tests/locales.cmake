# Double-byte locales for the text-splitting tests (ja_JP.SJIS, zh_CN.GBK).
# They are generated into <build>/locales, the folder the test binaries get as
# LOCPATH, by a fixture test that runs before any test of the unit and e2e
# binaries; a locale that already exists is kept, so only the first run pays
# (about 2 s). C.UTF-8 needs no generation.
if(CMAKE_HOST_WIN32)
  return()
endif()

# Locale files are in the target's byte order.
set(_hl7_locale_order "")
if(CMAKE_CXX_BYTE_ORDER STREQUAL "BIG_ENDIAN")
  set(_hl7_locale_order big-endian)
endif()
add_test(NAME hl7_make_locales
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/make_locales.sh ${CMAKE_BINARY_DIR}/locales ${_hl7_locale_order})
unset(_hl7_locale_order)
set_tests_properties(hl7_make_locales PROPERTIES FIXTURES_SETUP hl7_locales TIMEOUT 120)

# The GoogleTest cases are discovered when ctest runs (PRE_TEST), so their
# names are not known here. Each discovery include file leaves the names in
# <target>_TESTS; this include file, listed after them, makes every one of
# those tests require the locale fixture. set_tests_properties replaces the
# property, so any other fixture these tests need is to be listed here too.
set(_hl7_locales_include ${CMAKE_CURRENT_BINARY_DIR}/hl7_locales_required.cmake)
file(WRITE ${_hl7_locales_include} [=[
foreach(_hl7_list IN ITEMS hl7_unit_tests_TESTS hl7_e2e_tests_TESTS)
  if(DEFINED ${_hl7_list} AND NOT "${${_hl7_list}}" STREQUAL "")
    set_tests_properties(${${_hl7_list}} PROPERTIES FIXTURES_REQUIRED hl7_locales)
  endif()
endforeach()
]=])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_hl7_locales_include})
unset(_hl7_locales_include)
