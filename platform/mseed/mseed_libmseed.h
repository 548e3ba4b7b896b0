// Whole miniSEED records read through libmseed (the field's own miniSEED library): the
// fixed header with its blockettes, and the samples in any integer encoding libmseed knows
// (Steim-1 and Steim-2 in either word order, 16- and 32-bit integers, ...). Used by the
// record handle's mseed_unpack_header and mseed_unpack_data; not part of the handle's
// interface.
//
// The bytes given are never written: libmseed works on a private copy of the record.
// Every refusal is logged (queued, msglog_log) with its one reason, and libmseed's own
// messages about that record are then dropped; those about a record that is read go to the
// message log as one line (MseedMessages).
//
// Thread-safe: the functions keep no state (libmseed's log routing is set up once).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the fixed header and blockettes of a record say.
struct MseedRecordFacts {
    int reclen = 0;          // record length in bytes (from blockette 1000)
    int nsamp = 0;           // samples (or text bytes) the header announces
    double samprate = 0.0;   // samples per second (blockette 100 when present, else nominal)
    double starttime = 0.0;  // epoch seconds of the first sample, time correction applied
    int encoding = -1;       // data encoding code of blockette 1000
    int byteorder = 1;       // word order of the data: 0 little-endian, 1 big-endian
    int dataoffset = 0;      // first data byte, counted from the record's start
};

// Reads the header of the record at bytes (nbytes available from there). Returns 0 with
// facts filled; 1 when the header names a record longer than nbytes (only facts.reclen is
// then set); -1 when the bytes are not a miniSEED record with a known length.
int mseed_record_facts(const char* bytes, int nbytes, MseedRecordFacts* facts);

// Decodes the samples of the record of reclen bytes at bytes into samples (replaced).
// Returns 0 when exactly the announced number of samples came out and a Steim record's
// last sample equals its reverse integration constant; -1 otherwise, after a log line (the
// samples that did come out are kept). Text and floating-point records give -1.
int mseed_record_samples(const char* bytes, int reclen, std::vector<int32_t>& samples);

// Sends libmseed's messages to the message log (msglog_log), one line each outside an
// MseedMessages scope. Idempotent, thread-safe.
void mseed_log_to_msglog();

// libmseed's messages while a record is read on this thread: kept until the scope ends,
// then queued (msglog_log) as one line, "libmseed: " and the messages joined by "; "
// (each once, at most 8, the rest counted; bytes outside printable ASCII as \xHH), unless
// they were dropped (the reader gives its own reason for a refusal) or taken. A scope
// opened inside another on the same thread adds to the outer one, and its drop() drops
// what both collected.
class MseedMessages {
public:
    MseedMessages();
    ~MseedMessages();
    MseedMessages(const MseedMessages&) = delete;
    MseedMessages& operator=(const MseedMessages&) = delete;

    // Drops the messages collected so far.
    void drop();
    // Takes the messages collected so far out of the scope: they are not logged at its end.
    std::vector<std::string> take();
    // Adds messages taken from an earlier scope about the same record, before the others.
    void addEarlier(const std::vector<std::string>& messages);

private:
    bool m_outer;
};
