/*
 * Drives one parse of an HL7 document through a reader's entry points and checks every result,
 * output and host allocation on the way. A Checker owns the order of the calls in one session and
 * copies what it sees into a Session; the first broken rule ends the run with a message.
 * RunDocument gives each session its own allocator and stream, and SameDocument compares two
 * finished sessions. CheckFuzzInput ties these together: it decodes a chunk size and a locale from
 * the input, parses the document twice in different call orders and demands matching results. The
 * process locale is shared state, so it is set before the sessions and restored after the
 * comparison.
 */
#include "reader_invariants.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "hostkit/source_stream.h"

namespace hl7check {

namespace {

// Outputs are preloaded with these values so that a call which leaves an output alone can be told
// from one that stores something. The count value also marks the end of delivery: READER_OK with
// the count still at this value means no chunk was left.
constexpr uint32_t kCountUntouched = 0xC0FFEE11u;
constexpr int32_t kProgressUntouched = -7777;
constexpr int32_t kCharsetUntouched = -5555;
constexpr int32_t kCreatedUntouched = 0x5A5A5A;
constexpr unsigned char kGuardByte = 0xEE;
constexpr size_t kGuardBytes = 64;
constexpr unsigned char kRecordFill = 0xC3;

// Marker arguments the module must store in the context and never use.
char gArgMarkers[5];
// Only the addresses matter. Markers 0, 1 and 4 go to ReaderCreate and 2 and 3 to ReaderOpen, all
// distinct, so swapped arguments show up in the context words.
void* Marker(int i) { return &gArgMarkers[i]; }

// Segment kinds that become top-level elements, and those that record
// properties.
const std::set<std::string>& RenderedSegments() {
    static const std::set<std::string> ids = {"MSH", "PID", "DG1", "NK1", "IN1",
                                              "NTE", "OBX", "ORC", "FT1", "GT1"};
    return ids;
}
const std::set<std::string>& KeyedSegments() {
    // OBX, ORC, FT1 and GT1 are in the rendered set but not here, so a property key naming one of
    // them fails CheckKey although the same segment may be a top-level element.
    static const std::set<std::string> ids = {"MSH", "PID", "NK1", "NTE", "DG1", "IN1"};
    return ids;
}

// The wide parameter takes both the signed result of ReaderCharset and the unsigned codes of token
// records without a change of value, so a negative result cannot pass as a large unsigned code.
bool KnownCharset(int64_t code) {
    return code == CHARSET_UNKNOWN || code == CHARSET_ASCII ||
           (code >= CHARSET_8859_1 && code <= CHARSET_8859_9) || code == CHARSET_UNICODE;
}

// An out-of-memory result is accepted only in sessions that inject failures; elsewhere it has to
// be in the allowed list like any other code.
bool ResultAllowed(int32_t result, bool faults, std::initializer_list<int32_t> allowed) {
    if (faults && result == READER_ERR_NOMEM) return true;
    return std::find(allowed.begin(), allowed.end(), result) != allowed.end();
}

// Plain byte-wise order, bytes compared as unsigned values.
bool ByteLess(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    // On a common prefix the shorter string sorts first: "PID" comes before "PID(2)". Equal
    // strings give false both ways, which lets CheckList reject repeated keys with the same test.
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c < 0 || (c == 0 && a.size() < b.size());
}

// Runs one session and stops at the first broken rule. The API table, allocator, options and
// session are held by reference and must outlive the object. It is meant for a single Run, because
// the depth and the message are not reset.
class Checker {
public:
    Checker(const hostkit::ReaderApi& api, HostStream* stream, hostkit::HostAllocator& host,
            const SessionOptions& options, Session& session)
        : api_(api), stream_(stream), host_(host), options_(options), s_(session) {}

    // The verdict and message come from RunAll alone; the result of the clean-up destroy is
    // ignored. A context is still held here only when RunAll stopped before reaching Destroy,
    // which clears context_.
    bool Run(std::string* failure) {
        const bool ok = RunAll();
        // A session stopped by a broken invariant still gives its context
        // back, so one finding does not turn into a cascade of leaks.
        if (context_ != nullptr) api_.destroy(context_);
        if (!ok && failure != nullptr) *failure = why_.str();
        return ok;
    }

private:
    // Brackets an entry point call with the optional hooks and tells them which phase it belongs
    // to. The result is held in a variable so that leave runs before it is returned, so f has to
    // return a value.
    template <typename F>
    auto Call(EntryCall call, F f) -> decltype(f()) {
        if (options_.enter != nullptr) options_.enter(options_.hookUser, call);
        auto result = f();
        if (options_.leave != nullptr) options_.leave(options_.hookUser, call);
        return result;
    }

    // Returns false so that a check can record its message and leave in one statement.
    bool Fail(const std::string& what) {
        why_ << what;
        return false;
    }

