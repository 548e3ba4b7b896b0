// The packet library: the decoded form of a lumo packet (Packet, PktChannel, Srcname),
// source names, the packet-type table and its dispatch (unstuffPkt, stuffPkt,
// stuffStashPkt), whole-packet compression, and the CD11 lumo packet with the CD-1.1
// data-frame body it carries.
//
// Return codes: decoding yields 0 or a positive content code (Pkt_wf ... Pkt_msg) on
// success and a negative value on failure; encoding yields 0 or more on success and a
// negative value on failure. The reason is logged (msglog_log, or msglog_complain where
// said) before a failure is reported. Running out of memory for a Packet's own buffers
// ends the program through msglog_die, as said per function.
//
// Threads: a Packet and its records belong to one thread at a time; different Packets may
// be used by different threads at once. The type table is read-only; its lookups and the
// compression switch may be used from any thread.
//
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
#include <cstdio>

#include "keld/tbl.h"
#include "keld/xlat.h"
#include "tabdb/tabdb.h"

struct Pf;
struct Hook;

// ============================================================== the packet model

// Width of every Srcname part and PktChannel name field (31 characters and a NUL).
inline constexpr int PKT_NAMESIZE = 32;
// Room for a source-name text: at most 63 characters and a NUL.
inline constexpr int PKT_SRCNAME_SIZE = 64;

// The parts of a source name "NET_STA_CHAN_LOC/SUFFIX/SUBCODE".
struct Srcname {
    char src_net[PKT_NAMESIZE];
    char src_sta[PKT_NAMESIZE];
    char src_chan[PKT_NAMESIZE];
    char src_loc[PKT_NAMESIZE];
    char src_suffix[PKT_NAMESIZE];  // a row's suffix in the packet-type table
    char src_subcode[PKT_NAMESIZE];
};

struct PacketType;

// One waveform channel. Owned by its Packet's channels table.
struct PktChannel {
    int* data;            // samples, owned (malloc'ed); capacity datasz
    const char* rawdata;  // a codec's pointer into the packet bytes it decodes; not owned
    double time;          // epoch seconds of the first sample
    double samprate;      // samples per second
    double calib;
    double calper;    // -1.0 in a new or cleared record
    double duration;  // seconds spanned by a CD-1 / CD-1.1 subframe
    int nsamp;        // samples held
    int datasz;       // capacity of data in samples
    int iuser1, iuser2, iuser3;
    char net[PKT_NAMESIZE];
    char sta[PKT_NAMESIZE];
    char chan[PKT_NAMESIZE];
    char loc[PKT_NAMESIZE];
    char segtype[16];  // "-" in a cleared record, empty in a new one
    char cuser1[64];
    char cuser2[64];
    Hook* chanhook;  // owned; released by freePktChannel, kept by clrPktChannel
};

// The decoded form of one lumo packet; meant to be reused from packet to packet.
struct Packet {
    Srcname parts;              // source-name parts (unstuffPkt fills, stuffPkt writes)
    double time;                // epoch seconds of the packet
    const PacketType* pkttype;  // row of PktList, not owned; null when none matches
    int nchannels;              // channel records in use
    Tbl* channels;              // PktChannel*, owned; entries >= nchannels kept for reuse
    Pf* pf;                     // parameter-file tree, owned
    char* string;               // text, owned (malloc'ed)
    int string_size;            // bytes of string, as the type's codec counts them
    Dbptr db;                   // database record; tabdb_invalid() when none
    char* dfile;                // file bytes, owned (malloc'ed)
    int dfile_size;
    int version;          // format version read or to be written
    unsigned char* cbuf;  // compression scratch buffer, owned (malloc'ed)
    int cbuf_nbytes;      // bytes in use in cbuf
    int cbuf_size;        // capacity of cbuf
    Hook* pkthook;        // a decoder's private state, owned
};

