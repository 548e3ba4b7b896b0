// Generated CD-1.1 data: the body of one Data frame of a station (channels carrying a sine
// wave as 4-byte big-endian integers, uncompressed, unsigned) and the CD11 lumo packet
// that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Pkt.h"

namespace cd11gen {

// One frame lasts this long.
inline constexpr int kFrameSeconds = 10;
inline constexpr int kFrameMillis = kFrameSeconds * 1000;

// Limits of what is generated (names as CD-1.1 channel strings hold them).
inline constexpr size_t kMaxNetChars = CD11_NET_MAX_CHARS;
inline constexpr size_t kMaxStaChars = CD11_SITE_NAME_SIZE;
inline constexpr size_t kMaxChanChars = CD11_CHANNEL_NAME_SIZE;
inline constexpr size_t kMaxChannels = 64;
inline constexpr int kMaxSps = 1000;

struct Station {
    std::string net;
    std::string sta;
    std::vector<std::string> channels;
    int sps = 40;
};

// Empty when the station can be generated, else the reason (a name too long or empty,
// no channel or too many, a sample rate outside 1..kMaxSps).
std::string checkStation(const Station& station);

// The data-frame body of the frame that begins at startMillis (epoch milliseconds).
// Throws std::invalid_argument for a station that checkStation refuses or a time that the
// CD-1.1 time text cannot hold.
std::vector<char> makeBody(const Station& station, int64_t startMillis);

// The CD11 lumo packet of a body: the channel records ("NET_STA_CHAN V" each), then the
// body. Throws std::runtime_error when the packet library refuses it.
std::vector<char> makePacket(const Station& station, const std::vector<char>& body);

// "NET_STA/CD11".
std::string sourceName(const Station& station);

// The sample of a channel (from 0) at a sample index counted from the epoch: a sine of a
// 5-second period whose amplitude grows with the channel.
int32_t sampleValue(size_t channel, int64_t sampleIndex, int sps);

}  // namespace cd11gen
