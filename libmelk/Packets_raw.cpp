// Codecs of the raw bytes, file fragments and QCDAT.
//
// Not written yet: each function complains and returns -1.

#include "Packets_codecs.h"

PKT_CODECS_NOT_YET(raw)
PKT_CODECS_NOT_YET(file)
PKT_CODECS_NOT_YET(xfer)
PKT_CODECS_NOT_YET(QCDAT)