// Content codes (results of decoding).
inline constexpr int Pkt_wf = 1;      // waveform channels
inline constexpr int Pkt_st = 2;      // status
inline constexpr int Pkt_db = 3;      // database record
inline constexpr int Pkt_pf = 4;      // parameter file
inline constexpr int Pkt_cn = 5;      // command and control
inline constexpr int Pkt_rw = 6;      // raw bytes
inline constexpr int Pkt_ch = 7;      // character string
inline constexpr int Pkt_tp = 8;      // (no row has it)
inline constexpr int Pkt_stash = 9;   // stash
inline constexpr int Pkt_fl = 10;     // file fragment
inline constexpr int Pkt_float = 11;  // floating-point samples
inline constexpr int Pkt_msg = 12;    // message
// Display modes and the type-name width (exported in Pktxlat).
inline constexpr int PKT_DUMP = 1;
inline constexpr int PKT_UNSTUFF = 2;
inline constexpr int PKT_NOSAMPLES = 3;
inline constexpr int PKT_TERSE = 4;
inline constexpr int PKT_PEEK = 5;
inline constexpr int PKT_TYPESIZE = 32;

// Codec signatures. An encoder writes the Packet into *packet (malloc'ed, capacity
// *packetsz, grown as needed; the caller frees it), sets *nbytes and *time, and returns 0 or
// more, negative on failure. A decoder reads nbytes bytes (never past them) into the Packet
// that the dispatch cleared, and returns 0 for its row's content, another positive content
// code, or negative on failure.
typedef int (*PktStuffFn)(Packet* pkt, char* srcname, double* time, char** packet, int* nbytes, int* packetsz);
typedef int (*PktUnstuffFn)(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt);

// One row of the packet-type table.
struct PacketType {
    const char* name;      // the row's key; codecs are stuff_<name> and unstuff_<name>
    const char* suffix;    // suffix of the type's source names
    int content;           // content code of the decoded packets
    unsigned int hdrcode;  // type codes at bytes 4-5 and 6-7 (16-bit, sign-extended)
    unsigned int bodycode;
    const char* desc;
    PktStuffFn stuff;
    PktUnstuffFn unstuff;
};

