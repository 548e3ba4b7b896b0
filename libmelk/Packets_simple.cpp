// Codecs of junk, dbug, Cougar, iceworm, replay.
//
// Not written yet: each function complains and returns -1.

#include "Packets_codecs.h"

PKT_CODECS_NOT_YET(junk)
PKT_CODECS_NOT_YET(dbug)
PKT_CODECS_NOT_YET(Cougar)
PKT_CODECS_NOT_YET(iceworm)
PKT_CODECS_NOT_YET(replay)
