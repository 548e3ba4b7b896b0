// Codecs of the parameter-file, command and database-record packets.
//
// Not written yet: each function complains and returns -1.

#include "Packets_codecs.h"

PKT_CODECS_NOT_YET(pf)
PKT_CODECS_NOT_YET(db)
PKT_CODECS_NOT_YET(cmd)
