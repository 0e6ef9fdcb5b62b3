/*
 * hl7reader host ABI: how a document-filtering host and the HL7 v2 reader
 * module meet in memory.
 *
 * Conventions, set once for everything below:
 *
 *  - The module exports one function, hl7GetReaderInterface, which fills the
 *    host's entry table (HL7_SLOT_* below). Every other symbol is hidden.
 *  - Entry points report failures only through their results: READER_* codes,
 *    or a null context from ReaderCreate. Nothing else crosses the boundary.
 *  - Who allocates: every block the host receives (the reader context, each
 *    token chunk header and its data block, property lists, entry arrays, key
 *    and value copies) comes from the allocate function of the host's
 *    HostServices record and goes back through its free function (the
 *    release member). The module never frees memory that the host allocated
 *    for its own purposes.
 *  - Host records are opaque beyond the fields named here. Their fields sit in
 *    pointer-sized slots: slot k is at byte offset k * sizeof(void*), so the
 *    documented 32-bit offsets (160, 164, 168, 36, 152) become 320, 328, 336,
 *    72 and 304 on 64-bit targets.
 *  - Records that mix 32-bit integers and pointers (PropertyList,
 *    PropertyEntry, TokenChunk) use natural C alignment.
 *  - Token records are packed, little-endian and byte-identical on every
 *    target: a kind byte, a u32 length counting the whole record, a payload.
 *  - Every block that allocate returns must be aligned to at least
 *    HL7_HOST_ALLOCATION_ALIGNMENT bytes (the pointer size: 4 on 32-bit
 *    targets, 8 on 64-bit ones): the module stores pointers and 32-bit
 *    integers in the context, chunk headers, property lists and entry arrays
 *    with ordinary aligned accesses. What malloc returns is enough.
 *  - Calling convention: every function that crosses the boundary, in either
 *    direction, is declared HL7READER_CALL: __cdecl on 32-bit Windows, the
 *    platform's C convention elsewhere. Give the host's allocate, free and
 *    read functions the same macro, so that a host built with another
 *    default convention (MSVC /Gz, /Gr or /Gv) still calls and is called
 *    rightly.
 *  - Threads: one context is used by one thread at a time; separate
 *    contexts are independent and may be used on different threads at once.
 *    The module starts no threads and keeps no global state that changes.
 *    The host's allocate, free and read functions are called on the thread
 *    of the entry point that needs them, inside that call.
 *
 * Each function type below says what the function does, what it requires of
 * its caller, and every result it can return. docs/host-integration.md
 * explains the same with examples; where the two differ, this header holds.
 *
 * Valid C89 to C17 and C++98 to C++20, with gcc, clang and MSVC; the layout
 * assertions below take the form each of them accepts. No member or
 * parameter is named after a C library function, so a debug heap's macros
 * (free(p), malloc(n)) may be in force when this header is included.
 */
#ifndef HL7READER_HOST_ABI_H
#define HL7READER_HOST_ABI_H

#include <stddef.h>
#include <stdint.h>

/* ---- Version ------------------------------------------------------------- */
/* The version of this header and of the module built with it, stated here
 * alone: the build takes its project version from these three numbers. The
 * built module carries the text "hl7reader " HL7READER_VERSION, which
 * strings(1) finds, and the DLL a version resource as well. Until 1.0 a
 * minor release may change the interface: compare HL7READER_VERSION_MAJOR
 * and HL7READER_VERSION_MINOR in #if. */