    // Calls the entry points in session order: create, requests before open, open, then chunks and
    // properties in the chosen order, charset, destroy. Each path that returns true has gone
    // through Finish, so the leak check is never skipped on success.
    bool RunAll() {
        if (host_.LiveBlocks() != 0) return Fail("the host has live blocks before ReaderCreate");
        HostServices* services = options_.services != nullptr ? options_.services : host_.Services();
        const bool faults = options_.faults;
        s_.faults = faults;
        // When the export runs first it triggers the parse, which then uses HL7_READ_SIZE whatever
        // size is later passed to ReaderNextChunk. Later checks must therefore use this value and
        // not options_.chunkSize.
        s_.effectiveChunkSize = options_.propertiesFirst ? HL7_READ_SIZE : options_.chunkSize;
        // Gates the strict checks on structure and keys. Injected failures or a chunk size below
        // kLosslessChunkSize can drop records, and those checks would then report losses that are
        // allowed.
        s_.lossless = !faults && s_.effectiveChunkSize >= kLosslessChunkSize;

        int32_t created = kCreatedUntouched;
        ReaderContext* context =
            Call(EntryCall::kCreate, [&] { return api_.create(Marker(0), Marker(1), &created, services, Marker(4)); });
        if (context == nullptr) {
            if (!faults) return Fail("ReaderCreate returned null without an injected failure");
            if (created != kCreatedUntouched) return Fail("ReaderCreate failed but wrote the created flag");
            // A failed create must also have returned whatever it allocated, so the session still
            // ends with the leak check.
            return Finish();
        }
        s_.created = true;
        // Stored before the checks below, so that Run can destroy the context if one of them
        // fails.
        context_ = context;
        if (created != 1) return Fail("ReaderCreate did not store 1 through created");
        if (!host_.IsLive(context)) return Fail("the context is not a live host block");
        if (host_.BlockSize(context) != sizeof(ReaderContext))
            return Fail("the context block is not HL7_READER_CONTEXT_WORDS words");
        if (context->createArg1 != Marker(0) || context->createArg2 != Marker(1) ||
            context->services != services || context->createArg5 != Marker(4))
            return Fail("the context words 1-4 do not hold the ReaderCreate arguments");

        // A fresh context answers before ReaderOpen.
        if (!CheckCharsetCall(context, CHARSET_UNKNOWN, EntryCall::kBeforeOpen)) return false;
        {
            uint32_t count = kCountUntouched;
            int32_t progress = kProgressUntouched;
            unsigned char buffer[16];
            // The buffer is 16 bytes and is passed as such; the call has to be refused before it
            // touches the count or the progress.
            const int32_t r =
                Call(EntryCall::kBeforeOpen, [&] { return api_.nextChunk(context, buffer, &count, &progress, 16); });
            if (r != READER_ERR_INVALID) return Fail("ReaderNextChunk before ReaderOpen did not give READER_ERR_INVALID");
            if (count != kCountUntouched || progress != kProgressUntouched)
                return Fail("ReaderNextChunk before ReaderOpen wrote its outputs");
        }

        s_.openResult = Call(EntryCall::kOpen, [&] { return api_.open(context, Marker(2), Marker(3), stream_); });
        if (!ResultAllowed(s_.openResult, faults, {READER_OK, READER_ERR_NODATA}))
            return Fail("ReaderOpen gave an undocumented result " + std::to_string(s_.openResult));
        // emptyInput has three states: 1 for a stream known to be empty, 0 for one known to hold
        // data, and any other value to skip both checks. An injected out-of-memory result passes
        // either way.
        if (options_.emptyInput == 1 && s_.openResult == READER_OK)
            return Fail("ReaderOpen of an empty stream gave READER_OK");
        if (options_.emptyInput == 0 && s_.openResult == READER_ERR_NODATA)
            return Fail("ReaderOpen of a non-empty stream gave READER_ERR_NODATA");
        if (context->openArg2 != Marker(2) || context->openArg3 != Marker(3) || context->stream != stream_)
            return Fail("the context words 5-7 do not hold the ReaderOpen arguments");
        if (context->defaultCharset != CHARSET_ASCII) return Fail("ReaderOpen did not set the default code 7");
        // A failed ReaderOpen may or may not keep a parser; a successful one must.
        const bool haveParser = context->parser != nullptr;
        // READER_ERR_NODATA counts as an opened reader here: an empty stream must still leave a
        // parser, and the session goes on to the chunk and property calls.
        if (s_.openResult != READER_ERR_NOMEM && !haveParser) return Fail("ReaderOpen succeeded but stored no parser");

        // Reached only after READER_ERR_NOMEM from ReaderOpen, because the check above has
        // rejected the other results without a parser.
        if (!haveParser) {
            // No parser: every request is refused, the default code stands.
            uint32_t count = kCountUntouched;
            int32_t progress = kProgressUntouched;
            unsigned char buffer[16];
            if (Call(EntryCall::kNoParser,
                     [&] { return api_.nextChunk(context, buffer, &count, &progress, 16); }) != READER_ERR_INVALID)
                return Fail("ReaderNextChunk without a parser did not give READER_ERR_INVALID");
            HostPropertiesRecord record;
            std::memset(&record, 0, sizeof record);
            if (Call(EntryCall::kNoParser, [&] { return api_.properties(context, &record, 0); }) != READER_ERR_INVALID)
                return Fail("ReaderProperties without a parser did not give READER_ERR_INVALID");
            if (!CheckCharsetCall(context, CHARSET_ASCII, EntryCall::kNoParser)) return false;
            return Destroy(context);
        }

        // Whichever call comes first makes the module parse. Both orders end with the same calls
        // made, which is what lets SameDocument compare the two sessions.
        if (options_.propertiesFirst) {
            if (!Properties(context)) return false;
            if (!Chunks(context, HL7_READ_SIZE)) return false;
        } else {
            if (!Chunks(context, options_.chunkSize)) return false;
            if (!Properties(context)) return false;
        }
        if (!Records()) return false;
        if (!CheckCharsetCall(context, -1)) return false;
        // Needs the document that Records built, so it must come after it. Without any charset
        // record the code set by ReaderOpen, CHARSET_ASCII, is still in force.
        if (s_.lossless && options_.keepRecords) {
            // The code in force is the one of the last TOKEN_CHARSET record.
            const int64_t last =
                s_.document.charsets.empty() ? int64_t{CHARSET_ASCII} : int64_t{s_.document.charsets.back()};
            if (s_.charset != last)
                return Fail("ReaderCharset gave " + std::to_string(s_.charset) + " but the token stream ends in code " +
                            std::to_string(last));
        }
        return Destroy(context);
    }

