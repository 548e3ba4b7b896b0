// Codecs of the grid and floating-point packets.
//
//   gr   i16 version, i32 L, then L grid bytes: nx, ny, nz (i32), grid_time, grid_aux and
//        20 grid_params (f64), nx x-coordinates, ny y-coordinates, nx*ny*nz values (f32),
//        then eight texts, each its characters and a NUL (an absent text a lone NUL).
//        The grid lives behind the Packet's pkthook, a Hook whose type is GRID_HOOK_TAG
//        and whose p is a BUGrid record.
//   flt  u8 version (1 or 2; 0 read only), then the channels with 32-bit float samples,
//        which a PktChannel's data holds bit for bit in its int elements.
//
// Counts read from a packet (nx, ny, nz, nsamp, nchannels) are checked against the bytes
// present, in 64-bit arithmetic, before anything is allocated for them.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Packets_codecs.h"
#include "Packets_grid.h"
#include "PktCodec.h"
#include "keld/bugrid.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/process.h"
#include "keld/tbl.h"

namespace {

// The gr header in front of the grid bytes is a 2-byte version and the 4-byte length L, 6 bytes in
// all.
constexpr int kGridHeaderSize = 6;
// The fixed part of the grid bytes is three 4-byte sizes (12 bytes) plus grid_time, grid_aux and
// the 20 params as 8-byte doubles (176 bytes), 188 bytes in all.
constexpr int64_t kGridFixedBytes = 188;
constexpr int kGridTexts = 8;
// Largest grid the encoder writes: its bytes and the packet header must fit an int.
constexpr int64_t kMaxGridBytes = INT32_MAX - 64;

constexpr int kFltMaxVersion0Channels = 24;
constexpr int kFltMaxNsamp = 100000;
// A channel's sample count travels as a 16-bit integer, so 32767 is the most an encoded flt
// channel can hold.
constexpr int kFltMaxEncodedNsamp = 32767;
// Names take fixed 10-byte texts in versions 0 and 1 and 32-byte ctext fields in version 2.
constexpr int kFlt1NameWidth = 10;
constexpr int kFlt2NameWidth = 32;
constexpr int kSegtypeChars = 2;

// The index must be 0 to kGridTexts-1, and texts travel in this order. The field's address is
// returned so callers can read the text pointer and also replace it.
char** grid_text(BUGrid* grid, int i) {
    char** texts[kGridTexts] = {&grid->xgrid_text1, &grid->xgrid_text2, &grid->ygrid_text1, &grid->ygrid_text2,
                                &grid->data_text1,  &grid->data_text2,  &grid->data_text3,  &grid->data_text4};
    return texts[i];
}

// The product is formed in 64 bits so three 32-bit sizes cannot overflow: 1000 x 1000 x 3000 gives
// 3e9.
int64_t grid_values(const BUGrid* grid) { return int64_t(grid->nx) * grid->ny * grid->nz; }

// The grid bytes' length L, or -1 (logged) when the record cannot be written.
int64_t grid_length(BUGrid* grid) {
    if (grid->nx < 0 || grid->ny < 0 || grid->nz < 0) {
        msglog_log(0, "stuff_bugrid: negative grid size %d x %d x %d.\n", grid->nx, grid->ny, grid->nz);
        return -1;
    }
    const int64_t values = grid_values(grid);
    // The value count is bounded before 4 * values is formed. An array is required only when its
    // count is positive, so an axis of size 0 may have a null array.
    if (values > kMaxGridBytes / 4 || (grid->nx > 0 && grid->xgrid_coords == nullptr) ||
        (grid->ny > 0 && grid->ygrid_coords == nullptr) || (values > 0 && grid->data == nullptr)) {
        msglog_log(0, "stuff_bugrid: grid of %d x %d x %d has missing or oversized arrays.\n", grid->nx, grid->ny,
                   grid->nz);
        return -1;
    }
    // kGridTexts counts one NUL per text, and a null text counts as empty. For example, 2 x 3 x 1
    // gives 188 + 4*(2+3+6) + 8 = 240 bytes, plus the text lengths.
    int64_t length = kGridFixedBytes + 4 * (int64_t(grid->nx) + grid->ny + values) + kGridTexts;
    for (int i = 0; i < kGridTexts; i++) {
        const char* text = *grid_text(grid, i);
        length += text ? int64_t(std::strlen(text)) : 0;
    }
    if (length > kMaxGridBytes) {
        msglog_log(0, "stuff_bugrid: grid of %ld bytes is too large.\n", long(length));
        return -1;
    }
    return length;
}

void put_floats(unsigned char*& p, const float* values, int64_t n) {
    // p advances by reference, so successive put_ calls lay the fields back to back in the order
    // unstuff_bugrid reads them.
    for (int64_t i = 0; i < n; i++, p += 4) {
        befloat_put(p, values[i]);
    }
}

void put_double(unsigned char*& p, double v) {
    bedouble_put(p, v);
    p += 8;
}

void put_int(unsigned char*& p, int v) {
    be32_put(p, static_cast<uint32_t>(v));
    p += 4;
}

}  // namespace