extern "C" {

// The packet-type table, 43 rows, and the named constants (18 entries). Read-only.
extern const PacketType PktList[];
extern const int nPktList;
extern const Xlat Pktxlat[];
extern const int Pktxlatn;

// A new Packet: every field zero or null, channels a new empty list, db invalid.
// No memory ends the program (buffer "pkt"). Free with freePkt.
Packet* newPkt(void);
// Resets a Packet for the next decode: version and nchannels 0, every channel record
// cleared (and kept), pf and string freed, db invalid; parts, time, pkttype, dfile, cbuf
// and pkthook stay. A null Packet is ignored.
void clrPkt(Packet* pkt);
// Frees the Packet and everything it owns. A null Packet is ignored.
void freePkt(Packet* pkt);
// A new channel record: all zero, segtype empty, calper -1.0. No memory ends the program
// (buffer "achan").
PktChannel* newPktChannel(void);
// Clears a record but keeps data, datasz and chanhook: segtype "-", calper -1.0.
void clrPktChannel(PktChannel* achan);
// Frees data, releases chanhook (hook_free) and frees the record. Null is ignored.
void freePktChannel(PktChannel* achan);

// Writes the source-name text of the parts into srcname (at least PKT_SRCNAME_SIZE bytes;
// never more than 63 characters and a NUL are written): NET, then "_" places for the
// station, channel and location up to the last non-empty one, then "/SUFFIX" and
// "/SUBCODE" when not empty. Parts are read up to 31 characters.
void join_srcname(const Srcname* parts, char* srcname);
// Splits a source-name text into all six parts (each at most 31 characters and a NUL;
// a longer part is cut). A null text gives empty parts.
void split_srcname(const char* srcname, Srcname* parts);

// ============================================================== type table and dispatch

// The first row whose hdrcode and bodycode equal the two (sign-extended 16-bit) codes, or null.
const PacketType* header2pkttype(int hdrcode, int bodycode);
// The row whose name equals the suffix, or null. Thread-safe (one lock around a cache
// of the last hit and the name index, which is built once).
const PacketType* suffix2pkttype(const char* suffix);
// A new list (capacity 20) of the suffixes of every row with that content, in table order;
// the texts belong to the table: free only the list (list_free(list, 0)). Null when out of
// memory.
Tbl* pktsuffixes(int content);

// Decodes nbytes bytes (0 or more) of a lumo packet named srcname at time into *pkt (a
// null *pkt gets a new Packet, which the caller frees). Finds the type by the suffix, or
// by the type codes at bytes 4-7 (of the expansion, for a compressed packet) when there is
// no suffix; expands a compressed packet first; a packet whose byte 0 is 255 is a stash packet whatever its type.
// Returns the content code (Pkt_stash for a stash packet); -1 when nbytes is 0, no row and no "unstuffPkt_User" knows
// it, or the decoder's result is not a content code; the decoder's or the expansion's negative code on failure.
int unstuffPkt(const char* srcname, double time, const char* packet, int nbytes, Packet** pkt);
// Encodes the Packet by its pkttype (or "stuffPkt_User" when it has none) into *packet
// (malloc'ed, capacity *packetsz; may start null with capacity 0; the caller frees it),
// writes the source name (the row's suffix set in parts) and compresses the packet when
// compression is on (trouble there is a complaint; the packet then goes out as encoded, as
// does one larger than the largest packet of the lumo, which no reader could expand).
// A packet is only reported written when unstuffPkt reads it back as its type: -1 (with a
// complaint) when the source name does not keep the row's suffix and subcode (parts too
// long for 63 characters, or holding separators), or when the packet as stored (after
// compression) would begin with the stash byte 255; an uncompressed packet that would read
// as compressed goes out framed.
// Returns the row's content code; the encoder's negative code on failure; -2 when there is
// no pkttype and no user encoder (srcname is then untouched).
int stuffPkt(Packet* pkt, char* srcname, double* time, char** packet, int* nbytes, int* packetsz);
// Wraps nbytes bytes as a stash packet: byte 255, then the bytes (compressed when
// compression is on and worth it, and framed whatever the switch when they would read as
// compressed themselves, so that they come back as they were). *packet as for stuffPkt; no
// memory ends the program (buffer "*packet"). Returns Pkt_stash; -1 for a negative count
// or null bytes with a count, or (complained) when such bytes cannot be framed.
int stuffStashPkt(const char* bytes, int nbytes, char** packet, int* packet_nbytes, int* packetsz);

// ============================================================== packet compression

// The process-wide compression switch. Decided once: by the first use (from the boolean
// compress_packets of the parameter file "packet_compression.pf"; a file that cannot be
// read gives one complaint and compression off) or by set_packet_compression.
int ok2compress(void);
// Sets the switch (the parameter file is then never read); returns its previous value.
int set_packet_compression(int on);
// Compresses the packet in *packet (*nbytes bytes, capacity *packetsz) when the switch is
// on, through the Packet's scratch buffer: on success the two buffers are swapped (the
// caller's now holds the compressed packet; its former buffer becomes pkt's cbuf). The
// scratch buffer is first grown to the caller's capacity, so a stream of packets allocates
// nothing after the first; its state is stored back in the Packet whatever happens. Returns 0 when
// compressed or when compression is off; -2 when it is not worth it; another negative
// code on failure (the caller's packet is then unchanged).
int pktcompress(Packet* pkt, char** packet, int* nbytes, int* packetsz);

}  // extern "C"

// ============================================================== CD11 lumo packets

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

