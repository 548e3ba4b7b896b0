// Helpers of the data-path tests: frames from bytes and bytes around a payload.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "cd11.h"
#include "cd11_fixtures.h"
#include "keld/byteorder.h"
#include "test_config.h"

namespace datapath {

using fixtures::Bytes;

inline constexpr int kTrailerSize = 16;  // key identifier 0, no signature, CRC
inline constexpr int kCrcSize = 8;

inline std::shared_ptr<CD11Frame> readFrame(const Bytes& bytes) {
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    return std::make_shared<CD11Frame>(in);
}

inline Bytes bytesOf(const CD11Frame& frame) {
    const char* start = reinterpret_cast<const char*>(frame.frameBufPtr());
    return Bytes(start, start + frame.frameSize());
}

inline Bytes payloadOf(const CD11Frame& frame) {
    const char* start = reinterpret_cast<const char*>(frame.payloadBufPtr());
    return Bytes(start, start + frame.payloadSize());
}

// Rewrites the CRC (the last 8 bytes) of whole frame bytes.
inline void fixCrc(Bytes& frame) {
    char* crc = frame.data() + frame.size() - kCrcSize;
    be64_put(crc, 0);
    be64_put(crc, CD11FrameTrailer::calculateCRC(reinterpret_cast<const unsigned char*>(frame.data()), frame.size()));
}

// An unsigned frame of the type around the payload, from creator "TEST" to "0", with a
// correct CRC.
inline Bytes frameAround(CD11FrameType type, const Bytes& payload, int64_t sequence = 0) {
    Bytes frame(fixtures::kFrameHeaderSize + payload.size() + kTrailerSize, '\0');
    be32_put(frame.data(), static_cast<uint32_t>(type));
    be32_put(frame.data() + fixtures::kTrailerOffsetPos,
             static_cast<uint32_t>(fixtures::kFrameHeaderSize + payload.size()));
    std::memcpy(frame.data() + 8, "TEST", 4);
    frame[16] = '0';
    be64_put(frame.data() + fixtures::kSequencePos, static_cast<uint64_t>(sequence));
    std::copy(payload.begin(), payload.end(), frame.begin() + fixtures::kFrameHeaderSize);
    fixCrc(frame);
    return frame;
}

}  // namespace datapath