    // expected < 0: any known code, matched against the token stream.
    bool CheckCharsetCall(ReaderContext* context, int32_t expected, EntryCall call = EntryCall::kCharset) {
        // The second argument must come back as 0, so it starts at a nonzero value; otherwise a
        // call that never wrote it would pass.
        int32_t out = kCharsetUntouched;
        const int32_t code = Call(call, [&] { return api_.charset(context, &out); });
        if (out != 0) return Fail("ReaderCharset did not store 0 through its second argument");
        if (!KnownCharset(code)) return Fail("ReaderCharset gave an unknown code " + std::to_string(code));
        if (expected >= 0 && code != expected)
            return Fail("ReaderCharset gave " + std::to_string(code) + ", expected " + std::to_string(expected));
        // Only the final query after the parse passes a negative expectation, so the early probes
        // do not overwrite the code that SameDocument compares.
        if (expected < 0) s_.charset = code;
        return true;
    }

    // effectiveSize: the chunk size the parse really used.
    bool Chunks(ReaderContext* context, int32_t effectiveSize) {
        const int32_t passed = options_.chunkSize;
        const size_t room = passed > 0 ? static_cast<size_t>(passed) : 0;
        // The passed size and the size in use can differ, so the buffer fits the larger plus the
        // guard. Passing 777 after a parse at 4096 gives 4096 + 64 = 4160 bytes; a passed size of
        // -1 counts as 0.
        const size_t bufferSize = std::max(room, static_cast<size_t>(std::max(effectiveSize, 0))) + kGuardBytes;
        std::vector<unsigned char> buffer(bufferSize);
        int32_t lastProgress = 0;
        // Out-of-memory results use up calls too. With 10 allocations the limit is 10 / 2 + 2 = 7,
        // so the call with index 8 fails the session.
        for (size_t call = 0;; ++call) {
            // Every chunk costs two host allocations; more chunks than that
            // means delivery never ends.
            if (call > host_.Allocations() / 2 + 2) return Fail("ReaderNextChunk never stops delivering");
            // Refilled before each call, since bytes left over from an earlier, longer chunk would
            // otherwise look like a write past the new count.
            std::fill(buffer.begin(), buffer.end(), kGuardByte);
            uint32_t count = kCountUntouched;
            int32_t progress = kProgressUntouched;
            const int32_t r = Call(call == 0 ? EntryCall::kFirstChunk : EntryCall::kLaterChunk,
                                   [&] { return api_.nextChunk(context, buffer.data(), &count, &progress, passed); });
            s_.chunkResults.push_back(r);
            if (r == READER_ERR_NOMEM) {
                // Lost records or an exhausted heap: reported once, with
                // nothing delivered; the next call delivers as usual.
                if (!options_.faults) return Fail("ReaderNextChunk gave READER_ERR_NOMEM without an injected failure");
                // One result is pushed per call, so index call - 1 is the previous call's result.
                if (call != 0 && s_.chunkResults[call - 1] == READER_ERR_NOMEM)
                    return Fail("READER_ERR_NOMEM from two ReaderNextChunk calls in a row");
                if (count != kCountUntouched || progress != kProgressUntouched)
                    return Fail("ReaderNextChunk gave READER_ERR_NOMEM and delivered");
                continue;
            }
            if (r != READER_OK) return Fail("ReaderNextChunk gave " + std::to_string(r));
            // READER_OK with an untouched count is the only way out of the loop without an error.
            // Such a call must leave the progress and the whole buffer alone as well.
            if (count == kCountUntouched) {
                if (progress != kProgressUntouched) return Fail("no chunk was left but the progress was written");
                if (!std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == kGuardByte; }))
                    return Fail("no chunk was left but the buffer was written");
                break;
            }
            // Tests the size the parse used, so chunks are accepted after an export-first parse
            // even when the size passed here is zero or negative.
            if (effectiveSize <= 0) return Fail("a chunk was delivered for a chunk size <= 0");
            if (count > static_cast<uint32_t>(effectiveSize))
                return Fail("a byte count of " + std::to_string(count) + " exceeds the chunk size " +
                            std::to_string(effectiveSize));
            // Starts at the count and not at the end of the chunk size, so a short chunk that
            // scribbles over its own unused tail is caught too. A count of 100 in a 4160-byte
            // buffer leaves bytes 100 to 4159 to check.
            for (size_t i = count; i < buffer.size(); ++i) {
                if (buffer[i] != kGuardByte)
                    return Fail("chunk " + std::to_string(s_.chunkCount) + " wrote the host buffer at byte " +
                                std::to_string(i) + ", past its byte count " + std::to_string(count));
            }
            if (progress < 1 || progress > 100) return Fail("progress " + std::to_string(progress) + " out of 1..100");
            // Equal values are fine, as several chunks may fall in the same percent; only a drop
            // is an error.
            if (progress < lastProgress) return Fail("progress fell from " + std::to_string(lastProgress) + " to " +
                                                      std::to_string(progress));
            lastProgress = progress;
            s_.progress.push_back(progress);
            std::string error;
            std::vector<hostkit::TokenRecord> fresh;
            // Each chunk has to decode by itself, so a record may not continue in the next chunk.
            // Elements may, which is why depth_ is a member and is not reset here.
            if (!hostkit::DecodeChunk(buffer.data(), count, s_.chunkCount, fresh, &error))
                return Fail("chunk " + std::to_string(s_.chunkCount) + " is malformed: " + error);
            for (const hostkit::TokenRecord& record : fresh) {
                // Text is joined across chunks whether or not records are kept, so that sessions
                // with different chunk boundaries can still be compared byte for byte.
                if (record.kind == TOKEN_TEXT) s_.allText += record.bytes;
                if (record.kind != TOKEN_ELEMENT) continue;
                if (record.flag == HL7_ELEMENT_OPEN) {
                    // The test uses the depth before the increment, so only outermost elements are
                    // counted. With PID opened at depth 0 and a field inside it at depth 1, only
                    // PID adds to the counts.
                    if (depth_++ == 0) ++s_.segmentCounts[record.bytes];
                } else if (--depth_ < 0 && !options_.faults) {
                    return Fail("element \"" + record.bytes + "\" closes more than was opened");
                }
            }
            if (options_.keepRecords) s_.records.insert(s_.records.end(), fresh.begin(), fresh.end());
            if (options_.keepChunks) s_.chunks.emplace_back(reinterpret_cast<const char*>(buffer.data()), count);
            s_.deliveredBytes += count;
            ++s_.chunkCount;
        }
        // A document without chunks is exempt, because no progress was ever reported for it.
        if (s_.chunkCount > 0 && lastProgress != 100) return Fail("the last chunk did not report progress 100");
        if (depth_ != 0 && !options_.faults) return Fail("the token stream ends inside an element");
        // What the host holds now is the context and two blocks (header and
        // data) per chunk; anything else is an export block the free request
        // missed, or a block the module lost track of.
        const size_t expectedLive = 1 + 2 * s_.chunkCount;
        if (host_.LiveBlocks() != expectedLive)
            return Fail(std::to_string(host_.LiveBlocks()) + " live host blocks for " + std::to_string(s_.chunkCount) +
                        " chunks and the context");
        return true;
    }

