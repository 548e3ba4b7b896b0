// What the seed packets under fuzz/seeds need besides their bytes: a seed is one selector
// byte (bits 0-5 the row of the packet-type table, see unstuff_fuzz.cpp) and the packet.
// The database seeds name the schema "demo" and the table "wfdisc", which travels as the
// source name's subcode.
#pragma once

#include <cstdint>
#include <string>

#include "Pkt.h"

inline constexpr const char* kSeedSchemaName = "demo";
inline constexpr const char* kSeedSchema =
    "table wfdisc primary\n"
    "field sta\nfield chan\nfield time\nfield dir extdir\nfield dfile extfile\n"
    "table remark\nfield commid\nfield remark\n";
inline constexpr uint8_t kSeedRowBits = 0x3F;

// The source name a seed with that selector is decoded under: the row's name as the
// suffix (none past the last row) and the database seeds' table as the subcode.
inline std::string seed_srcname(uint8_t selector) {
    const int row = selector & kSeedRowBits;
    if (row >= nPktList) return "XX_STA_BHZ_00";
    return std::string("XX_STA_BHZ_00/") + PktList[row].name + "/wfdisc";
}