// Layout of a CD-1.1 channel subframe (offsets from its first byte). The fields from
// channel_status_data on move with the sizes before them:
//
//   0       channel_length, the bytes after this field
//   4       authentication_offset, from the subframe's first byte to authentication_key
//   8       channel_description, 24 bytes: authentication, compression, sensor_type,
//           option_flag (1 byte each), site 5, channel 3, location 2, data_format 2
//           (names NUL-padded), calib and calper (32-bit floats)
//   32      time_stamp, a CD-1.1 time text, not terminated
//   52      subframe_time_length (milliseconds)
//   56      samples
//   60      channel_status_size, S
//   64      channel_status_data, S bytes
//   64 + S  data_size, D, then the D data bytes and zero fill to a multiple of 4
//   then    subframe_count, authentication_key, authentication_size (A), then the
//           A bytes of authentication_value
inline constexpr int CD11_SUB_CHANNEL_LENGTH_OFFSET = 0;
inline constexpr int CD11_SUB_AUTH_OFFSET_OFFSET = 4;
inline constexpr int CD11_SUB_DESCRIPTION_OFFSET = 8;
inline constexpr int CD11_SUB_DESCRIPTION_SIZE = 24;
inline constexpr int CD11_SUB_AUTHENTICATION_OFFSET = 8;
inline constexpr int CD11_SUB_COMPRESSION_OFFSET = 9;
inline constexpr int CD11_SUB_SENSOR_TYPE_OFFSET = 10;
inline constexpr int CD11_SUB_OPTION_FLAG_OFFSET = 11;
// The site, channel and location names, laid out as a channel string of the body.
inline constexpr int CD11_SUB_NAMES_OFFSET = 12;
inline constexpr int CD11_SUB_DATA_FORMAT_OFFSET = 22;
inline constexpr int CD11_DATA_FORMAT_SIZE = 2;
inline constexpr int CD11_SUB_CALIB_OFFSET = 24;
inline constexpr int CD11_SUB_CALPER_OFFSET = 28;
inline constexpr int CD11_SUB_TIME_STAMP_OFFSET = 32;
inline constexpr int CD11_SUB_TIME_LENGTH_OFFSET = 52;
inline constexpr int CD11_SUB_SAMPLES_OFFSET = 56;
inline constexpr int CD11_SUB_STATUS_SIZE_OFFSET = 60;
inline constexpr int CD11_SUB_STATUS_OFFSET = 64;
// After data_size and the channel data: subframe_count, authentication_key and
// authentication_size (offsets from subframe_count), then the authentication value.
inline constexpr int CD11_SUB_TAIL_AUTH_KEY_OFFSET = 4;
inline constexpr int CD11_SUB_TAIL_AUTH_SIZE_OFFSET = 8;
inline constexpr int CD11_SUB_TAIL_SIZE = 12;
// Bytes of a subframe besides its status data, its channel data with their fill, and its
// authentication value: the fields before the status, data_size and the tail.
inline constexpr int CD11_SUB_FIXED_SIZE = CD11_SUB_STATUS_OFFSET + 4 + CD11_SUB_TAIL_SIZE;
static_assert(CD11_SUB_NAMES_OFFSET + CD11_CHANNEL_STRING_SIZE == CD11_SUB_DATA_FORMAT_OFFSET);
static_assert(CD11_SUB_DESCRIPTION_OFFSET + CD11_SUB_DESCRIPTION_SIZE == CD11_SUB_TIME_STAMP_OFFSET);
static_assert(CD11_SUB_TIME_STAMP_OFFSET + CD11_TIME_TEXT_LENGTH == CD11_SUB_TIME_LENGTH_OFFSET);

// Layout of channel_status_data as the display reads it and the encoders write it.
inline constexpr int CD11_STATUS_FORMAT_OFFSET = 0;
inline constexpr int CD11_STATUS_DATA_STATUS_OFFSET = 1;
inline constexpr int CD11_STATUS_SECURITY_OFFSET = 2;
inline constexpr int CD11_STATUS_MISC_OFFSET = 3;
inline constexpr int CD11_STATUS_VOLTAGE_OFFSET = 4;
inline constexpr int CD11_STATUS_GPS_TIME_OFFSET = 8;  // a CD-1.1 time text, not terminated
inline constexpr int CD11_STATUS_CLOCK_DRIFT_OFFSET = 28;
// The status size that the encoders write (the fields above, whole).
inline constexpr int CD11_STATUS_SIZE = 32;

