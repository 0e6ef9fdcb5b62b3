# Fails unless the module holds the text "hl7reader <VERSION>", as `strings`
# shows it, and no other "hl7reader <n>.<n>.<n>". (An unstripped build has
# it twice: in its read-only data and in its debugging information.)
# Run as: cmake -DMODULE=<file> -DVERSION=<x.y.z> -P check_version_string.cmake
if(NOT EXISTS "${MODULE}")
  message(FATAL_ERROR "no module at ${MODULE}")
endif()
file(STRINGS "${MODULE}" found REGEX "hl7reader [0-9]+\\.[0-9]+\\.[0-9]+")
set(versions)
foreach(text IN LISTS found)
  string(REGEX MATCHALL "hl7reader [0-9]+\\.[0-9]+\\.[0-9]+" matches "${text}")
  list(APPEND versions ${matches})
endforeach()
list(REMOVE_DUPLICATES versions)
if(NOT versions STREQUAL "hl7reader ${VERSION}")
  message(FATAL_ERROR "${MODULE} says [${versions}], expected \"hl7reader ${VERSION}\"")
endif()
message(STATUS "${MODULE}: ${versions}")
