// Codecs of the the data-logger family (words 0BBA at offset 4) and its status packets.
//
// Not written yet: each function complains and returns -1.

#include "Packets_codecs.h"

PKT_CODECS_NOT_YET(CPSCLHS)
PKT_CODECS_NOT_YET(CPSCLLS)
PKT_CODECS_NOT_YET(BBA)
PKT_CODECS_NOT_YET(CBBHS)
PKT_CODECS_NOT_YET(CBBLS)
PKT_CODECS_NOT_YET(CBB1S)
PKT_CODECS_NOT_YET(CBB1S_delayed)
PKT_CODECS_NOT_YET(CALS)
PKT_CODECS_NOT_YET(CAHS)
PKT_CODECS_NOT_YET(B3S2DP)
PKT_CODECS_NOT_YET(BSP)
