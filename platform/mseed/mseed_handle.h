// The insides of the miniSEED record handle, shared by the files of this service only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mseed/mseed.h"

struct Mseed {
    const unsigned char* record = nullptr;  // the caller's bytes, not owned
    int reclen = 0;
    int nsamp = 0;
    int steimLevel = 1;
    int wordOrder = MSEED_BIG_ENDIAN;
    double samprate = 0.0;
    double starttime = 0.0;
    int32_t* samples = nullptr;  // decoded samples, owned (malloc'ed)
    int64_t samplesCapacity = 0;
    // libmseed's messages about the record whose header was read, kept for the read of its
    // samples: logged with that read's, or dropped when it refuses the record.
    std::vector<std::string> libmseedKept;
};
