// Byte-order conversions: fixed-width values read from and written to bytes in big-endian
// (network) or little-endian order, whatever the host's own order.
//
// Each reader takes the address of the first byte, each writer writes exactly the width's
// bytes there; neither needs any alignment. The 24-bit pair reads three bytes into the low
// bits of the result and writes the low 24 bits of the value. The others are written as
// shifts that g++ and clang++ fold into one load or store (and a byte swap where the order
// is not the host's).
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t be16_get(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return uint16_t((b[0] << 8) | b[1]);
}
inline uint32_t be32_get(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline uint32_t be24_get(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
}
inline uint64_t be64_get(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return (uint64_t(be32_get(b)) << 32) | be32_get(b + 4);
}
inline void be16_put(void* p, uint16_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}
inline void be32_put(void* p, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
}
inline void be24_put(void* p, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v >> 16);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v);
}
inline void be64_put(void* p, uint64_t v) {
    be32_put(p, uint32_t(v >> 32));
    be32_put(static_cast<uint8_t*>(p) + 4, uint32_t(v));
}
inline float befloat_get(const void* p) {
    uint32_t u = be32_get(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline double bedouble_get(const void* p) {
    uint64_t u = be64_get(p);
    double d;
    std::memcpy(&d, &u, 8);
    return d;
}
inline void befloat_put(void* p, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    be32_put(p, u);
}
inline void bedouble_put(void* p, double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    be64_put(p, u);
}

inline uint16_t le16_get(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return uint16_t(b[0] | (b[1] << 8));
}
inline uint32_t le32_get(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
inline uint64_t le64_get(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return le32_get(b) | (uint64_t(le32_get(b + 4)) << 32);
}
inline void le16_put(void* p, uint16_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}
inline void le32_put(void* p, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}
inline void le64_put(void* p, uint64_t v) {
    le32_put(p, uint32_t(v));
    le32_put(static_cast<uint8_t*>(p) + 4, uint32_t(v >> 32));
}
