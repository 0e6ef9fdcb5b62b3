// Loads the reader module the way a filter host does: dlopen (LoadLibrary on
// Windows), hl7GetReaderInterface, then the entry points from their slots.
#pragma once

#include <string>

#include "hl7reader/host_abi.h"

namespace hostkit {

struct ReaderApi {
    ReaderCreateFn create = nullptr;
    ReaderDestroyFn destroy = nullptr;
    ReaderOpenFn open = nullptr;
    ReaderNextChunkFn nextChunk = nullptr;
    ReaderPropertiesFn properties = nullptr;
    ReaderCharsetFn charset = nullptr;
    Hl7GetReaderInterfaceFn getInterface = nullptr;
};

class ModuleLoader {
public:
    ModuleLoader() = default;
    ~ModuleLoader();  // unloads
    ModuleLoader(const ModuleLoader&) = delete;
    ModuleLoader& operator=(const ModuleLoader&) = delete;

    // False with a message in Error() when the module cannot be loaded or
    // does not export hl7GetReaderInterface.
    bool Load(const std::string& path);
    const ReaderApi& Api() const { return api_; }
    const std::string& Error() const { return error_; }

private:
    void* handle_ = nullptr;
    ReaderApi api_;
    std::string error_;
};

// Directory of the running executable (with a trailing separator).
std::string ExecutableDirectory();
// The module built beside the running executable.
std::string DefaultModulePath();

// "READER_OK", "READER_ERR_NOMEM", ...; "result N" for others (in a
// per-thread buffer that the next such call overwrites).
const char* ResultName(int result);
// "CHARSET_ASCII", ...; "CHARSET_UNKNOWN" for unknown codes.
const char* CharsetName(int code);

}  // namespace hostkit
