// Codecs of the grid and floating-point packets.
//
// Not written yet: each function complains and returns -1.

#include "Packets_codecs.h"

PKT_CODECS_NOT_YET(gr)
PKT_CODECS_NOT_YET(flt)