    // Exports the property list, checks it, then sends the free request twice. The live block
    // count from before the export serves as the baseline, which holds only if the parse has
    // already run; in the export-first order the new chunks raise the count, and Chunks checks it
    // instead.
    bool Properties(ReaderContext* context) {
        const bool faults = options_.faults;
        // A non-null address stands for "not written", so that an export which stores a null list
        // can be told from one that never reached the field.
        PropertyList* const untouchedList = reinterpret_cast<PropertyList*>(&gArgMarkers[0]);
        HostPropertiesRecord record;
        std::memset(&record, kRecordFill, sizeof record);
        record.list = untouchedList;
        const size_t liveBefore = host_.LiveBlocks();
        const uint64_t badBefore = host_.BadFrees();

        s_.exportResult = Call(EntryCall::kExport, [&] { return api_.properties(context, &record, 0); });
        if (!ResultAllowed(s_.exportResult, faults, {READER_OK, READER_ERR_INVALID}))
            return Fail("the property export gave " + std::to_string(s_.exportResult));
        const unsigned char* raw = reinterpret_cast<const unsigned char*>(record.hostReserved);
        for (size_t i = 0; i < sizeof record.hostReserved; ++i) {
            if (raw[i] != kRecordFill) return Fail("the property export wrote the host record outside its list field");
        }
        if (record.list == untouchedList) {
            // Only an exhausted heap may stop the export before it starts.
            if (s_.exportResult != READER_ERR_NOMEM) return Fail("the property export did not store the list field");
            // The marker is no host block. It must be replaced before the record goes into the
            // free request, which would otherwise take it for a list.
            record.list = nullptr;
        }
        if (s_.exportResult == READER_OK) {
            if (!CheckList(record.list)) return false;
        } else if (s_.exportResult == READER_ERR_NOMEM && record.list == nullptr && !options_.propertiesFirst &&
                   host_.LiveBlocks() != liveBefore) {
            // Skipped in the export-first order, where chunks of a partly finished parse may
            // account for the extra blocks.
            return Fail("the property export failed on the list record yet kept blocks");
        }

        // Kept for comparison, because the free request must release the blocks but leave the
        // pointer in the host's record as it was.
        PropertyList* const exported = record.list;
        const int32_t freed = Call(EntryCall::kFreeRequest, [&] { return api_.properties(context, &record, 1); });
        if (freed != READER_OK) return Fail("the free request gave " + std::to_string(freed));
        if (record.list != exported) return Fail("the free request changed the list field");
        if (host_.BadFrees() != badBefore) return Fail("the free request: " + LastError());
        // When the export ran the parse, its chunks stay; Chunks() accounts
        // for them.
        if (!options_.propertiesFirst && host_.LiveBlocks() != liveBefore)
            return Fail("the free request left " + std::to_string(host_.LiveBlocks() - liveBefore) +
                        " block(s) of the export (result " + std::to_string(s_.exportResult) + ")");

        const uint64_t freesBefore = host_.Frees();
        // The record still carries the pointer that was just freed. The module has to recognise
        // that the export is gone: it returns READER_OK, and neither the free count nor the
        // bad-free count may move.
        const int32_t again = Call(EntryCall::kFreeRequest, [&] { return api_.properties(context, &record, 1); });
        if (again != READER_OK) return Fail("the second free request gave " + std::to_string(again));
        if (host_.BadFrees() != badBefore) return Fail("the second free request: " + LastError());
        if (host_.Frees() != freesBefore) return Fail("the second free request gave blocks back");
        return true;
    }

