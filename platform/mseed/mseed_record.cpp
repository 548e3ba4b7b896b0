// The whole-record functions of the record handle (see mseed_record.h): the handle's
// attributes in, libmseed's reading of the record (mseed_libmseed.cpp) out.
#include "mseed/mseed_record.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "keld/msglog.h"
#include "mseed/mseed_handle.h"
#include "mseed/mseed_libmseed.h"

namespace {

// Blockette 1000 encoding codes for Steim-1 and Steim-2; any other encoding leaves
// MSEED_STEIM_LEVEL as it was.
constexpr int kSteim1 = 10;
constexpr int kSteim2 = 11;

const char* recordOf(const Mseed* handle) { return reinterpret_cast<const char*>(handle->record); }

}  // namespace

int mseed_unpack_header(Mseed* handle) {
    if (handle == nullptr || handle->record == nullptr) {
        msglog_log(0, "mseed_unpack_header: no record to decode");
        return -1;
    }
    // Messages kept from an earlier header belong to another record, so they are cleared before
    // this read.
    handle->libmseedKept.clear();
    MseedMessages messages;
    MseedRecordFacts facts;
    int rc = mseed_record_facts(recordOf(handle), handle->reclen, &facts);
    // The reader has already logged its one reason for the refusal.
    if (rc < 0) return -1;
    handle->reclen = facts.reclen;
    handle->nsamp = 0;
    // The record is longer than the bytes at hand, so the call succeeds with only the longer
    // length and zero samples.
    if (rc > 0) return 0;
    handle->nsamp = facts.nsamp;
    handle->samprate = facts.samprate;
    handle->starttime = facts.starttime;
    handle->wordOrder = facts.byteorder == 0 ? MSEED_LITTLE_ENDIAN : MSEED_BIG_ENDIAN;
    if (facts.encoding == kSteim1) handle->steimLevel = 1;
    if (facts.encoding == kSteim2) handle->steimLevel = 2;
    // A record with samples to decode: libmseed's messages wait for that read, which logs
    // them with its own or drops them with the record.
    if (facts.nsamp > 0 && facts.samprate != 0.0) handle->libmseedKept = messages.take();
    return 0;
}

int mseed_unpack_data(Mseed* handle, int** samples, int* count) {
    if (samples != nullptr) *samples = nullptr;
    if (count != nullptr) *count = 0;
    if (handle == nullptr || handle->record == nullptr || samples == nullptr || count == nullptr) {
        msglog_log(0, "mseed_unpack_data: no record or no place for the samples");
        return -1;
    }
    MseedMessages messages;
    // The header's messages go first, so one line covers both reads; clearing them keeps a second
    // decode from logging them again.
    messages.addEarlier(handle->libmseedKept);
    handle->libmseedKept.clear();
    std::vector<int32_t> decoded;
    int rc = mseed_record_samples(recordOf(handle), handle->reclen, decoded);
    // With no samples (text, floating point or none announced), *samples stays null and *count 0.
    if (decoded.empty()) return rc == 0 ? 0 : -1;
    // The buffer only grows, and its capacity counts samples, not bytes.
    if (static_cast<int64_t>(decoded.size()) > handle->samplesCapacity) {
        int32_t* grown = static_cast<int32_t*>(std::realloc(handle->samples, decoded.size() * sizeof(int32_t)));
        if (grown == nullptr) {
            // Out of memory is this refusal's reason, so libmseed's messages are dropped.
            messages.drop();
            msglog_log(MSGLOG_SYSERR, "mseed_unpack_data: no memory for %zu samples", decoded.size());
            return -1;
        }
        handle->samples = grown;
        handle->samplesCapacity = static_cast<int64_t>(decoded.size());
    }
    // The samples of a failed decode are given too, with -1.
    std::memcpy(handle->samples, decoded.data(), decoded.size() * sizeof(int32_t));
    *samples = handle->samples;
    *count = static_cast<int>(decoded.size());
    return rc == 0 ? 0 : -1;
}
