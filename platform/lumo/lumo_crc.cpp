/*
 * Computes CRC-32C with the SSE4.2 instruction on x86-64 processors that have it, otherwise with a
 * 256-entry table built at compile time. crc32c inverts the running value before and after either
 * path, so results chain: feeding two buffers in turn gives the CRC of their concatenation.
 */
#include "lumo/lumo_crc.h"

#include <array>
#include <cstring>

namespace lumo {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // CRC-32C, reflected

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

uint32_t crcSoftware(uint32_t crc, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crcHardware(uint32_t crc, const unsigned char* p, std::size_t n) {
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        // Eight bytes per instruction, then single bytes for the remaining 0 to 7.
        c = __builtin_ia32_crc32di(c, word);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n > 0) {
        c32 = __builtin_ia32_crc32qi(c32, *p);
        ++p;
        --n;
    }
    return c32;
}

bool haveHardware() {
    // A function-local static, so the CPU feature check runs only once.
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}
#endif

}  // namespace

uint32_t crc32c(uint32_t crc, const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
#if defined(__x86_64__)
    if (haveHardware()) {
        return ~crcHardware(crc, p, n);
    }
#endif
    return ~crcSoftware(crc, p, n);
}

}  // namespace lumo
