// The module's version as plain text in its read-only data, so that
// `strings libhl7reader.so | grep hl7reader` tells which build a host has
// loaded (the DLL carries a version resource as well). The string is kept
// by the compiler and the linker though nothing refers to it, and it is not
// exported: the module's one symbol stays hl7GetReaderInterface.
#include "hl7reader/host_abi.h"

namespace hl7 {
namespace {

#if defined(__GNUC__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(retain)
#define HL7_KEEP_UNREFERENCED __attribute__((used, retain))
#endif
#endif
#if !defined(HL7_KEEP_UNREFERENCED) && defined(__GNUC__)
#define HL7_KEEP_UNREFERENCED __attribute__((used))
#endif
#ifndef HL7_KEEP_UNREFERENCED
#define HL7_KEEP_UNREFERENCED
#endif

HL7_KEEP_UNREFERENCED const char kModuleVersion[] = "hl7reader " HL7READER_VERSION;

}  // namespace
}  // namespace hl7
