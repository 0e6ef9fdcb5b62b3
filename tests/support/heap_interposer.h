/*
 * The test programs' own malloc, calloc, realloc, free and aligned forms:
 * each call goes on to the C library, and the calls being watched are
 * counted and can be refused. A call is watched when it returns into the
 * watched module (so the host's bookkeeping and the test are never hit), and
 * every call is while hl7_heap_watch_all is on (what the C library or a
 * runtime does on the module's behalf included). Blocks taken by watched
 * calls are followed until they are freed, by whoever frees them.
 *
 * Not available under the sanitizers (they bring their own malloc) or on
 * Windows (a DLL's imports cannot be interposed): hl7_heap_supported() says.
 * The counters are shared by every thread.
 */
#ifndef HL7TEST_HEAP_INTERPOSER_H
#define HL7TEST_HEAP_INTERPOSER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when this build's heap calls can be counted and refused. */
int hl7_heap_supported(void);

/* Watches the calls of the loaded module holding this code address (any
 * function of it); a null address watches no module. */
void hl7_heap_watch_module(const void* code);

/* While on, every call is watched, whoever makes it. */
void hl7_heap_watch_all(int on);

/* Refuse the n-th watched allocation from now on (1 = the next one), or every
 * one from the n-th on; 0 disarms. Both start the counters from zero. */
void hl7_heap_fail_at(uint64_t n);
void hl7_heap_fail_from(uint64_t n);

/* While on, every watched allocation is refused (the counters go on). */
void hl7_heap_refuse_all(int on);

/* Watched allocations since the last arming, and how many were refused. */
uint64_t hl7_heap_requests(void);
uint64_t hl7_heap_refusals(void);

/* Blocks taken by watched calls and not freed yet (all time); -1 when there
 * were too many to follow. */
int64_t hl7_heap_live_blocks(void);

#ifdef __cplusplus
}
#endif

#endif
