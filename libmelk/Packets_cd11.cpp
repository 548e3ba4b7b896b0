// Codecs of the CD-1.1 packets.
//
// Not written yet: each function complains and returns -1.

#include "Packets_codecs.h"

PKT_CODECS_NOT_YET(CD11S)
PKT_CODECS_NOT_YET(CD11)