int stuff_bugrid(Hook* hook, unsigned char** buffer, int* length, int* capacity, double* time) {
    if (hook == nullptr) {
        msglog_log(0, "stuff_bugrid: NULL pkthook.\n");
        return -1;
    }
    if (hook->type != GRID_HOOK_TAG || hook->p == nullptr) {
        msglog_log(0, "stuff_bugrid: Wrong pkthook type.\n");
        return -1;
    }
    BUGrid* grid = static_cast<BUGrid*>(hook->p);
    const int64_t L = grid_length(grid);
    if (L < 0) {
        return -1;
    }
    // A buffer of at least L bytes is reused. Otherwise realloc grows it, or allocates one when it
    // is null, and on failure the old buffer is left as it was.
    if (*buffer == nullptr || *capacity < L) {
        const bool growing = *buffer != nullptr;
        unsigned char* bigger = static_cast<unsigned char*>(std::realloc(*buffer, size_t(L)));
        if (bigger == nullptr) {
            msglog_log(
                MSGLOG_SYSERR,
                growing ? "stuff_bugrid: realloc(packet,%ld) error.\n" : "stuff_bugrid: malloc(packet,%ld) error.\n",
                long(L));
            return -1;
        }
        *buffer = bigger;
        *capacity = int(L);
    }
    // The text loop copies only characters and steps over each terminator, so this zeroing is what
    // supplies every NUL, including the lone NUL of a null or empty text.
    std::memset(*buffer, 0, size_t(L));
    unsigned char* p = *buffer;
    put_int(p, grid->nx);
    put_int(p, grid->ny);
    put_int(p, grid->nz);
    put_double(p, grid->grid_time);
    put_double(p, grid->grid_aux);
    for (double param : grid->grid_params) {
        put_double(p, param);
    }
    // The arrays follow the fixed fields in the order x coordinates, y coordinates, values.
    // grid_length has already required each array whose count is positive.
    put_floats(p, grid->xgrid_coords, grid->nx);
    put_floats(p, grid->ygrid_coords, grid->ny);
    put_floats(p, grid->data, grid_values(grid));
    for (int i = 0; i < kGridTexts; i++) {
        const char* text = *grid_text(grid, i);
        const size_t n = text ? std::strlen(text) : 0;
        if (n > 0) {
            std::memcpy(p, text, n);
        }
        p += n + 1;
    }
    *length = int(L);
    *time = grid->grid_time;
    return 0;
}

