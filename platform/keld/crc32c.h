// CRC-32C (Castagnoli), as lumo records and whole-packet compression frames carry it: the
// processor's CRC32 instruction where it has one (long runs in three lanes side by side),
// else eight table lookups per eight bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keld {

// Continues a CRC-32C over n bytes (start with crc 0). Never fails.
uint32_t crc32c(uint32_t crc, const void* data, std::size_t n);

// The factor that moves a CRC-32C past n more bytes (x^(8n) modulo the polynomial), for
// crc32cConcat. A few hundred nanoseconds at most.
uint32_t crc32cShiftFactor(uint64_t n);
// The CRC-32C of A followed by B, from the CRC of A, the CRC of B (each started with 0)
// and the shift factor of B's length: crc32c(crc32c(0, A), B) without reading B again.
// Takes some tens of nanoseconds.
uint32_t crc32cConcat(uint32_t crcA, uint32_t crcB, uint32_t factorB);

// The two ways crc32c computes, for tests that hold them equal. Both take and return the
// running CRC without the initial and final inversion.
namespace crc32c_ways {
uint32_t software(uint32_t crc, const unsigned char* p, std::size_t n);
// False when this processor has no CRC32 instruction (hardware must then not be called).
bool haveHardware();
uint32_t hardware(uint32_t crc, const unsigned char* p, std::size_t n);
}  // namespace crc32c_ways

}  // namespace keld
