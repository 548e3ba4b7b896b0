// Vendor broadband-array sample compression ("bbdata"), as far as this system knows it.
//
// The data loggers of the BBA and CBBHS packet families can send their samples in a
// compressed form of the vendor's own. No public description of that form exists, so this
// layer does not decode it: it reports every call as failed, and the packet library refuses
// such packets with a complaint instead of showing made-up samples. The uncompressed 16- and
// 32-bit forms of the same packets need no help from here.
//
// Thread-safe: keeps no state.
#pragma once

// Would decode nsamp compressed samples from at most nbytes bytes at *position into data
// (room for nsamp samples) and move *position past the bytes consumed. Here: logs (queued,
// msglog_log) that the form cannot be decoded, writes nothing, leaves *position where it
// is and returns the error count, which is nsamp (at least 1). Null arguments are allowed.
int bbdata_unpack(int* data, const char** position, int nbytes, int nsamp);
