// Whole-packet compression over zstd (see blob.h for the frame).
//
// Expansion checks, in this order and before it allocates anything: the magic, the
// recorded length's range (up to the largest packet of the lumo), that the zstd frame
// records the same content size and ends exactly at the end of the input; then it expands,
// growing the output as it goes, and compares the length and the CRC.
// Every failed check is "not compressed": a packet that merely starts like a frame is
// still decoded as the packet it is. A frame that passes them but records more than the
// largest packet is a frame all the same, and is refused as too large (never taken for
// plain bytes); compression refuses such an original, so that no frame is made here that
// the expansion of this process would refuse.

#include "blob/blob.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "keld/byteorder.h"
#include "keld/crc32c.h"
#include "keld/process.h"

namespace {

constexpr unsigned char kMagic[4] = {0xD7, 0x42, 0x4C, 0x5A};
constexpr int kLengthPos = 4;
constexpr int kCrcPos = 8;
constexpr int kCompressionLevel = 3;

// ---------------------------------------------------------------- zstd contexts, one set per thread

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* compressor() {
    thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
    return ctx.get();
}

ZSTD_DCtx* expander() {
    thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
    return ctx.get();
}

// ---------------------------------------------------------------- buffers

bool validBlob(const Blob* out) { return out != nullptr && out->size >= 0 && (out->size == 0 || out->data != nullptr); }

// Grows the caller's buffer to at least capacity bytes; false when out of memory (the
// buffer is then as it was).
bool growTo(Blob* out, int capacity) {
    if (out->size >= capacity && out->data != nullptr) return true;
    void* data = std::realloc(out->size == 0 ? nullptr : out->data, static_cast<size_t>(capacity));
    if (data == nullptr) return false;
    out->data = static_cast<unsigned char*>(data);
    out->size = capacity;
    return true;
}

// The largest original a frame may record: the largest packet the lumo of this process
// carries (a frame claiming more is no packet of it, whatever it would expand to).
long largestOriginal() {
    long lumoMax = lumo_max_data_bytes();
    return lumoMax > 0 && lumoMax < BLOB_MAX_ORIGINAL ? lumoMax : BLOB_MAX_ORIGINAL;
}

// The output room an expansion starts with: a few times the frame, as packets compress,
// so that a frame that claims far more than it holds costs memory only as it expands.
long firstRoom(int nbytes) { return 64L * 1024 + 8L * nbytes; }

bool startsWithMagic(const unsigned char* in, int nbytes) {
    return nbytes > BLOB_HEADER_SIZE && std::memcmp(in, kMagic, sizeof kMagic) == 0;
}

// The recorded length when the header and the zstd frame agree and the frame fills the
// input exactly; -1 otherwise.
long checkedLength(const unsigned char* in, int nbytes) {
    uint32_t recorded = be32_get(in + kLengthPos);
    if (recorded == 0 || recorded > static_cast<uint32_t>(BLOB_MAX_ORIGINAL)) return -1;
    const unsigned char* frame = in + BLOB_HEADER_SIZE;
    size_t frameBytes = static_cast<size_t>(nbytes - BLOB_HEADER_SIZE);
    unsigned long long content = ZSTD_getFrameContentSize(frame, frameBytes);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content != recorded) return -1;
    size_t compressed = ZSTD_findFrameCompressedSize(frame, frameBytes);
    if (ZSTD_isError(compressed) || compressed != frameBytes) return -1;
    return static_cast<long>(recorded);
}

