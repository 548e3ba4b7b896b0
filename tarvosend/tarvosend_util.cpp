/*
 * Pauses between retries, ending early on a stop request, and formats doubles with six decimals.
 */
#include "tarvosend_util.h"

#include <cmath>
#include <cstdio>

#include "qel/signalmgr.h"

namespace tvs {

void pause(double seconds) {
    // Zero, negative and NaN lengths return at once.
    if (!(seconds > 0)) return;
    double length = seconds >= 1.0 ? std::floor(seconds) : seconds;
    QelSignalMgr::waitForStop(length);
}

std::string sixDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace tvs