    // Checks the list from the outside in: list block, entry array, flags, strings. Each block is
    // confirmed live and of the right size before its contents are read, so the order of the tests
    // matters.
    bool CheckList(const PropertyList* list) {
        if (list == nullptr || !host_.IsLive(list)) return Fail("the exported list is not a live host block");
        if (host_.BlockSize(list) != sizeof(PropertyList)) return Fail("the list block is not sizeof(PropertyList)");
        if (list->count < 1) return Fail("READER_OK with a list of " + std::to_string(list->count) + " entries");
        const size_t count = static_cast<size_t>(list->count);
        if (list->entries == nullptr || !host_.IsLive(list->entries) ||
            host_.BlockSize(list->entries) != count * sizeof(PropertyEntry))
            return Fail("the entry array is not a live block of count entries");
        for (size_t i = 0; i < count; ++i) {
            const PropertyEntry& e = list->entries[i];
            if (e.entryFlag != 1 || e.valueFlag != 1) return Fail("an entry flag is not 1");
            if (e.key == nullptr || e.value == nullptr || !host_.IsLive(e.key) || !host_.IsLive(e.value))
                return Fail("an entry's key or value is not a live host block");
            const size_t keySize = host_.BlockSize(e.key), valueSize = host_.BlockSize(e.value);
            // The first NUL must be the last byte of the block, which excludes a missing
            // terminator, an embedded NUL and spare room. A copy of "PID" must be a 4-byte block
            // with its NUL at index 3. The string construction below depends on this.
            if (std::memchr(e.key, 0, keySize) != e.key + keySize - 1 ||
                std::memchr(e.value, 0, valueSize) != e.value + valueSize - 1)
                return Fail("a key or value copy is not its length plus one NUL");
            std::string key(e.key), value(e.value);
            // The last stored property is the previous entry, so comparing neighbours proves the
            // whole list strictly ascending, with no key twice.
            if (!s_.properties.empty() && !ByteLess(s_.properties.back().first, key))
                return Fail("property keys out of order or repeated: \"" + s_.properties.back().first +
                            "\" then \"" + key + "\"");
            if (s_.lossless && !CheckKey(key, value)) return false;
            s_.properties.emplace_back(std::move(key), std::move(value));
        }
        return true;
    }

