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
    READER_ERR_INVALID = 6  /* no context, no parser, a null argument, or no properties */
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
/* allocatorState is the address of the HostServices allocator-state slot
 * (slot 40), never its value. allocate returns null when the memory cannot
 * be had; sizes that would leave the signed 32-bit range are requested as
 * HL7_OVERSIZE_REQUEST, which a host is expected to refuse. */
typedef void* (HL7READER_CALL *HostAllocateFn)(void* allocatorState, uint32_t size);
typedef void (HL7READER_CALL *HostFreeFn)(void* allocatorState, void* block);
/* Fills buffer with up to count bytes of the document and returns how many;
 * fewer than count only for the last part, 0 once nothing is left. */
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
 * chunk size. The module owns both until ReaderDestroy. */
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
typedef ReaderContext* (HL7READER_CALL *ReaderCreateFn)(void* arg1, void* arg2, int32_t* created,
                                                        void* services, void* arg5);
typedef int32_t (HL7READER_CALL *ReaderDestroyFn)(ReaderContext* context);
typedef int32_t (HL7READER_CALL *ReaderOpenFn)(ReaderContext* context, void* arg2, void* arg3,
                                               void* stream);
typedef int32_t (HL7READER_CALL *ReaderNextChunkFn)(ReaderContext* context, void* buffer,
                                                    uint32_t* count, int32_t* progress,
                                                    int32_t chunkSize);
typedef int32_t (HL7READER_CALL *ReaderPropertiesFn)(ReaderContext* context, void* record,
                                                     int32_t mode);
typedef int32_t (HL7READER_CALL *ReaderCharsetFn)(ReaderContext* context, int32_t* out);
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
