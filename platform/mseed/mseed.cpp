// The miniSEED record handle: creation, attributes and release (contract in mseed.h).
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "mseed/mseed_handle.h"

// nothrow new yields null instead of throwing, as the C contract promises; Mseed's member
// initializers supply the documented defaults.
Mseed* mseed_new(void) { return new (std::nothrow) Mseed(); }

void mseed_free(Mseed* handle) {
    if (!handle) return;
    // The samples buffer was malloc'ed, hence std::free; the record is the caller's and is never
    // freed here.
    std::free(handle->samples);
    delete handle;
}

int mseed_set(Mseed* handle, ...) {
    if (!handle) return -1;
    va_list args;
    va_start(args, handle);
    int rc = 0;
    // Each pair starts with an int code and the list ends at code 0; the code alone decides the
    // type of the next argument, so each case must read exactly that type.
    for (int code = va_arg(args, int); code != 0; code = va_arg(args, int)) {
        switch (code) {
        // Only the pointer is kept, so the caller's bytes must outlive any decode.
        case MSEED_RECORD: handle->record = static_cast<const unsigned char*>(va_arg(args, const void*)); break;
        case MSEED_RECLEN: handle->reclen = va_arg(args, int); break;
        case MSEED_NSAMP: handle->nsamp = va_arg(args, int); break;
        case MSEED_STEIM_LEVEL: handle->steimLevel = va_arg(args, int); break;
        case MSEED_WORDORDER: handle->wordOrder = va_arg(args, int); break;
        case MSEED_SAMPRATE: handle->samprate = va_arg(args, double); break;
        case MSEED_STARTTIME: handle->starttime = va_arg(args, double); break;
        // Reading stops at an unknown code, since its value's type and size are unknown and later
        // pairs could not be found.
        default: rc = -1; break;
        }
        if (rc) break;
    }
    va_end(args);
    return rc;
}

int mseed_get(Mseed* handle, ...) {
    if (!handle) return -1;
    va_list args;
    va_start(args, handle);
    int rc = 0;
    for (int code = va_arg(args, int); code != 0; code = va_arg(args, int)) {
        // A null address ends the list with -1; pairs before it have already been stored.
        void* address = va_arg(args, void*);
        if (!address) {
            rc = -1;
            break;
        }
        switch (code) {
        case MSEED_RECORD: *static_cast<const void**>(address) = handle->record; break;
        case MSEED_RECLEN: *static_cast<int*>(address) = handle->reclen; break;
        case MSEED_NSAMP: *static_cast<int*>(address) = handle->nsamp; break;
        case MSEED_STEIM_LEVEL: *static_cast<int*>(address) = handle->steimLevel; break;
        case MSEED_WORDORDER: *static_cast<int*>(address) = handle->wordOrder; break;
        case MSEED_SAMPRATE: *static_cast<double*>(address) = handle->samprate; break;
        case MSEED_STARTTIME: *static_cast<double*>(address) = handle->starttime; break;
        default: rc = -1; break;
        }
        if (rc) break;
    }
    va_end(args);
    return rc;
}

const char* mseed_strerror(int code) {
    switch (code) {
    case MSEED_EARG: return "bad arguments (no handle or record, or a bad level, word order, length or count)";
    case MSEED_ENOMEM: return "out of memory";
    // Nonnegative codes are steim_unpack error counts: 0 is clean, any positive count reads as
    // errors, other negatives are unknown.
    default: return code == 0 ? "decoded cleanly" : code > 0 ? "decoded with errors" : "unknown miniSEED result";
    }
}