    // [msgN:]SEG[(n)]--Label with a keyed segment and a field-sized value.
    bool CheckKey(const std::string& key, const std::string& value) {
        size_t pos = 0;
        if (key.compare(0, 3, "msg") == 0) {
            pos = key.find(':');
            if (pos == std::string::npos || pos == 3) return Fail("bad message prefix in key \"" + key + "\"");
            ++pos;
        }
        const std::string id = key.substr(pos, 3);
        if (KeyedSegments().count(id) == 0) return Fail("key \"" + key + "\" names no keyed segment");
        if (key.find("--", pos + 3) == std::string::npos) return Fail("key \"" + key + "\" has no --");
        if (value.size() > 250) return Fail("value of \"" + key + "\" is longer than a field");
        return true;
    }

    // Builds the element tree from the collected records and checks its shape. In sessions it
    // skips, documentBuilt is not set here, and SameDocument then leaves the trees out.
    bool Records() {
        // Below the lossless size whole elements, or only their names, may
        // be dropped, leaving marks and texts outside any element.
        if (!s_.lossless || !options_.keepRecords) return true;
        std::string error;
        s_.documentBuilt = hostkit::BuildDocument(s_.records, s_.document, &error);
        if (!s_.documentBuilt) return Fail("the token stream does not nest: " + error);
        for (const uint32_t code : s_.document.charsets) {
            if (!KnownCharset(code)) return Fail("TOKEN_CHARSET with unknown code " + std::to_string(code));
        }
        if (!s_.lossless) return true;
        // Compares neighbours only: 7, 8, 7 is fine while 7, 7 is not. The first record is not
        // measured against the default code.
        for (size_t i = 1; i < s_.document.charsets.size(); ++i) {
            if (s_.document.charsets[i] == s_.document.charsets[i - 1])
                return Fail("a TOKEN_CHARSET record repeats the code in force");
        }
        // The accepted shape has exactly two levels: a segment without text of its own, and fields
        // with text but no children.
        for (const hostkit::Element& segment : s_.document.elements) {
            if (RenderedSegments().count(segment.name) == 0)
                return Fail("top-level element \"" + segment.name + "\" is no rendered segment");
            if (segment.hasText) return Fail("segment element " + segment.name + " holds text of its own");
            for (const hostkit::Element& field : segment.children) {
                if (!field.children.empty()) return Fail("field element nests further elements");
                if (field.text.size() > 250) return Fail("field text longer than 250 bytes");
            }
        }
        // Each field element opens with a mark 0.
        int depth = 0;
        for (size_t i = 0; i < s_.records.size(); ++i) {
            const hostkit::TokenRecord& r = s_.records[i];
            if (r.kind != TOKEN_ELEMENT) continue;
            if (r.flag == HL7_ELEMENT_OPEN) {
                ++depth;
                // Depth 2 is a field inside a segment. The bound is tested first, so an opening
                // record at the very end of the stream fails without reading past the vector.
                if (depth == 2 && (i + 1 >= s_.records.size() || s_.records[i + 1].kind != TOKEN_MARK ||
                                   s_.records[i + 1].flag != 0))
                    return Fail("field element \"" + r.bytes + "\" does not start with a mark 0");
            } else {
                --depth;
            }
        }
        return true;
    }

    bool Destroy(ReaderContext* context) {
        const int32_t r = Call(EntryCall::kDestroy, [&] { return api_.destroy(context); });
        // Cleared before the result is looked at; otherwise Run would destroy the same context a
        // second time when this call reports an error.
        context_ = nullptr;
        if (r != READER_OK) return Fail("ReaderDestroy gave " + std::to_string(r));
        return Finish();
    }

    // The allocator totals are copied before the checks, so the session holds them even when it
    // ends in a failure here.
    bool Finish() {
        s_.hostAllocations = host_.Allocations();
        s_.hostFailures = host_.Failures();
        s_.hostPeakBytes = host_.PeakBytes();
        if (host_.LiveBlocks() != 0)
            return Fail(std::to_string(host_.LiveBlocks()) + " host block(s) (" + std::to_string(host_.LiveBytes()) +
                        " bytes) left after ReaderDestroy");
        if (host_.BadFrees() != 0 || !host_.Errors().empty()) return Fail("host allocator: " + LastError());
        // Even a request that was refused or freed again fails the session if its size reached the
        // limit, since this looks at the largest size ever asked for.
        if (host_.LargestRequest() >= HL7_OVERSIZE_REQUEST)
            return Fail("an allocation of " + std::to_string(host_.LargestRequest()) + " bytes was requested");
        return true;
    }

    std::string LastError() const {
        return host_.Errors().empty() ? std::string("(no message)") : host_.Errors().back();
    }

    const hostkit::ReaderApi& api_;
    HostStream* stream_;
    hostkit::HostAllocator& host_;
    const SessionOptions& options_;
    Session& s_;
    ReaderContext* context_ = nullptr;  // created and not yet destroyed
    long depth_ = 0;
    std::ostringstream why_;
};

