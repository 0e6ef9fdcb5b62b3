/* zlib's inflate interface (include/zlib.h) over node's zlib: the stream's
 * state lives on the JavaScript side (node_inflate.js), which reads and
 * moves next_in, avail_in, next_out and avail_out as zlib would. */
#include <emscripten.h>
#include <zlib.h>

EM_JS(int, hl7_inflate_open, (void), { return Module.hl7Inflate.open(); });
EM_JS(int, hl7_inflate_step, (z_stream* z, int finish, char* message, int messageSize),
      { return Module.hl7Inflate.step(z, finish, message, messageSize); });
EM_JS(void, hl7_inflate_reset, (int handle), { Module.hl7Inflate.reset(handle); });
EM_JS(void, hl7_inflate_close, (int handle), { Module.hl7Inflate.close(handle); });

/* The last error message; the kit reads it at once, on its one thread. */
static char message[256];

int inflateInit2(z_stream* z, int windowBits) {
    (void)windowBits;
    z->msg = 0;
    z->handle = hl7_inflate_open();
    return z->handle > 0 ? Z_OK : Z_MEM_ERROR;
}

int inflate(z_stream* z, int flush) {
    const int result = hl7_inflate_step(z, flush == Z_FINISH, message, (int)sizeof message);
    z->msg = result == Z_DATA_ERROR ? message : 0;
    return result;
}

int inflateReset(z_stream* z) {
    hl7_inflate_reset(z->handle);
    z->msg = 0;
    return Z_OK;
}

int inflateEnd(z_stream* z) {
    if (z->handle > 0) hl7_inflate_close(z->handle);
    z->handle = 0;
    return Z_OK;
}
