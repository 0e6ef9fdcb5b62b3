// ModuleLoader: loads the reader module as the filter host does. The entry
// table is filled with a marker first, so a slot the module leaves alone is
// told apart from one it set; the six entry points come from their slots.
#include "hostkit/module_loader.h"

#include <cstddef>
#include <cstdio>

#if defined(HOSTKIT_LINKED_MODULE)
#  include <unistd.h>
#elif defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <unistd.h>
#endif

namespace hostkit {

namespace {

constexpr size_t kTableSlots = 16;
// Never a valid code address on any supported target.
void* const kSlotMarker = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A50u));

#if defined(HOSTKIT_LINKED_MODULE)
// A platform without run-time loading (WebAssembly): the module's entry
// point is linked into the program, and "loading" any path gives it.
void* OpenLibrary(const std::string&) { return reinterpret_cast<void*>(&hl7GetReaderInterface); }
void CloseLibrary(void*) {}
void* FindSymbol(void* handle, const char*) { return handle; }
std::string LastError() { return "unknown error"; }
#elif defined(_WIN32)
void* OpenLibrary(const std::string& path) { return reinterpret_cast<void*>(LoadLibraryA(path.c_str())); }
void CloseLibrary(void* handle) { FreeLibrary(reinterpret_cast<HMODULE>(handle)); }
void* FindSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
}
std::string LastError() { return "error " + std::to_string(GetLastError()); }
#else
void* OpenLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void CloseLibrary(void* handle) { dlclose(handle); }
void* FindSymbol(void* handle, const char* name) { return dlsym(handle, name); }
std::string LastError() {
    const char* message = dlerror();
    return message != nullptr ? message : "unknown error";
}
#endif

template <typename Fn>
Fn Slot(void* const* table, int slot) {
    return reinterpret_cast<Fn>(table[slot]);
}

}  // namespace

ModuleLoader::~ModuleLoader() {
    if (handle_ != nullptr) CloseLibrary(handle_);
}

bool ModuleLoader::Load(const std::string& path) {
    if (handle_ != nullptr) {
        CloseLibrary(handle_);
        handle_ = nullptr;
    }
    api_ = ReaderApi();
    error_.clear();

    handle_ = OpenLibrary(path);
    if (handle_ == nullptr) {
        error_ = "cannot load " + path + ": " + LastError();
        return false;
    }
    void* symbol = FindSymbol(handle_, HL7_GET_READER_INTERFACE_NAME);
    if (symbol == nullptr) {
        error_ = path + " does not export " HL7_GET_READER_INTERFACE_NAME;
        CloseLibrary(handle_);
        handle_ = nullptr;
        return false;
    }
    auto getInterface = reinterpret_cast<Hl7GetReaderInterfaceFn>(symbol);

    void* table[kTableSlots];
    for (void*& slot : table) slot = kSlotMarker;
    getInterface(table);

    const int required[] = {HL7_SLOT_CREATE, HL7_SLOT_DESTROY, HL7_SLOT_OPEN,
                            HL7_SLOT_NEXT_CHUNK, HL7_SLOT_PROPERTIES, HL7_SLOT_CHARSET};
    for (int slot : required) {
        if (table[slot] == nullptr || table[slot] == kSlotMarker) {
            error_ = path + ": entry table slot " + std::to_string(slot) + " not filled";
            CloseLibrary(handle_);
            handle_ = nullptr;
            return false;
        }
    }
    api_.getInterface = getInterface;
    api_.create = Slot<ReaderCreateFn>(table, HL7_SLOT_CREATE);
    api_.destroy = Slot<ReaderDestroyFn>(table, HL7_SLOT_DESTROY);
    api_.open = Slot<ReaderOpenFn>(table, HL7_SLOT_OPEN);
    api_.nextChunk = Slot<ReaderNextChunkFn>(table, HL7_SLOT_NEXT_CHUNK);
    api_.properties = Slot<ReaderPropertiesFn>(table, HL7_SLOT_PROPERTIES);
    api_.charset = Slot<ReaderCharsetFn>(table, HL7_SLOT_CHARSET);
    return true;
}

std::string ExecutableDirectory() {
    std::string path;
#if defined(_WIN32)
    char buffer[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (n > 0 && n < MAX_PATH) path.assign(buffer, n);
    const size_t cut = path.find_last_of("\\/");
#else
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0 && static_cast<size_t>(n) < sizeof buffer) path.assign(buffer, static_cast<size_t>(n));
    const size_t cut = path.find_last_of('/');
#endif
    // Unknown: an empty prefix, so the module is looked for relative to the
    // working directory.
    if (cut == std::string::npos) return std::string();
    return path.substr(0, cut + 1);
}

// Set by the build from the install layout; plain lib/ otherwise.
#ifndef HL7_MODULE_DIR_FROM_BINDIR
#define HL7_MODULE_DIR_FROM_BINDIR "../lib"
#endif

std::string DefaultModulePath() {
#if defined(_WIN32)
    // Installed and built alike, the DLL sits beside the programs in bin/.
    return ExecutableDirectory() + "hl7reader.dll";
#else
    // In the build tree the module is beside the program; installed, the
    // program is in bin/ and the module in the library folder
    // (HL7_MODULE_DIR_FROM_BINDIR, e.g. ../lib/x86_64-linux-gnu).
    const std::string beside = ExecutableDirectory() + "libhl7reader.so";
    const std::string installed = ExecutableDirectory() + HL7_MODULE_DIR_FROM_BINDIR "/libhl7reader.so";
    if (access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0) return installed;
    return beside;
#endif
}

const char* ResultName(int result) {
    switch (result) {
        case READER_OK: return "READER_OK";
        case READER_ERR_NOMEM: return "READER_ERR_NOMEM";
        case READER_ERR_NODATA: return "READER_ERR_NODATA";
        case READER_ERR_INVALID: return "READER_ERR_INVALID";
        default: break;
    }
    // Unknown codes: one buffer per thread, overwritten by the next call.
    static thread_local char text[32];
    std::snprintf(text, sizeof text, "result %d", result);
    return text;
}

const char* CharsetName(int code) {
    switch (code) {
        case CHARSET_ASCII: return "CHARSET_ASCII";
        case CHARSET_8859_1: return "CHARSET_8859_1";
        case CHARSET_8859_2: return "CHARSET_8859_2";
        case CHARSET_8859_3: return "CHARSET_8859_3";
        case CHARSET_8859_4: return "CHARSET_8859_4";
        case CHARSET_8859_5: return "CHARSET_8859_5";
        case CHARSET_8859_6: return "CHARSET_8859_6";
        case CHARSET_8859_7: return "CHARSET_8859_7";
        case CHARSET_8859_8: return "CHARSET_8859_8";
        case CHARSET_8859_9: return "CHARSET_8859_9";
        case CHARSET_UNICODE: return "CHARSET_UNICODE";
        default: return "CHARSET_UNKNOWN";
    }
}

}  // namespace hostkit
