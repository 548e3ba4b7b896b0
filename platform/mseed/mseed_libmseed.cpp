// Whole records through libmseed: header facts and integer samples (see mseed_libmseed.h).
//
// libmseed is given a private, aligned copy of the record (it may work on its buffer in
// place) and only after this file has checked what libmseed would otherwise trust: the
// record length from blockette 1000 against the bytes there are, the data offset against
// the record, and the sample count against the data area for the fixed-width encodings.
#include "mseed/mseed_libmseed.h"

#include <cstring>
#include <memory>

#include "keld/byteorder.h"
#include "keld/msglog.h"

#include <libmseed.h>

namespace {

constexpr int kFixedHeaderSize = 48;
constexpr int kSteimFrameSize = 64;
// At most 7 differences in each of the 15 data words of a frame (Steim-2).
constexpr int kSteimMaxPerFrame = 105;
// Words of the first Steim frame: control, first sample (X0), last sample (Xn).
constexpr int kSteimX0Offset = 4;
constexpr int kSteimXnOffset = 8;

struct RecordFree {
    void operator()(MSRecord* msr) const { msr_free(&msr); }
};
using RecordPtr = std::unique_ptr<MSRecord, RecordFree>;

// Unpacks the header (and the samples when dataflag is set) of a copy of the record.
int unpack(std::vector<char>& copy, RecordPtr& out, int dataflag) {
    MSRecord* msr = nullptr;
    int rc = msr_unpack(copy.data(), static_cast<int>(copy.size()), &msr, static_cast<flag>(dataflag), 0);
    out.reset(msr);
    return rc;
}

// Bytes per sample of the fixed-width integer encodings; 0 for the others.
int fixedWidth(int encoding) {
    switch (encoding) {
    case DE_INT16:
    case DE_CDSN:
    case DE_SRO:
    case DE_DWWSSN: return 2;
    case DE_INT32: return 4;
    default: return 0;
    }
}

bool isSteim(int encoding) { return encoding == DE_STEIM1 || encoding == DE_STEIM2; }

// The encodings whose samples come out as 32-bit integers.
bool isIntegerEncoding(int encoding) { return fixedWidth(encoding) > 0 || isSteim(encoding); }

int32_t wordAt(const char* p, int byteorder) {
    return static_cast<int32_t>(byteorder == 1 ? be32_get(p) : le32_get(p));
}

// Checks the data area against what the header announces; logs and returns false when the
// samples cannot lie inside the record.
bool dataFits(const MseedRecordFacts& f) {
    int64_t area = static_cast<int64_t>(f.reclen) - f.dataoffset;
    if (f.dataoffset < kFixedHeaderSize || area <= 0) {
        msglog_log(0, "mseed_unpack_data: data offset %d lies outside the record of %d bytes", f.dataoffset, f.reclen);
        return false;
    }
    int width = fixedWidth(f.encoding);
    if (width > 0 && static_cast<int64_t>(f.nsamp) * width > area) {
        msglog_log(0, "mseed_unpack_data: %d samples of %d bytes do not fit in the %lld data bytes", f.nsamp, width,
                   static_cast<long long>(area));
        return false;
    }
    if (isSteim(f.encoding) && area < kSteimFrameSize) {
        msglog_log(0, "mseed_unpack_data: %lld data bytes hold no Steim frame", static_cast<long long>(area));
        return false;
    }
    if (isSteim(f.encoding) && f.nsamp > area / kSteimFrameSize * kSteimMaxPerFrame) {
        msglog_log(0, "mseed_unpack_data: %d samples cannot lie in %lld bytes of Steim frames", f.nsamp,
                   static_cast<long long>(area));
        return false;
    }
    return true;
}

int recordFacts(const char* bytes, int nbytes, MseedRecordFacts* facts) {
    *facts = MseedRecordFacts{};
    if (bytes == nullptr || nbytes < kFixedHeaderSize) {
        msglog_log(0, "mseed_unpack_header: %d bytes cannot hold a record header", nbytes);
        return -1;
    }
    int reclen = ms_detect(bytes, nbytes);
    if (reclen < 0) {
        msglog_log(0, "mseed_unpack_header: the bytes are not a miniSEED record");
        return -1;
    }
    if (reclen < MINRECLEN || reclen > MAXRECLEN) {
        msglog_log(0, "mseed_unpack_header: record length %d unknown or outside %d to %d", reclen, MINRECLEN,
                   MAXRECLEN);
        return -1;
    }
    facts->reclen = reclen;
    if (reclen > nbytes) return 1;

    std::vector<char> copy(bytes, bytes + reclen);
    RecordPtr msr;
    int rc = unpack(copy, msr, 0);
    if (rc != MS_NOERROR || !msr) {
        msglog_log(0, "mseed_unpack_header: %s", ms_errorstr(rc));
        return -1;
    }
    facts->nsamp = static_cast<int>(msr->samplecnt);
    facts->samprate = msr_samprate(msr.get());
    facts->starttime = static_cast<double>(msr_starttime(msr.get())) / HPTMODULUS;
    facts->encoding = msr->encoding;
    facts->byteorder = msr->byteorder == 0 ? 0 : 1;
    facts->dataoffset = msr->fsdh ? msr->fsdh->data_offset : 0;
    return 0;
}

int recordSamples(const char* bytes, int reclen, std::vector<int32_t>& samples) {
    samples.clear();
    MseedRecordFacts f;
    if (recordFacts(bytes, reclen, &f) != 0 || f.reclen != reclen) {
        if (f.reclen != 0 && f.reclen != reclen) {
            msglog_log(0, "mseed_unpack_data: the record is %d bytes, not %d", f.reclen, reclen);
        }
        return -1;
    }
    if (!isIntegerEncoding(f.encoding)) {
        msglog_log(0, "mseed_unpack_data: encoding %d gives no integer samples", f.encoding);
        return -1;
    }
    if (f.nsamp == 0) return 0;
    if (!dataFits(f)) return -1;

    std::vector<char> copy(bytes, bytes + reclen);
    RecordPtr msr;
    int rc = unpack(copy, msr, 1);
    if (msr && msr->datasamples != nullptr && msr->sampletype == 'i' && msr->numsamples > 0) {
        const int32_t* out = static_cast<const int32_t*>(msr->datasamples);
        samples.assign(out, out + msr->numsamples);
    }
    if (rc != MS_NOERROR) {
        msglog_log(0, "mseed_unpack_data: %s", ms_errorstr(rc));
        return -1;
    }
    if (static_cast<int64_t>(samples.size()) != f.nsamp) {
        msglog_log(0, "mseed_unpack_data: %zu samples decoded, the header announces %d", samples.size(), f.nsamp);
        return -1;
    }
    if (isSteim(f.encoding)) {
        const char* frame = bytes + f.dataoffset;
        int32_t x0 = wordAt(frame + kSteimX0Offset, f.byteorder);
        int32_t xn = wordAt(frame + kSteimXnOffset, f.byteorder);
        if (samples.front() != x0 || samples.back() != xn) {
            msglog_log(0, "mseed_unpack_data: Steim integrity check failed (first %d, X0 %d; last %d, Xn %d)",
                       samples.front(), x0, samples.back(), xn);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int mseed_record_facts(const char* bytes, int nbytes, MseedRecordFacts* facts) {
    MseedMessages messages;
    int rc = recordFacts(bytes, nbytes, facts);
    if (rc < 0) messages.drop();  // the refusal's reason is logged
    return rc;
}

int mseed_record_samples(const char* bytes, int reclen, std::vector<int32_t>& samples) {
    MseedMessages messages;
    int rc = recordSamples(bytes, reclen, samples);
    if (rc < 0) messages.drop();  // the refusal's reason is logged
    return rc;
}