// blob_compress and blob_frame: any says whether a frame longer than the input is taken.
int compressInto(const void* in, int nbytes, Blob* out, bool any) {
    if (!validBlob(out) || nbytes < 0 || (in == nullptr && nbytes > 0)) return BLOB_BAD_ARGUMENT;
    out->nbytes = 0;
    if (nbytes > largestOriginal()) return BLOB_TOO_LARGE;
    if (nbytes == 0 || (!any && nbytes <= BLOB_HEADER_SIZE)) return BLOB_NOT_WORTH;
    size_t bound = ZSTD_compressBound(static_cast<size_t>(nbytes));
    if (any && bound > static_cast<size_t>(INT_MAX - BLOB_HEADER_SIZE)) return BLOB_TOO_LARGE;
    if (!growTo(out, any ? BLOB_HEADER_SIZE + static_cast<int>(bound) : nbytes)) return BLOB_NO_MEMORY;
    ZSTD_CCtx* cctx = compressor();
    if (cctx == nullptr) return BLOB_NO_MEMORY;
    // blob_compress: the frame must come out shorter than the input, nbytes - 1 bytes at most.
    size_t room = any ? bound : static_cast<size_t>(nbytes - 1 - BLOB_HEADER_SIZE);
    size_t written =
        ZSTD_compressCCtx(cctx, out->data + BLOB_HEADER_SIZE, room, in, static_cast<size_t>(nbytes), kCompressionLevel);
    if (ZSTD_isError(written)) {
        return ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall ? BLOB_NOT_WORTH : BLOB_FAILED;
    }
    std::memcpy(out->data, kMagic, sizeof kMagic);
    be32_put(out->data + kLengthPos, static_cast<uint32_t>(nbytes));
    be32_put(out->data + kCrcPos, keld::crc32c(0, in, static_cast<size_t>(nbytes)));
    out->nbytes = BLOB_HEADER_SIZE + static_cast<int>(written);
    return BLOB_OK;
}

}  // namespace

extern "C" {

uint32_t blob_crc32c(const void* data, long n) {
    if (data == nullptr || n <= 0) return 0;
    return keld::crc32c(0, data, static_cast<size_t>(n));
}

const char* blob_strerror(int code) {
    switch (code) {
    case BLOB_OK: return "done";
    case BLOB_NOT_COMPRESSED: return "not a compressed packet";
    case BLOB_BAD_ARGUMENT: return "bad arguments";
    case BLOB_NOT_WORTH: return "compression would not make it smaller";
    case BLOB_NO_MEMORY: return "out of memory";
    case BLOB_TOO_LARGE: return "the original is larger than the largest packet of the lumo";
    case BLOB_FAILED: return "the compressor failed";
    default: return "unknown whole-packet compression result";
    }
}

int blob_compress(const void* in, int nbytes, Blob* out) { return compressInto(in, nbytes, out, false); }

int blob_frame(const void* in, int nbytes, Blob* out) { return compressInto(in, nbytes, out, true); }

int blob_expand(const void* in, int nbytes, Blob* out) {
    const unsigned char* bytes = static_cast<const unsigned char*>(in);
    if (!validBlob(out) || nbytes < 0 || (bytes == nullptr && nbytes > 0)) return BLOB_BAD_ARGUMENT;
    out->nbytes = 0;
    if (!startsWithMagic(bytes, nbytes)) return BLOB_NOT_COMPRESSED;
    long length = checkedLength(bytes, nbytes);
    if (length < 0) return BLOB_NOT_COMPRESSED;
    if (length > largestOriginal()) return BLOB_TOO_LARGE;
    ZSTD_DCtx* dctx = expander();
    if (dctx == nullptr) return BLOB_NO_MEMORY;
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    ZSTD_inBuffer input{bytes + BLOB_HEADER_SIZE, static_cast<size_t>(nbytes - BLOB_HEADER_SIZE), 0};
    size_t produced = 0;
    for (;;) {
        // Room for what the frame may still produce, at most twice what it has produced.
        if (produced == static_cast<size_t>(out->size) || out->data == nullptr) {
            long room = out->size > 0 ? 2L * out->size : firstRoom(nbytes);
            if (!growTo(out, static_cast<int>(room < length ? room : length))) return BLOB_NO_MEMORY;
        }
        size_t capacity = out->size < length ? static_cast<size_t>(out->size) : static_cast<size_t>(length);
        if (produced == capacity) return BLOB_NOT_COMPRESSED;  // more than the frame recorded
        ZSTD_outBuffer output{out->data, capacity, produced};
        size_t taken = input.pos;
        size_t left = ZSTD_decompressStream(dctx, &output, &input);
        if (ZSTD_isError(left)) return BLOB_NOT_COMPRESSED;
        if (left == 0) {  // the frame is whole
            produced = output.pos;
            break;
        }
        if (output.pos == produced && input.pos == taken) return BLOB_NOT_COMPRESSED;  // no way on
        produced = output.pos;
    }
    if (produced != static_cast<size_t>(length) || input.pos != input.size) return BLOB_NOT_COMPRESSED;
    if (keld::crc32c(0, out->data, produced) != be32_get(bytes + kCrcPos)) return BLOB_NOT_COMPRESSED;
    out->nbytes = static_cast<int>(length);
    return BLOB_OK;
}

}  // extern "C"
