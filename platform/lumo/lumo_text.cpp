// Text helpers of the lumo.
#include "lumo/lumo_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace lumo {

std::string utcText(double epoch) {
    constexpr double kCalendarLimit = 1e11;  // seconds; well inside what gmtime handles
    char text[64];
    if (!std::isfinite(epoch) || std::fabs(epoch) >= kCalendarLimit) {
        std::snprintf(text, sizeof text, "%.3f", epoch);
        return text;
    }
    auto millis = static_cast<long long>(std::floor(epoch * 1000.0 + 0.5));
    long long seconds = millis / 1000;
    long long rest = millis % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    time_t whole = static_cast<time_t>(seconds);
    struct tm parts {};
    if (gmtime_r(&whole, &parts) == nullptr) {
        std::snprintf(text, sizeof text, "%.3f", epoch);
        return text;
    }
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, rest);
    return text;
}

std::string packetLine(int interfaceId, const std::string& srcname, double time, std::size_t nbytes) {
    return std::to_string(interfaceId) + " " + srcname + " " + utcText(time) + " " + std::to_string(nbytes) + " bytes";
}

}  // namespace lumo
