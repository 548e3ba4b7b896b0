// Grid packets (private to the packet library): the hook that holds a decoded grid and
// the routines that turn a grid record into the grid bytes of a gr packet and back.
//
// A grid hook is a Hook (keld/process.h) whose type is GRID_HOOK_TAG, whose release is
// free_bugrid and whose p is a BUGrid record (keld/bugrid.h). The Packet owns it through
// its pkthook: clrPkt keeps it (the next decode reuses its arrays), freePkt frees it.
#pragma once

#include "PktCodec.h"
#include "keld/bugrid.h"
#include "keld/process.h"

// The tag of a grid hook: the bytes of "grid" read as a little-endian integer.
inline constexpr int GRID_HOOK_TAG = 1684632167;

// Serialises the grid behind the hook into *buffer (malloc'ed, allocated or grown to L
// bytes; length and capacity by address) and sets *time to its grid_time. Returns 0; -1
// after a log for no hook, a hook that is not a grid hook, a record with negative sizes,
// missing arrays or more than about 2 GiB of bytes, or no memory.
int stuff_bugrid(Hook* hook, unsigned char** buffer, int* length, int* capacity, double* time);

// Reads the grid bytes at the reader's position (the reader ends where the grid bytes
// end) into the record of the grid hook in *slot: a hook of another kind is freed, a
// missing hook or record is made, arrays are replaced only when their sizes change (data
// only when it must grow). Counts are checked against the bytes present before anything
// is allocated. Returns 0; -1 after a log (the short-packet message for bytes missing).
// A failure after the record began to change leaves it partly updated.
int unstuff_bugrid(PktReader& in, Hook** slot);
