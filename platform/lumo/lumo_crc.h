// CRC-32C (Castagnoli) of lumo records; uses the processor's instruction when present.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo {

// Continues a CRC-32C over n bytes (start with crc 0). Never fails.
uint32_t crc32c(uint32_t crc, const void* data, std::size_t n);

}  // namespace lumo
