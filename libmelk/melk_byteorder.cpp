// The exported byte-order routines. The little-endian readers keep their documented
// in-place behaviour (the source is left byte-reversed, i.e. big-endian); the library's
// own decoders read little-endian data without them so that they never change the
// caller's bytes.

#include "melk_byteorder.h"

#include <algorithm>
#include <cmath>

#include "keld/byteorder.h"

namespace {

// Reverses the width bytes at p.
void reverse_in_place(unsigned char* p, int width) { std::reverse(p, p + width); }

void put_le32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void put_le16(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The low 8 bits of the integer that v truncates to, without leaving defined behaviour
// for values outside the int range.
unsigned char low_byte_of_truncated(double v) {
    if (!std::isfinite(v)) {
        return 0;
    }
    double m = std::fmod(std::trunc(v), 256.0);
    if (m < 0) {
        m += 256.0;
    }
    return static_cast<unsigned char>(m);
}

}  // namespace

void HUI2IUI(unsigned char* dst, const uint32_t* src, int n) {
    for (int i = 0; i < n; i++) {
        put_le32(dst + 4 * i, src[i]);
    }
}

void IUI2HUI(uint32_t* dst, unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        reverse_in_place(src + 4 * i, 4);
        dst[i] = be32_get(src + 4 * i);
    }
}

void HI2II(unsigned char* dst, const int32_t* src, int n) {
    for (int i = 0; i < n; i++) {
        put_le32(dst + 4 * i, static_cast<uint32_t>(src[i]));
    }
}

void II2HI(int32_t* dst, unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        reverse_in_place(src + 4 * i, 4);
        dst[i] = static_cast<int32_t>(be32_get(src + 4 * i));
    }
}

void HI2IS(unsigned char* dst, const int* src, int n) {
    for (int i = 0; i < n; i++) {
        put_le16(dst + 2 * i, static_cast<uint32_t>(src[i]));
    }
}

void IS2HI(int* dst, unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        reverse_in_place(src + 2 * i, 2);
        dst[i] = static_cast<int16_t>(be16_get(src + 2 * i));
    }
}

void IUS2HI(int* dst, unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        reverse_in_place(src + 2 * i, 2);
        dst[i] = be16_get(src + 2 * i);
    }
}

void HI2IUS(unsigned char* dst, const int* src, int n) {
    for (int i = 0; i < n; i++) {
        put_le16(dst + 2 * i, static_cast<uint32_t>(src[i]));
    }
}

void NUS2HI(int* dst, const unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        dst[i] = be16_get(src + 2 * i);
    }
}

void HI2NUS(unsigned char* dst, const int* src, int n) {
    for (int i = 0; i < n; i++) {
        be16_put(dst + 2 * i, static_cast<uint16_t>(src[i]));
    }
}

void NUC2HI(int* dst, const unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        dst[i] = src[i];
    }
}

void HI2NUC(unsigned char* dst, const int* src, int n) {
    for (int i = 0; i < n; i++) {
        dst[i] = static_cast<unsigned char>(src[i]);
    }
}

void NUC2HD(double* dst, const unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        dst[i] = src[i];
    }
}

void HD2NUC(unsigned char* dst, const double* src, int n) {
    for (int i = 0; i < n; i++) {
        dst[i] = low_byte_of_truncated(src[i]);
    }
}
