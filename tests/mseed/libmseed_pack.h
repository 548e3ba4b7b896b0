// Test helper: Steim records packed by libmseed, the independent reference
// implementation (used by tests and benchmarks only, never by the libraries).
#pragma once

#include <libmseed.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace mseedfix {

// Packs the samples into 512-byte records of the Steim level (1 or 2) and word order
// (1 big-endian, 0 little-endian); returns the records back to back.
inline std::vector<unsigned char> libmseedPack(std::vector<int32_t> samples, int level, int wordOrder,
                                               int reclen = 512) {
    std::vector<unsigned char> out;
    MSRecord* msr = msr_init(nullptr);
    if (!msr) throw std::runtime_error("msr_init");
    std::strcpy(msr->network, "XX");
    std::strcpy(msr->station, "TEST");
    std::strcpy(msr->channel, "BHZ");
    msr->dataquality = 'D';
    msr->starttime = 0;
    msr->samprate = 40.0;
    msr->reclen = reclen;
    msr->encoding = level == 1 ? DE_STEIM1 : DE_STEIM2;
    msr->byteorder = static_cast<int8_t>(wordOrder);
    msr->datasamples = samples.data();
    msr->numsamples = static_cast<int64_t>(samples.size());
    msr->sampletype = 'i';
    int64_t packed = 0;
    auto handler = [](char* record, int length, void* arg) {
        auto* bytes = static_cast<std::vector<unsigned char>*>(arg);
        bytes->insert(bytes->end(), record, record + length);
    };
    int records = msr_pack(msr, handler, &out, &packed, 1, 0);
    msr->datasamples = nullptr;
    msr_free(&msr);
    if (records < 0 || packed != static_cast<int64_t>(samples.size())) throw std::runtime_error("msr_pack failed");
    return out;
}

}  // namespace mseedfix
