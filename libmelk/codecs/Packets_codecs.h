// The codecs of every packet type (private to the packet library).
//
// Each row of PktList names its encoder stuff_<name> and decoder unstuff_<name>; they are
// defined, family by family, in Packets_<family>.cpp and follow the conventions of
// PktCodec.h (bounded reader, bounded writer, channel records, fatal messages):
//
//   encoder: int stuff_X(Packet* pkt, char* srcname, double* time, char** packet,
//                        int* nbytes, int* packetsz)
//            writes the packet into *packet (grown as needed, capacity *packetsz), sets
//            *nbytes and *time; returns 0 (or more) on success, negative on failure. It
//            leaves srcname alone: the dispatch writes the source name afterwards.
//   decoder: int unstuff_X(const char* srcname, double time, const char* packet,
//                          int nbytes, Packet* pkt)
//            reads nbytes bytes (never past them) into pkt, which the dispatch has cleared
//            and given its source-name parts, pkttype and time; returns 0 for the row's
//            own content, another content code (1..12), or negative on failure. Any other
//            positive value is refused by the dispatch.
//
// Until a family's codecs exist, its functions are made by PKT_CODECS_NOT_YET: they
// complain that the type cannot be encoded or decoded yet and return -1.
#pragma once

#include "Pkt.h"

// Complains "<function>: packets of type <type> cannot be <encoded|decoded> yet" and
// returns -1.
int pkt_codec_not_yet(const char* function, const char* type, const char* what);

// Both codecs of one type, neither of which can do its work yet.
#define PKT_CODECS_NOT_YET(NAME)                                                    \
    extern "C" int stuff_##NAME(Packet*, char*, double*, char**, int*, int*) {      \
        return pkt_codec_not_yet("stuff_" #NAME, #NAME, "encoded");                 \
    }                                                                               \
    extern "C" int unstuff_##NAME(const char*, double, const char*, int, Packet*) { \
        return pkt_codec_not_yet("unstuff_" #NAME, #NAME, "decoded");               \
    }

#define PKT_DECLARE_CODECS(NAME)                                                                           \
    int stuff_##NAME(Packet* pkt, char* srcname, double* time, char** packet, int* nbytes, int* packetsz); \
    int unstuff_##NAME(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt);

extern "C" {

// Packets_simple.cpp: junk, dbug, Cougar, iceworm, replay
PKT_DECLARE_CODECS(junk)
PKT_DECLARE_CODECS(dbug)
PKT_DECLARE_CODECS(Cougar)
PKT_DECLARE_CODECS(iceworm)
PKT_DECLARE_CODECS(replay)

// Packets_datalogger.cpp: the data-logger family (words 0BBA at offset 4) and its status packets
PKT_DECLARE_CODECS(CPSCLHS)
PKT_DECLARE_CODECS(CPSCLLS)
PKT_DECLARE_CODECS(BBA)
PKT_DECLARE_CODECS(CBBHS)
PKT_DECLARE_CODECS(CBBLS)
PKT_DECLARE_CODECS(CBB1S)
PKT_DECLARE_CODECS(CBB1S_delayed)
PKT_DECLARE_CODECS(CALS)
PKT_DECLARE_CODECS(CAHS)
PKT_DECLARE_CODECS(B3S2DP)
PKT_DECLARE_CODECS(BSP)

// Packets_seed.cpp: SEED-wrapping packets
PKT_DECLARE_CODECS(LISS)
PKT_DECLARE_CODECS(SEED)
PKT_DECLARE_CODECS(MSEED)

// Packets_raw.cpp: raw bytes, file fragments and QCDAT
PKT_DECLARE_CODECS(raw)
PKT_DECLARE_CODECS(file)
PKT_DECLARE_CODECS(xfer)
PKT_DECLARE_CODECS(QCDAT)

// Packets_cd1.cpp: CD-1 packets
PKT_DECLARE_CODECS(CD1S)
PKT_DECLARE_CODECS(CD1)

// Packets_cd11.cpp: CD-1.1 packets
PKT_DECLARE_CODECS(CD11S)
PKT_DECLARE_CODECS(CD11)

// Packets_gcf.cpp: GCF packets
PKT_DECLARE_CODECS(GCF)
PKT_DECLARE_CODECS(GCFS)

// Packets_gen.cpp: generic data-frame packets
PKT_DECLARE_CODECS(GEN)
PKT_DECLARE_CODECS(GENC)
PKT_DECLARE_CODECS(BGENC)
PKT_DECLARE_CODECS(MGENC)

// Packets_db.cpp: parameter-file, command and database-record packets
PKT_DECLARE_CODECS(pf)
PKT_DECLARE_CODECS(db)
PKT_DECLARE_CODECS(cmd)

// Packets_text.cpp: text and message packets
PKT_DECLARE_CODECS(ch)
PKT_DECLARE_CODECS(msglog)
PKT_DECLARE_CODECS(syslog)
PKT_DECLARE_CODECS(log)
PKT_DECLARE_CODECS(msg)

// Packets_grid.cpp: grid and floating-point packets
PKT_DECLARE_CODECS(gr)
PKT_DECLARE_CODECS(flt)

}  // extern "C"