namespace {

// The grid hook in the slot, made or replaced as needed, with a record; null (logged) on failure.
BUGrid* grid_in_slot(Hook** slot) {
    // A grid hook already in the slot keeps its record, so unstuff_bugrid can keep arrays whose
    // sizes have not changed.
    if (*slot != nullptr && (*slot)->type != GRID_HOOK_TAG) {
        hook_free(slot);
    }
    if (*slot == nullptr) {
        *slot = hook_new(free_bugrid);
        if (*slot == nullptr) {
            msglog_log(0, "unstuff_bugrid: hook_new() error.\n");
            return nullptr;
        }
        (*slot)->type = GRID_HOOK_TAG;
    }
    if ((*slot)->p == nullptr) {
        (*slot)->p = bugrid_new();
        if ((*slot)->p == nullptr) {
            msglog_log(MSGLOG_SYSERR, "unstuff_bugrid: malloc(BUGrid,%ld) error.\n", long(sizeof(BUGrid)));
            return nullptr;
        }
    }
    return static_cast<BUGrid*>((*slot)->p);
}

// Replaces *array by one of n floats when `replace`; false (logged) when out of memory.
bool resize_floats(float** array, int64_t n, bool replace, const char* name) {
    // An array kept as it is will be overwritten by the read that follows.
    if (!replace) {
        return true;
    }
    // At least one float is allocated, so a zero count still yields a non-null array. The old
    // array is freed only once the new one exists, so a failure leaves it in place.
    float* fresh = static_cast<float*>(std::malloc(size_t(n > 0 ? n : 1) * sizeof(float)));
    if (fresh == nullptr) {
        msglog_log(MSGLOG_SYSERR, "unstuff_bugrid: malloc(%s,%ld) error.\n", name, long(n * 4));
        return false;
    }
    std::free(*array);
    *array = fresh;
    return true;
}

bool read_floats(PktReader& in, float* out, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        float v = 0;
        if (!in.f32(v)) {
            return false;
        }
        out[i] = v;
    }
    return true;
}

bool read_grid_text(PktReader& in, char** field) {
    const int64_t left = in.remaining();
    // The terminator is searched for only within the bytes left. When none is found, has(left + 1)
    // fails the reader, which reports a short packet.
    const void* nul = left > 0 ? std::memchr(in.here(), 0, size_t(left)) : nullptr;
    if (nul == nullptr) {
        return in.has(left + 1);
    }
    const int64_t n = static_cast<const char*>(nul) - in.here();
    // An empty text (a lone NUL) leaves the field null. Otherwise the characters and their NUL are
    // copied into a fresh string.
    if (n > 0) {
        *field = static_cast<char*>(std::malloc(size_t(n) + 1));
        if (*field == nullptr) {
            PKT_DIE_NOMEM(n + 1, "grid text");
        }
        std::memcpy(*field, in.here(), size_t(n) + 1);
    }
    return in.skip(n + 1);
}

}  // namespace

int unstuff_bugrid(PktReader& in, Hook** slot) {
    BUGrid* grid = grid_in_slot(slot);
    if (grid == nullptr) {
        return -1;
    }
    // The fixed fields are read without checking each one, and the single ok() test below catches
    // a short read. grid_time, grid_aux and the params land in the record before the sizes are
    // validated.
    int32_t nx = 0, ny = 0, nz = 0;
    in.i32(nx);
    in.i32(ny);
    in.i32(nz);
    in.f64(grid->grid_time);
    in.f64(grid->grid_aux);
    for (double& param : grid->grid_params) {
        in.f64(param);
    }
    if (!in.ok()) {
        return -1;
    }
    if (nx < 0 || ny < 0 || nz < 0) {
        msglog_log(0, "unstuff_bugrid: negative grid size %d x %d x %d.\n", nx, ny, nz);
        return -1;
    }
    // 4 bytes per coordinate and value, all inside the grid bytes, before any allocation.
    const int64_t room = in.remaining() / 4;
    const int64_t plane = int64_t(nx) * ny;
    // The test divides instead of multiplying, so nz * plane cannot overflow. For example, 100
    // bytes left give room 25; with nx 3 and ny 2, nz may be at most (25 - 5) / 6 = 3, which is 23
    // floats. On failure, has() raises the reader's short-packet error.
    if (int64_t(nx) + ny > room || (plane > 0 && nz > (room - nx - ny) / plane)) {
        in.has(in.remaining() + 1);
        return -1;
    }
    const int64_t values = plane * nz;
    // Each size is stored right after its array is settled, so a count never exceeds its array if
    // a later step fails. Coordinates are replaced when their count changes. Data is replaced only
    // when its capacity is short, so a smaller grid reuses the larger buffer.
    if (!resize_floats(&grid->xgrid_coords, nx, nx != grid->nx || grid->xgrid_coords == nullptr, "xgrid_coords")) {
        return -1;
    }
    grid->nx = nx;
    if (!resize_floats(&grid->ygrid_coords, ny, ny != grid->ny || grid->ygrid_coords == nullptr, "ygrid_coords")) {
        return -1;
    }
    grid->ny = ny;
    if (!resize_floats(&grid->data, values, grid->data == nullptr || grid->data_capacity < values, "data")) {
        return -1;
    }
    // values fits an int because it is bounded by the packet's bytes.
    if (grid->data_capacity < values) {
        grid->data_capacity = int(values);
    }
    grid->nz = nz;
    if (!read_floats(in, grid->xgrid_coords, nx) || !read_floats(in, grid->ygrid_coords, ny) ||
        !read_floats(in, grid->data, values)) {
        return -1;
    }
    // Old texts are freed and nulled first, so a text absent from the packet stays null and a
    // failure partway leaves no freed pointer behind.
    for (int i = 0; i < kGridTexts; i++) {
        std::free(*grid_text(grid, i));
        *grid_text(grid, i) = nullptr;
    }
    for (int i = 0; i < kGridTexts; i++) {
        if (!read_grid_text(in, grid_text(grid, i))) {
            return -1;
        }
    }
    (*slot)->p = grid;
    return 0;
}

