#!/usr/bin/env bash
# A plain run, and the real fixture frames beside it.
#
# One receiver writes lumo B. Transmitter "live" sends lumo A, which a live feed of
# generated frames fills while it runs; transmitter "fixtures" sends lumo F, which holds
# the Data-frame bodies of the real fixture frames (BOSA-3min, then LBTB: nominal times in
# 1970 and 2019) under a frame creator of its own, so that their sequence numbers never
# share a frame set with the live stream. B must end with every frame of A and of F.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
: "${TARVO_TEST_DATA:?TARVO_TEST_DATA must name the test data folder}"

e2e_setup plain_and_fixtures

ports=$(e2e_free_ports 5)
wkp=$ports
data=$((ports + 1))

e2e_lumo_create A
e2e_lumo_create F
e2e_lumo_create B
"$E2E_BIN/e2e_putframes" F XF_FIXT "$TARVO_TEST_DATA"/cd11-frames/BOSA-3min/*.cd11 \
    "$TARVO_TEST_DATA"/cd11-frames/LBTB/*.cd11 >/dev/null || e2e_fail "cannot put the fixture frames into F"
fixtures=$(e2e_lumo_count F)
[ "$fixtures" -eq 19 ] || e2e_fail "F holds $fixtures packets, not the 19 fixture frames"

e2e_take_pf take.pf 4 2 LIVE=XE FIXT=XF
e2e_send_pf live.pf E2ELIVE LIVE
e2e_send_pf fixtures.pf E2EFIX FIXT

e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state
e2e_start live "$E2E_BIN/tarvosend" -v -p live.pf -S live.state A "127.0.0.1:$wkp"
e2e_start fixtures "$E2E_BIN/tarvosend" -v -p fixtures.pf -S fixtures.state F "127.0.0.1:$wkp"

e2e_feed_start A XE LIVE "$(e2e_now_start)" 0.05
e2e_wait_for 60 "100 live frames put" e2e_feed_has 100
e2e_feed_stop

e2e_expect_complete 90 A B 'XE_LIVE/CD11'
e2e_expect_complete 90 F B 'XF_FIXT/CD11'

e2e_stop live TERM
e2e_stop fixtures TERM
e2e_stop take TERM
grep -q "E2ELIVE:0" take.state || e2e_fail "the state file holds no gap set for E2ELIVE:0"
e2e_note "PASS"
