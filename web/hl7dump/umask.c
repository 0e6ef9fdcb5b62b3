/* The file mode mask of the process, from node. The WebAssembly C library
 * keeps a mask of its own that starts at 0777, so a file whose mode
 * hl7dump sets from the mask (the -o output, written as a temporary and
 * renamed into place) would get no permission at all. */
#include <emscripten.h>
#include <sys/stat.h>

__attribute__((constructor)) static void UmaskFromNode(void) {
    umask((mode_t)EM_ASM_INT({ return process.umask(); }));
}
