// Wire layouts that two payload kinds share, and their shared helpers; private to the frame
// library. The connection request and response have one 32-byte layout; the option
// request and response have one layout of three integers followed by the option's value.
#pragma once

#include <string>

namespace cd11lib {

// Connection request / response payload: field offsets and widths.
namespace conn {
inline constexpr int kMajorAt = 0;
inline constexpr int kMinorAt = 2;
inline constexpr int kNameAt = 4;
inline constexpr int kNameWidth = 8;
inline constexpr int kTypeAt = 12;
inline constexpr int kTypeWidth = 4;
inline constexpr int kServiceAt = 16;
inline constexpr int kServiceWidth = 4;
inline constexpr int kIPAt = 20;
inline constexpr int kPortAt = 24;
inline constexpr int kSecondIPAt = 26;
inline constexpr int kSecondPortAt = 30;
}  // namespace conn

// The four address bytes as they stand in a payload (network order), as dotted-decimal text.
std::string dottedDecimal(const unsigned char* address);

// Option request / response payload: field offsets; the value follows the three integers.
namespace option {
inline constexpr int kCountAt = 0;
inline constexpr int kTypeAt = 4;
inline constexpr int kSizeAt = 8;
inline constexpr int kValueAt = 12;
// An option takes at least its type and size fields.
inline constexpr int kOptionHeaderSize = 8;
}  // namespace option

// The payload size for one option of the size; throws Cd11Exception when no frame can carry it.
int optionPayloadSize(int optionSize, const char* className);
// Checks a received option payload: the count must fit the payload, the size its value field.
void checkReceivedOption(const unsigned char* payload, int size, const char* className);
// The option's value bytes that lie within the payload: at most size, never negative.
int optionValueLength(int optionSize, int payloadSize);

}  // namespace cd11lib