// ---------------------------------------------------------------- gr

int stuff_gr(Packet* pkt, char*, double* time, char** packet, int* nbytes, int* packetsz) {
    // Version 0 is treated as unset and becomes 1 in the Packet itself.
    if (pkt->version == 0) {
        pkt->version = 1;
    }
    unsigned char* grid = nullptr;
    int length = 0;
    int capacity = 0;
    double grid_time = 0.0;
    // The grid bytes are built in a temporary buffer, which is freed on every path after being
    // copied behind the header.
    if (stuff_bugrid(pkt->pkthook, &grid, &length, &capacity, &grid_time) != 0) {
        std::free(grid);
        return -1;
    }
    // The bound covers the L grid bytes, the 6-byte header and 4 spare bytes.
    PktWriter out("stuff_gr", packet, packetsz, int64_t(length) + 10, PktWriter::DieWhenTooBig);
    out.i16(pkt->version);
    out.i32(length);
    out.bytes(grid, length);
    std::free(grid);
    if (!out.ok()) {
        return -1;
    }
    *nbytes = out.length();
    *time = grid_time != 0.0 ? grid_time : clock_now();
    return 0;
}

int unstuff_gr(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader header("unstuff_gr", packet, nbytes);
    int32_t length = 0;
    if (!header.i16(pkt->version) || !header.i32(length)) {
        return -1;
    }
    if (length < 0) {
        msglog_log(0, "unstuff_gr: grid length %d", length);
        return -1;
    }
    // This confirms that all L grid bytes follow the header before any grid field is read.
    if (!header.has(length)) {
        return -1;
    }
    // The grid must lie within its L bytes: a reader that ends there.
    PktReader in("unstuff_gr", packet, kGridHeaderSize + length);
    in.skip(kGridHeaderSize);
    return unstuff_bugrid(in, &pkt->pkthook);
}

// ---------------------------------------------------------------- flt

