// The sequence number of a CD-1.1 Data frame from its nominal time: the whole seconds
// (toward zero) divided by the seconds per sequence number (toward zero). The frame header,
// the transmitter's gap filling and the lumo comparison all number frames this way.
#pragma once

#include <cstdint>

// Nominal times whose whole seconds fit a signed 64-bit number lie strictly inside this
// (2^63, exactly representable).
inline constexpr double CD11_LARGEST_SEQUENCE_SECONDS = 9223372036854775808.0;

// seconds must be finite and inside +-CD11_LARGEST_SEQUENCE_SECONDS and modulo positive;
// the callers check (or bound) both first.
inline int64_t cd11_sequence_of(double seconds, int64_t modulo) { return static_cast<int64_t>(seconds) / modulo; }
