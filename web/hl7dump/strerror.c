/* The error texts of hl7dump's messages, as on the GNU C library: the
 * WebAssembly C library words many causes differently ("I/O error" for
 * "Input/output error"), and hl7dump-wasm says what hl7dump says. These
 * replace the C library's strerror family whole (its texts live in the same
 * object as strerror, so no part of it can be kept). */
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

/* Turns errno values into fixed English texts. A switch maps each number it lists to a string
   literal and gives null for the rest. strerror is the one caller of that table and replaces null
   with a formatted text in a static buffer. The locale variants and strerror_r go through
   strerror, so every entry point words a cause the same way, and a text added or changed in the
   table reaches all of them. Cases use the errno names, so the numbers come from the platform's
   errno.h; two names with the same value cannot both be listed, as duplicate case labels do not
   compile. */
static const char* GnuText(int number) {
    switch (number) {
        /* Zero needs its own entry: without it strerror(0) would fall to the default and read
           "Unknown error 0". */
        case 0: return "Success";
        case EILSEQ: return "Invalid or incomplete multibyte or wide character";
        case EDOM: return "Numerical argument out of domain";
        case ERANGE: return "Numerical result out of range";
        case ENOTTY: return "Inappropriate ioctl for device";
        case EACCES: return "Permission denied";
        case EPERM: return "Operation not permitted";
        case ENOENT: return "No such file or directory";
        case ESRCH: return "No such process";
        case EEXIST: return "File exists";
        case EOVERFLOW: return "Value too large for defined data type";
        case ENOSPC: return "No space left on device";
        case ENOMEM: return "Cannot allocate memory";
        case EBUSY: return "Device or resource busy";
        case EINTR: return "Interrupted system call";
        case EAGAIN: return "Resource temporarily unavailable";
        case ESPIPE: return "Illegal seek";
        case EXDEV: return "Invalid cross-device link";
        case EROFS: return "Read-only file system";
        case ENOTEMPTY: return "Directory not empty";
        case ECONNRESET: return "Connection reset by peer";
        case ETIMEDOUT: return "Connection timed out";
        case ECONNREFUSED: return "Connection refused";
        case EHOSTDOWN: return "Host is down";
        case EHOSTUNREACH: return "No route to host";
        case EADDRINUSE: return "Address already in use";
        case EPIPE: return "Broken pipe";
        case EIO: return "Input/output error";
        case ENXIO: return "No such device or address";
        case ENOTBLK: return "Block device required";
        case ENODEV: return "No such device";
        case ENOTDIR: return "Not a directory";
        case EISDIR: return "Is a directory";
        case ETXTBSY: return "Text file busy";
        case ENOEXEC: return "Exec format error";
        case EINVAL: return "Invalid argument";
        case E2BIG: return "Argument list too long";
        case ELOOP: return "Too many levels of symbolic links";
        case ENAMETOOLONG: return "File name too long";
        case ENFILE: return "Too many open files in system";
        case EMFILE: return "Too many open files";
        case EBADF: return "Bad file descriptor";
        case ECHILD: return "No child processes";
        case EFAULT: return "Bad address";
        case EFBIG: return "File too large";
        case EMLINK: return "Too many links";
        case ENOLCK: return "No locks available";
        case EDEADLK: return "Resource deadlock avoided";
        case ENOTRECOVERABLE: return "State not recoverable";
        case EOWNERDEAD: return "Owner died";
        case ECANCELED: return "Operation canceled";
        case ENOSYS: return "Function not implemented";
        case ENOMSG: return "No message of desired type";
        case EIDRM: return "Identifier removed";
        case ENOSTR: return "Device not a stream";
        case ENODATA: return "No data available";
        case ETIME: return "Timer expired";
        case ENOSR: return "Out of streams resources";
        case ENOLINK: return "Link has been severed";
        case EPROTO: return "Protocol error";
        case EBADMSG: return "Bad message";
        case EBADFD: return "File descriptor in bad state";
        case ENOTSOCK: return "Socket operation on non-socket";
        case EDESTADDRREQ: return "Destination address required";
        case EMSGSIZE: return "Message too long";
        case EPROTOTYPE: return "Protocol wrong type for socket";
        case ENOPROTOOPT: return "Protocol not available";
        case EPROTONOSUPPORT: return "Protocol not supported";
        case ESOCKTNOSUPPORT: return "Socket type not supported";
        case ENOTSUP: return "Operation not supported";
        case EPFNOSUPPORT: return "Protocol family not supported";
        case EAFNOSUPPORT: return "Address family not supported by protocol";
        case EADDRNOTAVAIL: return "Cannot assign requested address";
        case ENETDOWN: return "Network is down";
        case ENETUNREACH: return "Network is unreachable";
        case ENETRESET: return "Network dropped connection on reset";
        case ECONNABORTED: return "Software caused connection abort";
        case ENOBUFS: return "No buffer space available";
        case EISCONN: return "Transport endpoint is already connected";
        case ENOTCONN: return "Transport endpoint is not connected";
        case ESHUTDOWN: return "Cannot send after transport endpoint shutdown";
        case EALREADY: return "Operation already in progress";
        case EINPROGRESS: return "Operation now in progress";
        case ESTALE: return "Stale file handle";
        case EREMOTEIO: return "Remote I/O error";
        case EDQUOT: return "Disk quota exceeded";
        case ENOMEDIUM: return "No medium found";
        case EMEDIUMTYPE: return "Wrong medium type";
        case EMULTIHOP: return "Multihop attempted";
        /* Null, not a text, because only strerror has a buffer to put the number in. Negative
           numbers end up here too. */
        default: return 0;
    }
}

/* The result is either a literal or the static buffer, so the caller must neither free it nor
   write to it. A text for an unlisted number lasts only until the next call with an unlisted
   number, which overwrites it. */
char* strerror(int number) {
    /* Large enough for any int: 14 characters of "Unknown error ", at most 11 for the number
       (-2147483648) and the terminator make 26. */
    static char unknown[32];
    const char* text = GnuText(number);
    /* The cast drops const only to fit the standard signature; the characters are still those of a
       literal. */
    if (text != 0) return (char*)text;
    snprintf(unknown, sizeof unknown, "Unknown error %d", number);
    return unknown;
}

/* The locale is ignored, so the text is the same English in every locale. Both this name and
   strerror_l are defined, so a reference to either is met here. */
char* __strerror_l(int number, locale_t locale) {
    (void)locale;
    return strerror(number);
}

char* strerror_l(int number, locale_t locale) { return __strerror_l(number, locale); }

/* Returns the error number itself, not -1 with errno set: 0 when the whole text fits, ERANGE when
   it does not. An unlisted number is no error here; its "Unknown error" text is copied like the
   others. */
int strerror_r(int number, char* buffer, size_t size) {
    const char* text = strerror(number);
    const size_t length = strlen(text);
    /* Must come before the length test: with size 0, size - 1 below would wrap round to the
       largest size_t. The buffer is not touched in this case. */
    if (size == 0) return ERANGE;
    /* Equal is already too long, as the terminator needs a byte: "Broken pipe" has 11 characters,
       so it is cut at size 11 and fits at size 12. */
    if (length >= size) {
        /* A cut text is still terminated: with size 7, "Broken pipe" leaves "Broken" and the zero
           byte. */
        memcpy(buffer, text, size - 1);
        buffer[size - 1] = 0;
        return ERANGE;
    }
    /* The extra byte is the terminator. */
    memcpy(buffer, text, length + 1);
    return 0;
}
