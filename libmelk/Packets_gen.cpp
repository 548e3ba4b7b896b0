// Codecs of the generic data-frame packets.
//
// Not written yet: each function complains and returns -1.

#include "Packets_codecs.h"

PKT_CODECS_NOT_YET(GEN)
PKT_CODECS_NOT_YET(GENC)
PKT_CODECS_NOT_YET(BGENC)
PKT_CODECS_NOT_YET(MGENC)