namespace {

// Names go in the order net, sta, chan, loc, which read_flt_names reads back with the same widths.
bool write_flt_names(PktWriter& out, int version, const PktChannel* achan) {
    for (const char* name : {achan->net, achan->sta, achan->chan, achan->loc}) {
        if (version == 1) {
            out.text(kFlt1NameWidth, name);
        } else {
            out.ctext(kFlt2NameWidth, name);
        }
    }
    return out.ok();
}

bool read_flt_names(PktReader& in, int version, PktChannel* achan) {
    for (char* name : {achan->net, achan->sta, achan->chan, achan->loc}) {
        if (version == 1) {
            in.text(kFlt1NameWidth, name, PKT_NAMESIZE);
        } else {
            in.ctext(kFlt2NameWidth, name, PKT_NAMESIZE);
        }
    }
    return in.ok();
}

// Float samples, bit for bit, after checking the packet holds them.
bool read_flt_samples(PktReader& in, PktChannel* achan, int64_t nsamp) {
    // has() is tested before pkt_reserve_samples, so an impossible count fails without allocating.
    // The float samples are copied as 32-bit patterns into the int array, and nsamp is set only
    // after all of them arrive.
    if (!in.has(nsamp * 4) || pkt_reserve_samples(achan, nsamp) != 0 || !in.i32s(achan->data, nsamp)) {
        return false;
    }
    achan->nsamp = int(nsamp);
    return true;
}

// Version 0 lays out every channel header first and then every channel's samples, so the counts
// are kept until all headers are read. This layout carries no loc name.
int unstuff_flt_version0(PktReader& in, double time, Packet* pkt) {
    int32_t nchannels = 0;
    if (!in.i32(nchannels)) {
        return -1;
    }
    if (nchannels > kFltMaxVersion0Channels || nchannels < 0) {
        msglog_log(0, "unstuff_flt: %d channels in a version-0 packet (0 to %d)", nchannels, kFltMaxVersion0Channels);
        return -1;
    }
    std::vector<int32_t> counts(size_t(nchannels), 0);
    for (int i = 0; i < nchannels; i++) {
        PktChannel* achan = pkt_channel(pkt, i);
        in.text(kFlt1NameWidth, achan->net, sizeof achan->net);
        in.text(kFlt1NameWidth, achan->sta, sizeof achan->sta);
        in.text(kFlt1NameWidth, achan->chan, sizeof achan->chan);
        in.f64(achan->samprate);
        in.f64(achan->calib);
        in.f64(achan->calper);
        in.text(kSegtypeChars, achan->segtype, kSegtypeChars + 1);
        in.i32(counts[size_t(i)]);
        achan->time = time;
        if (!in.ok()) {
            return -1;
        }
        if (counts[size_t(i)] < 0) {
            msglog_log(0, "unstuff_flt: channel %d has %d samples", i, counts[size_t(i)]);
            return -1;
        }
    }
    for (int i = 0; i < nchannels; i++) {
        if (!read_flt_samples(in, pkt_channel(pkt, i), counts[size_t(i)])) {
            return -1;
        }
    }
    // nchannels is set only once every channel has decoded.
    pkt->nchannels = nchannels;
    return 0;
}

}  // namespace

int stuff_flt(Packet* pkt, char*, double* time, char** packet, int* nbytes, int* packetsz) {
    // Channel 0 is required because its names and time become the packet's source parts and time.
    if (pkt->nchannels < 1) {
        msglog_complain(0, "stuff_flt: the packet has no channel 0");
        return -1;
    }
    int64_t total = 0;
    for (int i = 0; i < pkt->nchannels; i++) {
        PktChannel* achan = pkt_channel(pkt, i);
        // nsamp must fit the 16-bit count, so 40000 samples are refused rather than written with a
        // truncated count. The total is summed in 64 bits.
        if (achan->nsamp < 0 || achan->nsamp > kFltMaxEncodedNsamp || (achan->nsamp > 0 && achan->data == nullptr)) {
            msglog_log(0, "stuff_flt: channel %d holds %d samples (at most %d travel, with their buffer)", i,
                       achan->nsamp, kFltMaxEncodedNsamp);
            return -1;
        }
        total += achan->nsamp;
    }
    // The bound allows 4 bytes per sample, 164 bytes per channel and 20 more bytes. The
    // per-channel fields of version 2 (names, segtype, time, count and three floats) take 152 of
    // those 164 bytes.
    PktWriter out("stuff_flt", packet, packetsz, 4 * total + 164 * int64_t(pkt->nchannels) + 20,
                  PktWriter::DieWhenTooBig);
    // Version 0 is treated as unset and becomes 2. Only versions 1 and 2 are written.
    if (pkt->version == 0) {
        pkt->version = 2;
    }
    if (pkt->version != 1 && pkt->version != 2) {
        msglog_log(0, "bad pkt->version %d in flt", pkt->version);
        return -1;
    }
    out.u8(unsigned(pkt->version));
    out.i16(pkt->nchannels);
    // With a single channel, names and time are not written: unstuff_flt then takes the names from
    // the source parts and the time from its argument, which is why chan and loc go into the parts
    // only in that case.
    const bool several = pkt->nchannels > 1;
    for (int i = 0; i < pkt->nchannels; i++) {
        PktChannel* achan = pkt_channel(pkt, i);
        if (several) {
            write_flt_names(out, pkt->version, achan);
        }
        out.text(kSegtypeChars, achan->segtype);
        if (several) {
            out.f64(achan->time);
        }
        out.i16(achan->nsamp);
        // samprate, calib and calper travel as 32-bit floats, so they lose double precision.
        out.f32(achan->samprate);
        out.f32(achan->calib);
        out.f32(achan->calper);
        // Samples are written as the raw 32-bit patterns of the int elements.
        out.i32s(achan->data, achan->nsamp);
    }
    if (!out.ok()) {
        return -1;
    }
    PktChannel* first = pkt_channel(pkt, 0);
    // The net and sta of channel 0 always become the source net and sta, and snprintf truncates
    // them to the field size.
    std::snprintf(pkt->parts.src_net, sizeof pkt->parts.src_net, "%s", first->net);
    std::snprintf(pkt->parts.src_sta, sizeof pkt->parts.src_sta, "%s", first->sta);
    if (!several) {
        std::snprintf(pkt->parts.src_chan, sizeof pkt->parts.src_chan, "%s", first->chan);
        std::snprintf(pkt->parts.src_loc, sizeof pkt->parts.src_loc, "%s", first->loc);
    }
    *time = first->time;
    *nbytes = out.length();
    return 0;
}

