// The packet library's exported byte-order routines: little-endian and single-byte
// values to and from host values.
//
// Each routine takes (destination, source, n) and converts n values; the byte side
// advances by the width of each value. Writers (host value -> bytes) take a byte
// destination with room for n values and leave their source unchanged. Readers
// (bytes -> host value) take a value destination with room for n values.
//
// The four little-endian readers (IUI2HUI, II2HI, IS2HI, IUS2HI) reverse the bytes of
// each source value in place and then read it as a big-endian value: after the call
// their source holds the same values in big-endian order. Every other routine leaves
// its source unchanged. An n of 0 or less converts nothing. None of them fails,
// allocates or keeps state; they may run in any thread on buffers the caller owns.
// They have C linkage, as every exported name of the library, and this header compiles
// as C as well as C++.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Unsigned 32-bit values to 4-byte little-endian.
void HUI2IUI(unsigned char* dst, const uint32_t* src, int n);
// 4-byte little-endian to unsigned 32-bit values (reverses src in place).
void IUI2HUI(uint32_t* dst, unsigned char* src, int n);
// Signed 32-bit values to 4-byte little-endian.
void HI2II(unsigned char* dst, const int32_t* src, int n);
// 4-byte little-endian to signed 32-bit values (reverses src in place).
void II2HI(int32_t* dst, unsigned char* src, int n);
// The low 16 bits of ints to 2-byte little-endian.
void HI2IS(unsigned char* dst, const int* src, int n);
// 2-byte little-endian, signed, to ints, sign-extended (reverses src in place).
void IS2HI(int* dst, unsigned char* src, int n);
// 2-byte little-endian, unsigned, to ints, zero-extended (reverses src in place).
void IUS2HI(int* dst, unsigned char* src, int n);
// The low 16 bits of ints to 2-byte little-endian.
void HI2IUS(unsigned char* dst, const int* src, int n);
// 2-byte big-endian, unsigned, to ints (zero-extended).
void NUS2HI(int* dst, const unsigned char* src, int n);
// The low 16 bits of ints to 2-byte big-endian.
void HI2NUS(unsigned char* dst, const int* src, int n);
// Unsigned bytes to ints.
void NUC2HI(int* dst, const unsigned char* src, int n);
// The low 8 bits of ints to bytes.
void HI2NUC(unsigned char* dst, const int* src, int n);
// Unsigned bytes to doubles.
void NUC2HD(double* dst, const unsigned char* src, int n);
// Doubles, truncated toward zero to an integer, to bytes (the integer's low 8 bits;
// a value that is not a number gives 0, one beyond the int range its own low 8 bits).
void HD2NUC(unsigned char* dst, const double* src, int n);

#ifdef __cplusplus
}  // extern "C"
#endif