// Walks both trees in step and reports the first difference with its path, for example
// "/0:PID/2:Name: texts differ". Sizes are compared first so that the index stays valid in both
// lists. The failure pointer must not be null.
bool SameElements(const std::vector<hostkit::Element>& a, const std::vector<hostkit::Element>& b,
                  const std::string& where, std::string* failure) {
    if (a.size() != b.size()) {
        *failure = where + ": " + std::to_string(a.size()) + " vs " + std::to_string(b.size()) + " elements";
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string here = where + "/" + std::to_string(i) + ":" + a[i].name;
        if (a[i].name != b[i].name) {
            *failure = here + ": element names differ (" + b[i].name + ")";
            return false;
        }
        if (a[i].text != b[i].text) {
            *failure = here + ": texts differ (" + std::to_string(a[i].text.size()) + " vs " +
                       std::to_string(b[i].text.size()) + " bytes)";
            return false;
        }
        if (!SameElements(a[i].children, b[i].children, here, failure)) return false;
    }
    return true;
}

}  // namespace

// Gives the smallest chunk size that holds a text record with one whole character. MB_CUR_MAX
// follows the current locale, so the result does too: a longest character of 1 byte is raised to
// 2, while 4 bytes give the overhead plus 4. Call it under the locale the session ran in.
int32_t TextSafeChunkSize() {
    const int32_t longest = static_cast<int32_t>(MB_CUR_MAX);
    return static_cast<int32_t>(HL7_TEXT_RECORD_OVERHEAD) + (longest < 2 ? 2 : longest);
}

namespace {

bool EveryTextKept(const Session& s) { return !s.faults && s.effectiveChunkSize >= TextSafeChunkSize(); }

// Skips setlocale when the wanted locale is already recorded as set; the initial -1 matches
// neither choice, so the first call always sets one. Locale changes have to go through here, or
// the recorded value no longer describes the process.
void SetLocale(bool utf8) {
    static int current = -1;
    const int want = utf8 ? 1 : 0;
    if (current == want) return;
    std::setlocale(LC_ALL, utf8 ? "C.UTF-8" : "C");
    current = want;
}

}  // namespace

hostkit::ReaderApi LinkedApi() {
    // The table starts out zeroed and has two slots more than the minimum.
    void* table[HL7_ENTRY_TABLE_MIN_SLOTS + 2] = {};
    hl7GetReaderInterface(table);
    hostkit::ReaderApi api;
    // The slots are object pointers and the targets are function pointers, so the bits are copied
    // instead of cast. This relies on both having the same size, as they do on the usual
    // platforms.
    std::memcpy(&api.create, &table[HL7_SLOT_CREATE], sizeof api.create);
    std::memcpy(&api.destroy, &table[HL7_SLOT_DESTROY], sizeof api.destroy);
    std::memcpy(&api.open, &table[HL7_SLOT_OPEN], sizeof api.open);
    std::memcpy(&api.nextChunk, &table[HL7_SLOT_NEXT_CHUNK], sizeof api.nextChunk);
    std::memcpy(&api.properties, &table[HL7_SLOT_PROPERTIES], sizeof api.properties);
    std::memcpy(&api.charset, &table[HL7_SLOT_CHARSET], sizeof api.charset);
    api.getInterface = &hl7GetReaderInterface;
    return api;
}

// Clears the session first, so one object can be reused without results of an earlier run mixing
// in. The caller keeps the host allocator and can still inspect it afterwards.
bool RunSession(const hostkit::ReaderApi& api, HostStream* stream, hostkit::HostAllocator& host,
                const SessionOptions& options, Session& session, std::string* failure) {
    session = Session();
    return Checker(api, stream, host, options, session).Run(failure);
}

bool RunDocument(const hostkit::ReaderApi& api, const std::string& document, const SessionOptions& options,
                 Session& session, std::string* failure) {
    // A fresh allocator for each document keeps the block counts and error lists of separate runs
    // apart; a session demands zero live blocks at its start.
    hostkit::HostAllocator host;
    hostkit::SourceStream stream(document);
    SessionOptions withSize = options;
    // A negative value means the caller did not say, and the document itself then decides which
    // ReaderOpen result is acceptable.
    if (withSize.emptyInput < 0) withSize.emptyInput = document.empty() ? 1 : 0;
    return RunSession(api, stream.Stream(), host, withSize, session, failure);
}

// Compares only what both sessions can be held to. Text needs both chunk sizes to be large enough
// for any character, and the element trees need both sessions to be lossless; export result,
// properties and charset have to agree at every size. The failure pointer must not be null.
bool SameDocument(const Session& a, const Session& b, std::string* failure) {
    if (EveryTextKept(a) && EveryTextKept(b) && a.allText != b.allText) {
        *failure = "the text bytes differ (" + std::to_string(a.allText.size()) + " vs " +
                   std::to_string(b.allText.size()) + " bytes)";
        return false;
    }
    if (a.lossless && b.lossless && a.documentBuilt && b.documentBuilt) {
        if (!SameElements(a.document.elements, b.document.elements, "", failure)) return false;
        if (a.document.charsets != b.document.charsets) {
            *failure = "TOKEN_CHARSET records differ";
            return false;
        }
    }
    if (a.exportResult != b.exportResult) {
        *failure = "the property exports gave " + std::to_string(a.exportResult) + " and " +
                   std::to_string(b.exportResult);
        return false;
    }
    if (a.properties != b.properties) {
        *failure = "the property lists differ";
        return false;
    }
    if (a.charset != b.charset) {
        *failure = "ReaderCharset gave " + std::to_string(a.charset) + " and " + std::to_string(b.charset);
        return false;
    }
    return true;
}