int unstuff_flt(const char*, double time, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_flt", packet, nbytes);
    if (!in.u8(pkt->version)) {
        return -1;
    }
    // Versions above 2 are rejected, and version 0 is dispatched to its own layout.
    if (pkt->version > 2) {
        msglog_log(0, "bad pkt->version %d in flt", pkt->version);
        return -1;
    }
    if (pkt->version == 0) {
        return unstuff_flt_version0(in, time, pkt);
    }
    int nchannels = 0;
    if (!in.i16(nchannels)) {
        return -1;
    }
    if (nchannels < 0) {
        msglog_log(0, "unstuff_flt: %d channels", nchannels);
        return -1;
    }
    const bool several = nchannels > 1;
    for (int i = 0; i < nchannels; i++) {
        PktChannel* achan = pkt_channel(pkt, i);
        if (several) {
            read_flt_names(in, pkt->version, achan);
        } else {
            // A lone channel takes its names from the packet's source parts and its time from the
            // argument, matching what stuff_flt left out.
            pkt_copy_text(achan->net, sizeof achan->net, pkt->parts.src_net, sizeof pkt->parts.src_net);
            pkt_copy_text(achan->sta, sizeof achan->sta, pkt->parts.src_sta, sizeof pkt->parts.src_sta);
            pkt_copy_text(achan->chan, sizeof achan->chan, pkt->parts.src_chan, sizeof pkt->parts.src_chan);
            pkt_copy_text(achan->loc, sizeof achan->loc, pkt->parts.src_loc, sizeof pkt->parts.src_loc);
            achan->time = time;
        }
        in.text(kSegtypeChars, achan->segtype, kSegtypeChars + 1);
        if (several) {
            in.f64(achan->time);
        }
        int nsamp = 0;
        // These reads are unchecked until the single ok() test that follows them.
        in.i16(nsamp);
        in.f32(achan->samprate);
        in.f32(achan->calib);
        in.f32(achan->calper);
        if (!in.ok()) {
            return -1;
        }
        if (nsamp < 0 || nsamp > kFltMaxNsamp) {
            msglog_log(0, "achan->nsamp=%d (max=%d)", nsamp, kFltMaxNsamp);
            return -1;
        }
        if (!read_flt_samples(in, achan, nsamp)) {
            return -1;
        }
        // The channel count advances after each complete channel, so a failure leaves the packet
        // counting only the channels fully decoded.
        pkt->nchannels = i + 1;
    }
    pkt->nchannels = nchannels;
    return 0;
}
