// Codecs of the text and message packets.
//
// Not written yet: each function complains and returns -1.

#include "Packets_codecs.h"

PKT_CODECS_NOT_YET(ch)
PKT_CODECS_NOT_YET(msglog)
PKT_CODECS_NOT_YET(syslog)
PKT_CODECS_NOT_YET(log)
PKT_CODECS_NOT_YET(msg)