// Turns raw fuzz bytes into a document, a chunk size and a locale. Any input is valid, so the
// fuzzer wastes none on rejected headers.
FuzzCase DecodeFuzzInput(const uint8_t* data, size_t size) {
    FuzzCase c;
    // Plain HL7 files (the seeds) begin with a segment ID or a blank: they
    // are taken whole, at 4096. Any other first byte selects the chunk size.
    const bool plainText = size > 0 && (std::isalnum(data[0]) != 0 || data[0] == '\r' || data[0] == '\n' ||
                                        data[0] == ' ' || data[0] == '\t');
    // With fewer than two bytes there is no room for a header, so the input is the document and
    // the FuzzCase defaults stand.
    if (size < 2 || plainText) {
        c.document.assign(reinterpret_cast<const char*>(data), size);
        return c;
    }
    // Sizes at the edges: negative, zero, around the record overheads, the usual size and a very
    // large one. The last is the lowest int32_t, written as a subtraction because 2147483648 does
    // not fit an int.
    static const int32_t kSpecial[] = {-1, 0, 1, 5, 6, 9, 10, 11, 16, 4096, 1 << 20, -2147483647 - 1};
    const uint8_t selector = data[0], value = data[1];
    // The selector holds three fields: bits 0 to 2 choose the formula, bits 3 to 6 give high, and
    // bit 7 picks the locale. Selector 0x8B with value 2 means UTF-8, high 1 and formula 3, so the
    // chunk size is 256 + 32 + 1 = 289.
    const int high = selector >> 3 & 0x0F;
    c.utf8Locale = (selector & 0x80) != 0;
    switch (selector & 7) {
    case 0: c.chunkSize = kSpecial[value % (sizeof kSpecial / sizeof kSpecial[0])]; break;
    case 1: c.chunkSize = static_cast<int32_t>(value) - 128; break;           // -128..127
    case 2: c.chunkSize = 11 + value; break;                                    // 11..266
    case 3:
    case 4: c.chunkSize = 256 + value * 16 + high; break;                       // 256..4351
    case 5: c.chunkSize = 4096; break;
    default: c.chunkSize = 16 + ((high << 8 | value) % 65520); break;          // 16..65535
    }
    c.document.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    return c;
}

// Parses the document once with chunks first and once with the export first, and requires both
// sessions to pass on their own and then to agree. A null failure pointer is allowed here, since
// the message is built locally.
bool CheckFuzzInput(const uint8_t* data, size_t size, std::string* failure) {
    // The entry points are looked up once and reused for all later inputs.
    static const hostkit::ReaderApi api = LinkedApi();
    const FuzzCase c = DecodeFuzzInput(data, size);
    SetLocale(c.utf8Locale);
    std::string why;
    const std::string where = "chunk size " + std::to_string(c.chunkSize) + (c.utf8Locale ? ", C.UTF-8" : ", C") + ": ";

    SessionOptions atSize;
    atSize.chunkSize = c.chunkSize;
    Session a;
    bool ok = RunDocument(api, c.document, atSize, a, &why);
    if (ok) {
        // Parsed by the export first, so at 4096 whatever chunk size follows.
        SessionOptions exportFirst;
        // When the first session already runs at 4096, the second passes 777, so that a module
        // which wrongly honours the later size is noticed.
        exportFirst.chunkSize = c.chunkSize == 4096 ? 777 : c.chunkSize;
        exportFirst.propertiesFirst = true;
        Session b;
        ok = RunDocument(api, c.document, exportFirst, b, &why);
        if (!ok) why = "export first: " + why;
        if (ok) {
            ok = SameDocument(a, b, &why);
            if (!ok) why = "against the export-first session: " + why;
        }
        // Only at 4096 did both sessions parse with the same chunk size, so only then must the
        // chunks match byte for byte and not just in content.
        if (ok && c.chunkSize == 4096 && a.chunks != b.chunks) {
            ok = false;
            why = "chunks at 4096 differ from the export-first chunks";
        }
    }
    // Must come after SameDocument, which calls TextSafeChunkSize and needs the locale of the
    // sessions. Going back to C also keeps the isalnum test on the next input independent of this
    // one.
    SetLocale(false);
    if (!ok && failure != nullptr) *failure = where + why;
    return ok;
}

}  // namespace hl7check
