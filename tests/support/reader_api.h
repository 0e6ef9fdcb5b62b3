/*
 * reader_api.h: the module's entry points as the C test hosts load them:
 * dlopen, hl7GetReaderInterface, then each entry point from its slot of the
 * entry table. Header-only (static functions), for the hosts written in C.
 */
#ifndef HL7_TESTS_READER_API_H
#define HL7_TESTS_READER_API_H

#include <hl7reader/host_abi.h>

#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

typedef struct ReaderApi {
    ReaderCreateFn create;
    ReaderDestroyFn destroy;
    ReaderOpenFn open;
    ReaderNextChunkFn nextChunk;
    ReaderPropertiesFn properties;
    ReaderCharsetFn charset;
} ReaderApi;

/* Loads the module at path into *api; 0 with the cause in why (whySize
 * bytes) when it cannot be loaded, exports no entry function or leaves a
 * slot empty. */
static int LoadReaderApi(const char* path, ReaderApi* api, char* why, size_t whySize)
{
    static const struct {
        int slot;
        size_t offset;
    } kEntries[] = {
        {HL7_SLOT_CREATE, offsetof(ReaderApi, create)},
        {HL7_SLOT_DESTROY, offsetof(ReaderApi, destroy)},
        {HL7_SLOT_OPEN, offsetof(ReaderApi, open)},
        {HL7_SLOT_NEXT_CHUNK, offsetof(ReaderApi, nextChunk)},
        {HL7_SLOT_PROPERTIES, offsetof(ReaderApi, properties)},
        {HL7_SLOT_CHARSET, offsetof(ReaderApi, charset)},
    };
    void* table[HL7_ENTRY_TABLE_MIN_SLOTS] = {0};
    Hl7GetReaderInterfaceFn entry;
    void* symbol;
    size_t i;
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        snprintf(why, whySize, "cannot load the module: %s", dlerror());
        return 0;
    }
    symbol = dlsym(module, HL7_GET_READER_INTERFACE_NAME);
    if (!symbol) {
        snprintf(why, whySize, "the module has no %s", HL7_GET_READER_INTERFACE_NAME);
        return 0;
    }
    /* Function pointers travel through the void* slots; memcpy keeps that
     * within what C allows. */
    memcpy(&entry, &symbol, sizeof entry);
    entry(table);
    for (i = 0; i < sizeof kEntries / sizeof kEntries[0]; i++) {
        if (!table[kEntries[i].slot]) {
            snprintf(why, whySize, "entry table slot %d is empty", kEntries[i].slot);
            return 0;
        }
        memcpy((char*)api + kEntries[i].offset, &table[kEntries[i].slot], sizeof(void*));
    }
    return 1;
}

#endif
