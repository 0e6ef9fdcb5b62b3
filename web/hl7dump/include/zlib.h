/* The part of zlib's inflate interface the host kit uses, for hl7dump-wasm:
 * the inflater behind it is node's own zlib (node_inflate.c and
 * node_inflate.js in the folder above), as no zlib is compiled into the
 * WebAssembly build. */
#ifndef HL7_WEB_ZLIB_H
#define HL7_WEB_ZLIB_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Bytef;
typedef unsigned int uInt;

typedef struct z_stream_s {
    Bytef* next_in;
    uInt avail_in;
    Bytef* next_out;
    uInt avail_out;
    char* msg;       /* the inflater's last error message, or null */
    int handle;      /* the inflater on the JavaScript side; 0 for none */
} z_stream;

#define Z_NO_FLUSH 0
#define Z_FINISH 4

#define Z_OK 0
#define Z_STREAM_END 1
#define Z_NEED_DICT 2
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR (-3)
#define Z_MEM_ERROR (-4)
#define Z_BUF_ERROR (-5)

/* windowBits is 15 + 16 (gzip) for every caller; gzip is what node inflates. */
int inflateInit2(z_stream* z, int windowBits);
int inflate(z_stream* z, int flush);
int inflateReset(z_stream* z);
int inflateEnd(z_stream* z);

#ifdef __cplusplus
}
#endif

#endif
