// One document through the module's entry points.
//
// The calling order is the one a filter host uses: ReaderCreate with our own
// HostServices; ReaderOpen with a HostStream over the file, which the module
// reads 4096 bytes at a time; ReaderNextChunk into a buffer of one chunk size
// until the module reports progress 100 (the whole parse runs inside the
// first call); ReaderProperties with mode 0 to export the PropertyList into
// the list slot of a host record and with mode 1 to give it back;
// ReaderCharset; ReaderDestroy. The HostServices is a tracking allocator, so
// a block the module fails to give back, or gives back twice, is reported as
// a failure of the module.
#include "session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#endif

#include "hostkit/host_stream.h"
#include "hostkit/tracking_host.h"

namespace hl7dump {

namespace {

std::string Failed(const char* entry, int result) {
    return std::string(entry) + " failed: " + hl7host::ResultName(result);
}

std::string SystemError(const char* what, int number) {
    return std::string(what) + ": " + std::strerror(number);
}

// Closes a file we opened; standard input stays open.
struct FileCloser {
    std::FILE* file = nullptr;
    bool owned = false;
    ~FileCloser() {
        if (owned && file != nullptr) std::fclose(file);
    }
};

// Copies the exported list out of host memory; false when it is malformed.
bool CopyProperties(const PropertyList* list, std::vector<Property>& out, std::string& error) {
    if (list->count < 0 || (list->count > 0 && list->entries == nullptr)) {
        error = "ReaderProperties exported a malformed list (count " +
                std::to_string(list->count) + ")";
        return false;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        const PropertyEntry& entry = list->entries[i];
        if (entry.key == nullptr) {
            error = "ReaderProperties exported entry " + std::to_string(i) + " without a key";
            return false;
        }
        Property property;
        property.key = entry.key;
        property.hasValue = entry.valueFlag == 1 && entry.value != nullptr;
        if (property.hasValue) property.value = entry.value;
        out.push_back(std::move(property));
    }
    return true;
}

}  // namespace

bool ReadDocument(const hl7host::ReaderApi& api, const Input& input, int32_t chunkSize,
                  std::vector<uint8_t>& buffer, DocumentReport& report, std::string& error) {
    report = DocumentReport();
    report.name = input.path;
    report.display = input.display;
    report.chunkSize = chunkSize;
    if (!input.error.empty()) {
        error = input.error;
        return false;
    }

    FileCloser file;
    if (input.isStdin) {
        file.file = stdin;
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    } else {
        errno = 0;
        file.file = std::fopen(input.path.c_str(), "rb");
        if (file.file == nullptr) {
            error = SystemError("cannot open", errno);
            return false;
        }
        file.owned = true;
    }
    // open() takes a directory on POSIX systems; reading it would fail later
    // with a less helpful message (and standard input may be one too).
#if defined(_WIN32)
    struct _stat64 info;
    const bool statted = _fstat64(_fileno(file.file), &info) == 0;
#else
    struct stat info;
    const bool statted = fstat(fileno(file.file), &info) == 0;
#endif
    if (statted && S_ISDIR(info.st_mode)) {
        error = "is a directory, not a file";
        return false;
    }

    hl7host::TrackingHost host;
    hl7host::FileStream stream(file.file);
    int32_t created = 0;
    ReaderContext* context = api.create(nullptr, nullptr, &created, host.Services(), nullptr);
    if (context == nullptr) {
        error = "ReaderCreate returned no context";
        return false;
    }

    // Every path from here on destroys the context, then checks that the
    // module gave every host block back.
    auto finish = [&](bool ok) {
        const int destroyed = api.destroy(context);
        report.bytes = stream.BytesRead();
        if (ok && destroyed != READER_OK) {
            error = Failed("ReaderDestroy", destroyed);
            ok = false;
        }
        if (ok && !host.Errors().empty()) {
            error = "the module misused the host allocator: " + host.Errors().front();
            ok = false;
        }
        if (ok && host.LiveBlocks() != 0) {
            error = "the module left " + std::to_string(host.LiveBlocks()) + " host blocks (" +
                    std::to_string(host.LiveBytes()) + " bytes) allocated";
            ok = false;
        }
        return ok;
    };
    // A read error shows as a short read to the module; say what it was.
    auto readFailed = [&]() {
        const int number = errno;
        error = number != 0 ? SystemError("read error", number) : std::string("read error");
        return finish(false);
    };

    errno = 0;
    const int opened = api.open(context, nullptr, nullptr, stream.Stream());
    if (stream.Failed()) return readFailed();
    if (opened == READER_ERR_NODATA) {
        error = "empty input";
        return finish(false);
    }
    if (opened != READER_OK) {
        error = Failed("ReaderOpen", opened);
        return finish(false);
    }

    // Chunks until the module reports 100. A call that hands over nothing
    // leaves the progress as it was: a document without records.
    buffer.assign(static_cast<size_t>(chunkSize), 0);
    for (;;) {
        uint32_t count = 0;
        int32_t progress = -1;
        errno = 0;
        const int result = api.nextChunk(context, buffer.data(), &count, &progress, chunkSize);
        if (stream.Failed()) return readFailed();
        if (result != READER_OK) {
            error = Failed("ReaderNextChunk", result);
            return finish(false);
        }
        if (progress == -1) break;
        if (count > static_cast<uint32_t>(chunkSize)) {
            error = "ReaderNextChunk handed over " + std::to_string(count) +
                    " bytes, more than the chunk size " + std::to_string(chunkSize);
            return finish(false);
        }
        const size_t index = report.chunks.size();
        report.chunks.push_back({count, progress});
        std::string framing;
        if (!hl7host::DecodeChunk(buffer.data(), count, index, report.records, &framing)) {
            error = "bad token stream: " + framing;
            return finish(false);
        }
        if (progress == 100) break;
    }
    std::string structure;
    if (!hl7host::BuildDocument(report.records, report.document, &structure)) {
        error = "bad element structure: " + structure;
        return finish(false);
    }

    HostPropertiesRecord record;
    std::memset(&record, 0, sizeof record);
    const int exported = api.properties(context, &record, 0);
    report.propertiesResult = exported;
    bool listOk = true;
    if (exported == READER_OK) {
        if (record.list == nullptr) {
            error = "ReaderProperties reported READER_OK but stored no list";
            listOk = false;
        } else {
            listOk = CopyProperties(record.list, report.properties, error);
        }
    } else if (exported != READER_ERR_INVALID) {  // READER_ERR_INVALID: no properties
        error = Failed("ReaderProperties", exported);
        listOk = false;
    }
    // Whatever the export stored goes back, also after a failed export.
    if (record.list != nullptr) {
        const int givenBack = api.properties(context, &record, 1);
        if (listOk && givenBack != READER_OK) {
            error = Failed("ReaderProperties (give back)", givenBack);
            listOk = false;
        }
    }
    if (!listOk) return finish(false);

    int32_t stored = -1;
    report.charset = api.charset(context, &stored);
    return finish(true);
}

}  // namespace hl7dump
