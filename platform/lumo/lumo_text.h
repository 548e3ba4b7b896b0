// Text helpers of the lumo.
#pragma once

#include <cstddef>
#include <string>

namespace lumo {

// A UTC time as "YYYY-MM-DD HH:MM:SS.mmm" (rounded to the millisecond); a time with no
// calendar form (not finite or outside the years 0000 to 9999) as its number with three
// decimals.
std::string utcText(double epoch);
// One line describing a packet: id, source name, time in UTC, size ("7 STA/CD11 2019-06-06
// 17:26:00.000 1024 bytes").
std::string packetLine(int interfaceId, const std::string& srcname, double time, std::size_t nbytes);

}  // namespace lumo