// A CD11S lumo packet: a 20-byte header (version, segment type, compression and sensor
// bytes, then rate, calib, calper and duration as floats), then one channel subframe.
inline constexpr int CD11S_PKT_HEADER_SIZE = 20;

// Offset of the first channel subframe in a body of n channels: the channel strings
// end at 32 + 10n, rounded up to the next multiple of 4. Computed in 64 bits.
int64_t cd11_first_subframe_offset(int64_t nchannels);

// Builds a CD11 lumo packet from a data-frame body of body_nbytes bytes and one seed
// code per channel ("NET_STA_CHAN[_LOC] [SEGTYPE]"; entries after the first n ignored).
// *packet is a malloc'ed buffer of capacity *packet_size, or null: it is allocated or
// grown (to exactly the packet's size, zero-filled) when too small. On success *nbytes
// is the packet's size and 0 is returned; on failure -1 (the buffer and its capacity
// stay valid for the caller to free; *nbytes is unchanged).
int cd11_stuff(const char* body, int body_nbytes, Tbl* seed_codes, char** packet, int* nbytes, int* packet_size);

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

// ============================================================== packet display
//
// The printers write to the caller's stream (flushed at the end); they read nothing
// outside the bytes they are given and never fail: what cannot be decoded is shown as such.
// Threads: they keep no state but FullPrecision (showPktFullPrecisionTime), which a
// program sets before it prints.

extern "C" {

// Prints one packet: the summary line (as strshowPkt, with a newline), then by mode:
// PKT_TERSE nothing more; PKT_DUMP "#lumo x SRCNAME NBYTES TIME" and a hex dump;
// PKT_UNSTUFF (and any other value), PKT_NOSAMPLES and PKT_PEEK the decoded content
// (waveform channels with all, no or 10 samples each, CD-1.1 frames field by field, texts,
// parameter trees, ...). match, when neither null nor empty, is an extended regular
// expression that "STA_CHAN" of a waveform channel must match as a whole for the channel
// to be shown. A null stream prints nothing.
void showPktMatch(int pktid, const char* srcname, double time, const char* packet, int nbytes, FILE* file,
                  const char* match, int mode);
// showPktMatch without a channel filter.
void showPkt(int pktid, const char* srcname, double time, const char* packet, int nbytes, FILE* file, int mode);
// The summary line "#ID 'SRCNAME': YYYY-DDD HH:MM:SS.mmm : N bytes" (and " *stash*" for a
// stash packet), at most 95 characters, as a new text that the caller frees: a long name is
// cut to fit, the time, byte count and stash mark are always whole. No memory ends the
// program.
char* strshowPkt(int pktid, const char* srcname, double time, const char* packet, int nbytes);
// Sets whether each channel line ends with the channel's start time in full; returns the
// previous setting (0 at start).
int showPktFullPrecisionTime(int on);

// Dumps a CD-1.1 data-frame body field by field, each line beginning with prefix. The
// body's length is taken from its own fields (its subframes' channel_length): the caller
// vouches that the body is whole. A null stream sends the lines to the message log.
void cd11_show(FILE* file, const char* body, const char* prefix);
// Dumps one CD-1.1 channel subframe likewise (its length from its channel_length).
void cd11s_show(FILE* file, const char* subframe, const char* prefix);
// The same dumps over exactly nbytes bytes: a field that would reach past them (or past
// its subframe) is reported on a line of its own and the dump stops there.
void cd11_show_bounded(FILE* file, const char* body, long nbytes, const char* prefix);
void cd11s_show_bounded(FILE* file, const char* subframe, long nbytes, const char* prefix);
// printf to the stream, or, for a null stream, the formatted text as a notice of the
// message log.
void myprint(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // extern "C"
