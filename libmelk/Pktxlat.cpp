// The packet library's named constants, for programs that translate their names.

#include "Pkt.h"

extern "C" {

const Xlat Pktxlat[] = {
    {"Pkt_ch", Pkt_ch},           {"Pkt_cn", Pkt_cn},
    {"Pkt_db", Pkt_db},           {"Pkt_pf", Pkt_pf},
    {"Pkt_rw", Pkt_rw},           {"Pkt_st", Pkt_st},
    {"Pkt_tp", Pkt_tp},           {"Pkt_wf", Pkt_wf},
    {"Pkt_stash", Pkt_stash},     {"Pkt_fl", Pkt_fl},
    {"Pkt_float", Pkt_float},     {"Pkt_msg", Pkt_msg},
    {"PKT_DUMP", PKT_DUMP},       {"PKT_NOSAMPLES", PKT_NOSAMPLES},
    {"PKT_TERSE", PKT_TERSE},     {"PKT_TYPESIZE", PKT_TYPESIZE},
    {"PKT_UNSTUFF", PKT_UNSTUFF}, {"PKT_PEEK", PKT_PEEK},
};

const int Pktxlatn = sizeof(Pktxlat) / sizeof(Pktxlat[0]);

}  // extern "C"
