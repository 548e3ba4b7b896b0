// Codecs of the GCF packets.
//
// Not written yet: each function complains and returns -1.

#include "Packets_codecs.h"

PKT_CODECS_NOT_YET(GCF)
PKT_CODECS_NOT_YET(GCFS)
