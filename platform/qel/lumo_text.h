// Text helpers of the lumo.
#pragma once

#include <string>

namespace lumo {

// A UTC time as "YYYY-MM-DD HH:MM:SS.mmm" (rounded to the millisecond); a time with no
// calendar form (not finite or beyond year 5000) as its number with three decimals.
std::string utcText(double epoch);

}  // namespace lumo