#define HL7READER_VERSION_MAJOR 0
#define HL7READER_VERSION_MINOR 1
#define HL7READER_VERSION_PATCH 0
#define HL7READER_STRINGIFY_(x) #x
#define HL7READER_STRINGIFY(x) HL7READER_STRINGIFY_(x)
/* "MAJOR.MINOR.PATCH", e.g. "0.1.0" */
#define HL7READER_VERSION                                                    \
    HL7READER_STRINGIFY(HL7READER_VERSION_MAJOR) "." HL7READER_STRINGIFY(    \
        HL7READER_VERSION_MINOR) "." HL7READER_STRINGIFY(HL7READER_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* The one exported symbol carries this; everything else stays hidden. */
#if defined(_WIN32)
#  if defined(HL7READER_BUILD)
#    define HL7READER_EXPORT __declspec(dllexport)
#  else
#    define HL7READER_EXPORT
#  endif
#elif defined(__GNUC__)
#  define HL7READER_EXPORT __attribute__((visibility("default")))
#else
#  define HL7READER_EXPORT
#endif

/* The calling convention of every function type and entry point below. */
#if defined(_WIN32) && !defined(_WIN64)
#  define HL7READER_CALL __cdecl
#else
#  define HL7READER_CALL
#endif

/* Required alignment of every block the host allocator returns. */
#define HL7_HOST_ALLOCATION_ALIGNMENT sizeof(void*)

/* Compile-time layout checks: static_assert from C++11 on (MSVC reports its
 * language level in _MSVC_LANG), _Static_assert from C11 on, and before
 * that a typedef of an array whose size is -1 when the condition is false. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#  define HL7_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define HL7_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#  define HL7_STATIC_ASSERT_NAME2(line) hl7_static_assert_line_##line
#  define HL7_STATIC_ASSERT_NAME(line) HL7_STATIC_ASSERT_NAME2(line)
#  define HL7_STATIC_ASSERT(cond, msg) typedef char HL7_STATIC_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif
/* A check that holds on targets with 4-byte (8-byte) pointers. */
#define HL7_STATIC_ASSERT_32(cond, msg) HL7_STATIC_ASSERT(sizeof(void*) != 4 || (cond), msg)
#define HL7_STATIC_ASSERT_64(cond, msg) HL7_STATIC_ASSERT(sizeof(void*) != 8 || (cond), msg)

/* ---- Result codes (signed 32-bit) ------------------------------------- */
enum {
    READER_OK = 0,          /* success */
    READER_ERR_NOMEM = 2,   /* an allocation failed */
    READER_ERR_NODATA = 4,  /* the first read of the stream returned no bytes */
    READER_ERR_INVALID = 6  /* a null argument, no parser (no successful ReaderOpen),
                               or a document without properties */
};

/* ---- Token record kinds and sizes ------------------------------------- */
enum {
    TOKEN_TEXT = 0,     /* kind, len, u32 n, n text bytes          (n + 9)  */
    TOKEN_MARK = 3,     /* kind, len = 6, u8 mark value                     */
    TOKEN_CHARSET = 27, /* kind, len = 9, u32 character-set code            */
    TOKEN_ELEMENT = 31  /* kind, len, u8 flag (1 open, 0 close), u32 n, name (n + 10) */
};

#define HL7_RECORD_HEADER_SIZE 5u   /* kind byte + u32 record length */
#define HL7_TEXT_RECORD_OVERHEAD 9u /* header + u32 text byte count */
#define HL7_MARK_RECORD_SIZE 6u
#define HL7_CHARSET_RECORD_SIZE 9u
#define HL7_ELEMENT_RECORD_OVERHEAD 10u /* header + flag + u32 name byte count */
#define HL7_ELEMENT_OPEN 1u
#define HL7_ELEMENT_CLOSE 0u

/* ---- Character-set codes ----------------------------------------------- */
enum {
    CHARSET_UNKNOWN = 0,
    CHARSET_ASCII = 7,
    CHARSET_8859_1 = 14,
    CHARSET_8859_2 = 15,
    CHARSET_8859_3 = 16,
    CHARSET_8859_4 = 17,
    CHARSET_8859_5 = 18,
    CHARSET_8859_6 = 19,
    CHARSET_8859_7 = 20,
    CHARSET_8859_8 = 21,
    CHARSET_8859_9 = 22,
    CHARSET_UNICODE = 53
};

/* ---- Entry table -------------------------------------------------------- */
/* Pointer-sized slots owned by the host, at least HL7_ENTRY_TABLE_MIN_SLOTS.
 * Slots 4, 6, 7, 8 and any beyond 9 are left as the host set them. */
enum {
    HL7_SLOT_CREATE = 0,
    HL7_SLOT_DESTROY = 1,
    HL7_SLOT_OPEN = 2,
    HL7_SLOT_NEXT_CHUNK = 3,
    HL7_SLOT_PROPERTIES = 5,
    HL7_SLOT_CHARSET = 9,
    HL7_ENTRY_TABLE_MIN_SLOTS = 10
};

/* ---- Host services ------------------------------------------------------ */
/* The host's allocate function (HostServices slot 41).
 * Gives the module a block of at least size bytes, aligned to
 * HL7_HOST_ALLOCATION_ALIGNMENT, that stays valid until it is passed to the
 * free function; returns null when the memory cannot be had.
 * Called as allocate(&services->allocatorState, size): the address of the
 * allocator-state slot (slot 40), never its value. Asked by ReaderCreate
 * (the context), by the parse (per chunk: a TokenChunk header, then a data
 * block of the chunk size) and by each export of ReaderProperties (the
 * list, the entry array, every key and value copy). size is never 0; a size
 * beyond the signed 32-bit range is asked as HL7_OVERSIZE_REQUEST, which the
 * host must refuse. A refusal is never fatal: it comes back as a null
 * context or READER_ERR_NOMEM, and once a chunk header or data block is
 * refused the module asks for no other chunk of that document. */
typedef void* (HL7READER_CALL *HostAllocateFn)(void* allocatorState, uint32_t size);
/* The host's free function (HostServices slot 42; member release).
 * Takes back a block that allocate returned; block is never null. Called by
 * ReaderDestroy (every chunk, then the context), by ReaderProperties with a
 * non-zero mode (a list, its entry array and strings), and where a block
 * the module was given cannot be used (a chunk header whose data block was
 * refused, a block granted for HL7_OVERSIZE_REQUEST). The module never frees
 * a block it did not allocate. */
typedef void (HL7READER_CALL *HostFreeFn)(void* allocatorState, void* block);
/* The host's read function (HostStream slot 9).
 * Copies the next bytes of the document into buffer and returns how many,
 * at most count; count is always HL7_READ_SIZE (4096). Called as
 * read(stream, buffer, count) with the HostStream given to ReaderOpen: the
 * first read by ReaderOpen, the rest by the parse, none after it. A result
 * below count ends the document: the module reads no more, whatever the
 * stream would give. 0 means nothing is left; a negative result counts as
 * 0, one above count as count. */
typedef int32_t (HL7READER_CALL *HostReadFn)(void* stream, void* buffer, int32_t count);

#define HL7_OVERSIZE_REQUEST 0x80000000u
#define HL7_READ_SIZE 4096 /* the module always reads 4096 bytes at a time */

#define HL7_HOSTSERVICES_STATE_SLOT 40
#define HL7_HOSTSERVICES_ALLOCATE_SLOT 41
#define HL7_HOSTSERVICES_FREE_SLOT 42
#define HL7_HOSTSTREAM_READ_SLOT 9
#define HL7_PROPERTIES_LIST_SLOT 38

#define HL7_HOSTSERVICES_STATE_OFFSET (HL7_HOSTSERVICES_STATE_SLOT * sizeof(void*))
#define HL7_HOSTSERVICES_ALLOCATE_OFFSET (HL7_HOSTSERVICES_ALLOCATE_SLOT * sizeof(void*))
#define HL7_HOSTSERVICES_FREE_OFFSET (HL7_HOSTSERVICES_FREE_SLOT * sizeof(void*))
#define HL7_HOSTSTREAM_READ_OFFSET (HL7_HOSTSTREAM_READ_SLOT * sizeof(void*))
#define HL7_PROPERTIES_LIST_OFFSET (HL7_PROPERTIES_LIST_SLOT * sizeof(void*))

/* Host-side views of the host records: the named fields at their slots, the
 * rest reserved for the host. A host may use these or its own records with
 * the same slots. */
typedef struct HostServices {
    void* hostReserved[HL7_HOSTSERVICES_STATE_SLOT];
    void* allocatorState;    /* its address is the allocator's first argument */
    HostAllocateFn allocate;
    HostFreeFn release;      /* the free function; not named free, which
                                debug-heap macros such as free(p) replace */
} HostServices;

typedef struct HostStream {
    void* hostReserved[HL7_HOSTSTREAM_READ_SLOT];
    HostReadFn read;         /* called as read(stream, buffer, 4096) */
} HostStream;

/* ---- Document properties ------------------------------------------------ */
typedef struct PropertyEntry {
    uint32_t entryFlag;      /* always 1 */
    uint32_t valueFlag;      /* always 1; value is given back only when 1 */
    char* value;             /* NUL-terminated copy, host memory */
    char* key;               /* NUL-terminated copy, host memory */
} PropertyEntry;

typedef struct PropertyList {
    int32_t count;
    PropertyEntry* entries;  /* count entries, ascending byte-wise key order */
} PropertyList;

/* The record passed to ReaderProperties: the list field sits at slot 38. */
typedef struct HostPropertiesRecord {
    void* hostReserved[HL7_PROPERTIES_LIST_SLOT];
    PropertyList* list;
} HostPropertiesRecord;

/* ---- Token chunks -------------------------------------------------------- */
/* One header per chunk in host memory; data is a second host block of the
 * chunk size. The module owns both until ReaderDestroy; the host sees a
 * chunk's bytes only as ReaderNextChunk copies them. */
typedef struct TokenChunk {
    int32_t index;
    uint8_t* data;
    uint8_t* writePos;
    uint8_t* end;
    struct TokenChunk* next;
} TokenChunk;

/* ---- Reader context -------------------------------------------------------- */
/* Nine pointer-sized words in host memory, allocated by ReaderCreate. */
typedef struct ReaderContext {
    void* createArg1;
    void* createArg2;
    void* services;          /* the HostServices record */
    void* createArg5;
    void* openArg2;
    void* openArg3;
    void* stream;            /* the HostStream of the last ReaderOpen */
    uintptr_t defaultCharset;/* 0 until ReaderOpen, then CHARSET_ASCII */
    void* parser;            /* the module's parser, or null */
} ReaderContext;

#define HL7_READER_CONTEXT_WORDS 9

/* ---- Functions (C linkage, HL7READER_CALL) ------------------------------------ */
/* Calling order, per document: ReaderCreate; ReaderOpen; then any number of
 * ReaderNextChunk, ReaderProperties and ReaderCharset calls in any order;
 * ReaderDestroy. The whole document is parsed once, inside the first
 * ReaderNextChunk or ReaderProperties with mode 0, and held until
 * ReaderDestroy; every later call only hands out what the parse made. */

/* ReaderCreate (slot HL7_SLOT_CREATE): makes a context for one document.
 * Allocates the context (HL7_READER_CONTEXT_WORDS pointer-sized words) with
 * the allocate function of services, a HostServices record that must stay
 * valid until ReaderDestroy; keeps arg1, arg2 and arg5 in it for the host
 * (unused by the module) and stores 1 through created when it is not null.
 * Returns the context; null, with created untouched, when services is null
 * or the allocation is refused. */
typedef ReaderContext* (HL7READER_CALL *ReaderCreateFn)(void* arg1, void* arg2, int32_t* created,
                                                        void* services, void* arg5);
/* ReaderDestroy (slot HL7_SLOT_DESTROY): ends a context. Destroys its parser
 * and gives every chunk, then the context itself, back to the host's free
 * function; the context pointer is dead afterwards. A property list not
 * given back stays allocated and is the host's to free. A null context does
 * nothing. Returns READER_OK, always. */
typedef int32_t (HL7READER_CALL *ReaderDestroyFn)(ReaderContext* context);
/* ReaderOpen (slot HL7_SLOT_OPEN): opens the document of stream, a
 * HostStream, in the context. Keeps arg2 and arg3 for the host (unused) and
 * stream, and makes CHARSET_ASCII the context's default character set. The
 * first open builds the parser and reads the first HL7_READ_SIZE bytes; the
 * stream must stay valid until the parse has run. An open on a context that
 * already has a parser reads nothing and keeps the first stream: one
 * context serves one document.
 *   READER_OK          opened, now or before
 *   READER_ERR_NODATA  the first read gave no byte: an empty document. The
 *                      context is still usable and must be destroyed; it
 *                      delivers no chunk and has no properties
 *   READER_ERR_NOMEM   the module's heap refused the parser; nothing was
 *                      read, and ReaderOpen may be called again
 *   READER_ERR_INVALID context or stream is null */
typedef int32_t (HL7READER_CALL *ReaderOpenFn)(ReaderContext* context, void* arg2, void* arg3,
                                               void* stream);
/* ReaderNextChunk (slot HL7_SLOT_NEXT_CHUNK): hands out the token stream,
 * one chunk per call, in order. The call that runs the parse fixes the
 * chunk size of the whole document: its chunkSize, or 4096 when
 * ReaderProperties ran the parse; later chunkSize arguments are ignored, and
 * a chunk size of 0 or less makes no chunk. Each call copies the next
 * chunk's used bytes to the start of buffer, stores their number through
 * count and a percentage through progress: (index + 1) * 100 / chunks, at
 * least 1, and 100 for the last chunk.
 * REQUIRES: buffer holds a whole chunk of the fixed size (the module copies
 * without knowing the buffer's size; 4096 bytes with chunkSize 4096 is
 * right in every calling order).
 * A call with no chunk left writes nothing, count and progress included, and
 * returns READER_OK: set progress to a sentinel such as -1 before each call
 * and stop when it is still there, or after progress 100.
 *   READER_OK          a chunk was delivered, or none was left
 *   READER_ERR_NOMEM   the parse ran out of memory (the host refused a
 *                      chunk, or the module's heap a property) and lost
 *                      records or properties. Only the first call after
 *                      such a parse says so, and it delivers nothing; the
 *                      later calls deliver what was rendered
 *   READER_ERR_INVALID context, buffer, count or progress is null, or the
 *                      context has no parser (no ReaderOpen that returned
 *                      READER_OK or READER_ERR_NODATA) */
typedef int32_t (HL7READER_CALL *ReaderNextChunkFn)(ReaderContext* context, void* buffer,
                                                    uint32_t* count, int32_t* progress,
                                                    int32_t chunkSize);
/* ReaderProperties (slot HL7_SLOT_PROPERTIES): mode 0 exports the document
 * properties, any other mode gives an exported list back. record is a host
 * record whose list field sits at HL7_PROPERTIES_LIST_OFFSET
 * (HostPropertiesRecord).
 * Mode 0 runs the parse if no call has yet (with chunk size 4096), then
 * stores a new PropertyList in host memory in the list field (the list, its
 * entry array, a copy of every key and value; keys in ascending byte
 * order). A list already in the field is not freed: give it back first.
 * Another mode never starts the parse: it gives back the list in the list
 * field, its entry array and strings, when this context exported it and has
 * not given it back, and otherwise frees nothing; it returns READER_OK.
 *   READER_OK          mode 0: the list is complete. Other modes: always
 *   READER_ERR_INVALID mode 0 with the list field set: the document has no
 *                      properties, and an empty list (count 0, entries
 *                      null) was stored; give it back. Any mode, list field
 *                      untouched: context or record is null, or the context
 *                      has no parser
 *   READER_ERR_NOMEM   mode 0: the first export after a parse that ran out
 *                      of memory, with the list field null (the next export
 *                      gives the properties that were stored); or the
 *                      export itself ran short, and the list field is null
 *                      or holds a partly filled list: give it back unread */
typedef int32_t (HL7READER_CALL *ReaderPropertiesFn)(ReaderContext* context, void* record,
                                                     int32_t mode);
/* ReaderCharset (slot HL7_SLOT_CHARSET): the document's character-set code
 * (CHARSET_*), returned as the result itself; it is no result code. Stores
 * 0 through out when out is not null. After the parse: the code named by
 * the last non-empty MSH-18 (CHARSET_ASCII when there is none,
 * CHARSET_UNKNOWN for a name the module does not know; the token stream
 * marks each change with a TOKEN_CHARSET record). Before the parse:
 * CHARSET_ASCII once
 * ReaderOpen was called, CHARSET_UNKNOWN (0) before it and for a null
 * context. */
typedef int32_t (HL7READER_CALL *ReaderCharsetFn)(ReaderContext* context, int32_t* out);
/* hl7GetReaderInterface, the one exported function: stores the six entry
 * points in their slots of table, an array of at least
 * HL7_ENTRY_TABLE_MIN_SLOTS pointer-sized slots owned by the host, and
 * touches no other slot. A null table does nothing. No result; it may be
 * called any number of times. */
typedef void (HL7READER_CALL *Hl7GetReaderInterfaceFn)(void** table);

#define HL7_GET_READER_INTERFACE_NAME "hl7GetReaderInterface"

HL7READER_EXPORT void HL7READER_CALL hl7GetReaderInterface(void** table);

/* ---- Layout pinned for 4- and 8-byte pointers ----------------------------- */
HL7_STATIC_ASSERT(sizeof(void*) == 4 || sizeof(void*) == 8, "hl7reader supports 4- and 8-byte pointers only");
HL7_STATIC_ASSERT(sizeof(uintptr_t) == sizeof(void*), "pointer-sized context words");
HL7_STATIC_ASSERT(offsetof(HostServices, allocatorState) == HL7_HOSTSERVICES_STATE_OFFSET, "HostServices state slot");
HL7_STATIC_ASSERT(offsetof(HostServices, allocate) == HL7_HOSTSERVICES_ALLOCATE_OFFSET, "HostServices allocate slot");
HL7_STATIC_ASSERT(offsetof(HostServices, release) == HL7_HOSTSERVICES_FREE_OFFSET, "HostServices free slot");
HL7_STATIC_ASSERT(offsetof(HostStream, read) == HL7_HOSTSTREAM_READ_OFFSET, "HostStream read slot");
HL7_STATIC_ASSERT(offsetof(HostPropertiesRecord, list) == HL7_PROPERTIES_LIST_OFFSET, "properties list slot");
HL7_STATIC_ASSERT(sizeof(ReaderContext) == HL7_READER_CONTEXT_WORDS * sizeof(void*), "ReaderContext words");

HL7_STATIC_ASSERT_32(HL7_HOSTSERVICES_STATE_OFFSET == 160, "state at 160");
HL7_STATIC_ASSERT_32(HL7_HOSTSERVICES_ALLOCATE_OFFSET == 164, "allocate at 164");
HL7_STATIC_ASSERT_32(HL7_HOSTSERVICES_FREE_OFFSET == 168, "free at 168");
HL7_STATIC_ASSERT_32(HL7_HOSTSTREAM_READ_OFFSET == 36, "read at 36");
HL7_STATIC_ASSERT_32(HL7_PROPERTIES_LIST_OFFSET == 152, "list field at 152");
HL7_STATIC_ASSERT_32(sizeof(ReaderContext) == 36, "36-byte context");
HL7_STATIC_ASSERT_32(sizeof(PropertyList) == 8, "PropertyList is 8 bytes");
HL7_STATIC_ASSERT_32(offsetof(PropertyList, entries) == 4, "entries at 4");
HL7_STATIC_ASSERT_32(sizeof(PropertyEntry) == 16, "PropertyEntry is 16 bytes");
HL7_STATIC_ASSERT_32(offsetof(PropertyEntry, valueFlag) == 4, "valueFlag at 4");
HL7_STATIC_ASSERT_32(offsetof(PropertyEntry, value) == 8, "value at 8");
HL7_STATIC_ASSERT_32(offsetof(PropertyEntry, key) == 12, "key at 12");
HL7_STATIC_ASSERT_32(sizeof(TokenChunk) == 20, "TokenChunk header is 20 bytes");
HL7_STATIC_ASSERT_32(offsetof(TokenChunk, data) == 4, "data at 4");
HL7_STATIC_ASSERT_32(offsetof(TokenChunk, writePos) == 8, "writePos at 8");
HL7_STATIC_ASSERT_32(offsetof(TokenChunk, end) == 12, "end at 12");
HL7_STATIC_ASSERT_32(offsetof(TokenChunk, next) == 16, "next at 16");

HL7_STATIC_ASSERT_64(HL7_HOSTSERVICES_STATE_OFFSET == 320, "state at 320");
HL7_STATIC_ASSERT_64(HL7_HOSTSERVICES_ALLOCATE_OFFSET == 328, "allocate at 328");
HL7_STATIC_ASSERT_64(HL7_HOSTSERVICES_FREE_OFFSET == 336, "free at 336");
HL7_STATIC_ASSERT_64(HL7_HOSTSTREAM_READ_OFFSET == 72, "read at 72");
HL7_STATIC_ASSERT_64(HL7_PROPERTIES_LIST_OFFSET == 304, "list field at 304");
HL7_STATIC_ASSERT_64(sizeof(ReaderContext) == 72, "72-byte context");
HL7_STATIC_ASSERT_64(sizeof(PropertyList) == 16, "PropertyList is 16 bytes");
HL7_STATIC_ASSERT_64(offsetof(PropertyList, entries) == 8, "entries at 8");
HL7_STATIC_ASSERT_64(sizeof(PropertyEntry) == 24, "PropertyEntry is 24 bytes");
HL7_STATIC_ASSERT_64(offsetof(PropertyEntry, valueFlag) == 4, "valueFlag at 4");
HL7_STATIC_ASSERT_64(offsetof(PropertyEntry, value) == 8, "value at 8");
HL7_STATIC_ASSERT_64(offsetof(PropertyEntry, key) == 16, "key at 16");
HL7_STATIC_ASSERT_64(sizeof(TokenChunk) == 40, "TokenChunk header is 40 bytes");
HL7_STATIC_ASSERT_64(offsetof(TokenChunk, data) == 8, "data at 8");
HL7_STATIC_ASSERT_64(offsetof(TokenChunk, writePos) == 16, "writePos at 16");
HL7_STATIC_ASSERT_64(offsetof(TokenChunk, end) == 24, "end at 24");
HL7_STATIC_ASSERT_64(offsetof(TokenChunk, next) == 32, "next at 32");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HL7READER_HOST_ABI_H */
