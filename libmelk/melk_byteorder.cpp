// The exported byte-order routines. The little-endian readers keep their documented
// in-place behaviour (the source is left byte-reversed, i.e. big-endian); the library's
// own decoders read little-endian data without them so that they never change the
// caller's bytes.

#include "melk_byteorder.h"

#include <cmath>

#include "keld/byteorder.h"

namespace {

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
        le32_put(dst + 4 * i, src[i]);
    }
}

void IUI2HUI(uint32_t* dst, unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        uint32_t v = le32_get(src + 4 * i);
        be32_put(src + 4 * i, v);
        dst[i] = v;
    }
}

void HI2II(unsigned char* dst, const int32_t* src, int n) {
    for (int i = 0; i < n; i++) {
        le32_put(dst + 4 * i, static_cast<uint32_t>(src[i]));
    }
}

void II2HI(int32_t* dst, unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        uint32_t v = le32_get(src + 4 * i);
        be32_put(src + 4 * i, v);
        dst[i] = static_cast<int32_t>(v);
    }
}

void HI2IS(unsigned char* dst, const int* src, int n) {
    for (int i = 0; i < n; i++) {
        le16_put(dst + 2 * i, static_cast<uint16_t>(src[i]));
    }
}

void IS2HI(int* dst, unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        uint16_t v = le16_get(src + 2 * i);
        be16_put(src + 2 * i, v);
        dst[i] = static_cast<int16_t>(v);
    }
}

void IUS2HI(int* dst, unsigned char* src, int n) {
    for (int i = 0; i < n; i++) {
        uint16_t v = le16_get(src + 2 * i);
        be16_put(src + 2 * i, v);
        dst[i] = v;
    }
}

void HI2IUS(unsigned char* dst, const int* src, int n) {
    for (int i = 0; i < n; i++) {
        le16_put(dst + 2 * i, static_cast<uint16_t>(src[i]));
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
