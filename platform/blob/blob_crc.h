// The two ways blob_crc32c computes the CRC-32C, for tests that hold them equal: the
// eight-table software loop, which every machine can run, and the processor's CRC32
// instruction, which blob_crc32c takes where the processor has it. Both take and return
// the running CRC without the initial and final XOR.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blob_crc {

uint32_t software(uint32_t crc, const unsigned char* p, size_t n);
// False when this processor has no CRC32 instruction (hardware must then not be called).
bool haveHardware();
uint32_t hardware(uint32_t crc, const unsigned char* p, size_t n);

}  // namespace blob_crc
