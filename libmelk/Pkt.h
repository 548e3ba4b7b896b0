// The packet library: CD11 lumo packets and the CD-1.1 data-frame body they carry.
//
// A CD11 lumo packet (all integers 32-bit big-endian):
//
//   0           version, always 0
//   4           n, the number of channels (at least 1)
//   8           n channel records of 48 bytes: network 8, station 16, channel 16,
//               location 4, segment type 4 (names NUL-padded)
//   8 + 48n     one CD-1.1 data-frame body, byte for byte as in a Data frame
//
// A CD-1.1 data-frame body:
//
//   0           number_of_channels, n
//   4           frame_time_length (milliseconds)
//   8           nominal_time, a 20-character CD-1.1 time text, not terminated
//   28          channel_string_count (bytes of the channel strings, 10n)
//   32          n channel strings of 10 bytes: site 5, channel 3, location 2
//   then        filler to a multiple of 4, then n channel subframes, each a
//               4-byte channel_length followed by that many bytes
//
// Every function logs its reason through msglog_log before it reports a failure.
#pragma once

#include <cstdint>

#include "keld/tbl.h"

// Layout of the CD11 lumo packet.
inline constexpr int CD11_PKT_VERSION = 0;
inline constexpr int CD11_PKT_HEADER_SIZE = 8;
inline constexpr int CD11_CHANNEL_RECORD_SIZE = 48;
inline constexpr int CD11_NET_FIELD_OFFSET = 0;
inline constexpr int CD11_NET_FIELD_SIZE = 8;
inline constexpr int CD11_STA_FIELD_OFFSET = 8;
inline constexpr int CD11_STA_FIELD_SIZE = 16;
inline constexpr int CD11_CHAN_FIELD_OFFSET = 24;
inline constexpr int CD11_CHAN_FIELD_SIZE = 16;
inline constexpr int CD11_LOC_FIELD_OFFSET = 40;
inline constexpr int CD11_LOC_FIELD_SIZE = 4;
inline constexpr int CD11_SEGTYPE_FIELD_OFFSET = 44;
inline constexpr int CD11_SEGTYPE_FIELD_SIZE = 4;
// Characters that cd11_stuff keeps of each name (the rest of a field stays zero).
inline constexpr int CD11_NET_MAX_CHARS = 7;
inline constexpr int CD11_STA_MAX_CHARS = 15;
inline constexpr int CD11_CHAN_MAX_CHARS = 15;
inline constexpr int CD11_LOC_MAX_CHARS = 2;
inline constexpr int CD11_SEGTYPE_MAX_CHARS = 2;

// Layout of the CD-1.1 data-frame body.
inline constexpr int CD11_BODY_NCHANNELS_OFFSET = 0;
inline constexpr int CD11_BODY_FRAME_TIME_LENGTH_OFFSET = 4;
inline constexpr int CD11_BODY_NOMINAL_TIME_OFFSET = 8;
inline constexpr int CD11_BODY_CHANNEL_STRING_COUNT_OFFSET = 28;
inline constexpr int CD11_BODY_CHANNEL_STRINGS_OFFSET = 32;
inline constexpr int CD11_CHANNEL_STRING_SIZE = 10;
inline constexpr int CD11_SITE_NAME_SIZE = 5;
inline constexpr int CD11_CHANNEL_NAME_SIZE = 3;
inline constexpr int CD11_LOCATION_NAME_SIZE = 2;

// The CD-1.1 time text: "YYYYDDD HH:MM:SS.mmm", exactly 20 characters, UTC.
inline constexpr int CD11_TIME_TEXT_LENGTH = 20;
// Room for the time text and its terminating NUL.
inline constexpr int CD11_TIME_BUFFER_SIZE = CD11_TIME_TEXT_LENGTH + 1;

// Offset of the first channel subframe in a body of n channels: the channel strings
// end at 32 + 10n, rounded up to the next multiple of 4. Computed in 64 bits.
int64_t cd11_first_subframe_offset(int64_t nchannels);

// Builds a CD11 lumo packet from a data-frame body of body_nbytes bytes and one seed
// code per channel ("NET_STA_CHAN[_LOC] [SEGTYPE]"; entries after the first n ignored).
// *packet is a malloc'ed buffer of capacity *packet_size, or null: it is allocated or
// grown (to exactly the packet's size, zero-filled) when too small. On success *nbytes
// is the packet's size and 0 is returned; on failure -1 (the buffer and its capacity
// stay valid for the caller to free; *nbytes is unchanged).
int cd11_stuff(const char* body, int body_nbytes, Tbl* seed_codes, char** packet, int* nbytes,
               int* packet_size);

// Finds the data-frame body inside the nbytes bytes of a CD11 lumo packet by walking
// its channel subframes. Returns 0 with *body pointing into the packet and *body_nbytes
// the body's length (bytes after the last subframe are not part of it); -1 when the
// packet is malformed or shorter than what it announces. Never reads outside the packet.
int cd11_unstuff_frame(const char* packet, int nbytes, const char** body, int* body_nbytes);

// The channel lines ("SITE CHAN" or "SITE CHAN LOC") of a data-frame body of nbytes
// bytes, in channel order, as a new list of malloc'ed texts (free with list_free(list,
// free)). Null when the body has no channel, its channel strings do not fit in nbytes, or
// a channel string lacks its site or channel name.
Tbl* get_cd11_channels(const char* body, long nbytes);
// As above for a body that the caller has checked to hold its n channel strings.
Tbl* get_cd11_channels(const char* body);

// Splits "NET_STA_CHAN_LOC" at its underscores into the four outputs (each set empty
// first; parts after the fourth are ignored). Each output must have room for the whole
// word and its NUL. Returns nothing.
void split_netstachanloc(const char* netstachanloc, char* net, char* sta, char* chan, char* loc);

// Converts a CD-1.1 time text (exactly 20 characters; the eighth character is taken as
// a blank whatever it is) to epoch seconds. Returns 0 and *epoch; -1 for a text of
// another length or one that is not a valid time (day 1..365/366, hour 0..23, ...),
// leaving *epoch unchanged. Seconds up to 60.999 are taken (a leap second reads as the
// first second of the next minute).
int cd11_utc2epoch(const char* text, double* epoch);

// Writes the CD-1.1 time text of an epoch time, rounded to the nearest millisecond,
// into buf (at least CD11_TIME_BUFFER_SIZE bytes; nothing is written past them).
// Returns 0; -1 (buf then holds the empty text) for a time that is not finite or whose
// year lies outside 1000..9999.
int cd11_epoch2utc(char* buf, double epoch);
