// Parts of the packet display that its tests reach directly (private to the library).
#pragma once

#include <cstdint>
#include <cstdio>

struct Packet;

// Names of the 32 bits of the CD-1 status word, bit 0 first; null for bits without a name.
extern const char* const setStatus[32];

// Prints the CD-1 status word held big-endian in the first four bytes of status: one
// "bit #NN: name" line for each named set bit from bit 31 down, the calibration type when
// bit 28 is set, and the digitizer voltage (bits 10 to 15).
void showStatusWord(FILE* file, const unsigned char* status);

// The length of the CD-1.1 frame body at body as its own fields announce it: the walk of
// the two-argument cd11_show (the channel strings, padded, and each subframe's length).
int64_t cd11AnnouncedBody(const char* body);
