// Codecs of the SEED-wrapping packets.
//
// Not written yet: each function complains and returns -1.

#include "Packets_codecs.h"

PKT_CODECS_NOT_YET(LISS)
PKT_CODECS_NOT_YET(SEED)
PKT_CODECS_NOT_YET(MSEED)
