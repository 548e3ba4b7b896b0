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

e2e_free_ports 5
ports=$E2E_PORTS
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

# The lumo tool shows what the receiver stored: every fixture frame decoded, with its
# channels and samples (the first ten samples of BOSA1 SHZ and LBTB1 SHZ as the stations
# sent them).
"$E2E_BIN/lumo" list B --match 'XF_FIXT/CD11' --show peek >shown.txt || e2e_fail "lumo list --show failed"
[ "$(grep -c "^#[0-9]* 'XF_FIXT/CD11': " shown.txt)" -eq 19 ] || e2e_fail "lumo list --show did not show 19 fixture packets"
[ "$(grep -c ' 400 samps ' shown.txt)" -eq 76 ] || e2e_fail "lumo list --show did not show 4 channels of 400 samples a packet"
grep -qxF "$(printf '\t      183      188      172      178      152      103      132      132      122      162')" shown.txt ||
    e2e_fail "lumo list --show lacks the first samples of BOSA1 SHZ"
grep -qxF "$(printf '\t      348      437      505      403      433      461      467      447      432      529')" shown.txt ||
    e2e_fail "lumo list --show lacks the first samples of LBTB1 SHZ"
lbtb=$("$E2E_BIN/lumo" list B --match 'XF_FIXT/CD11' | awk '/ 2019-06-06 / { print $1; exit }')
[ -n "$lbtb" ] || e2e_fail "B holds no LBTB frame"
"$E2E_BIN/lumo" dump B "$lbtb" >lbtb.txt || e2e_fail "lumo dump $lbtb failed"
[ "$(grep -c "$(printf '^\t')" lbtb.txt)" -eq 160 ] || e2e_fail "lumo dump did not show 4 x 400 samples of the LBTB frame"
[ "$(grep -c ': authentication_value : ' lbtb.txt)" -eq 4 ] || e2e_fail "lumo dump did not show the 4 subframes"
e2e_note "PASS"
