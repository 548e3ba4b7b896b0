// Text helpers of the lumo.
#include "lumo/lumo_text.h"

#include <cstdio>

#include "keld/ktime.h"

namespace lumo {

// When utc_millis_text returns nonzero the time has no calendar form, so the buffer is rewritten
// as the plain number with three decimals.
std::string utcText(double epoch) {
    char text[64];
    if (utc_millis_text(epoch, text) != 0) {
        std::snprintf(text, sizeof text, "%.3f", epoch);
    }
    return text;
}

std::string packetLine(int interfaceId, const std::string& srcname, double time, std::size_t nbytes) {
    // Fields are joined by single spaces, so id 7 and 1024 bytes give "7 <source> <time> 1024
    // bytes".
    return std::to_string(interfaceId) + " " + srcname + " " + utcText(time) + " " + std::to_string(nbytes) + " bytes";
}

}  // namespace lumo
