#!/usr/bin/env bash
# A peer that sends a frame with a bad CRC, and a station over max_connections, beside a
# healthy transmitter.
#
# The receiver admits two connections. While the healthy transmitter streams lumo A, a
# scripted peer sends the BOSA-3min fixture frames with the CRC of its fifth frame spoiled:
# that frame must be dropped (not stored) and reported missing in the peer's AckNacks,
# every other frame stored. A third station, arriving while both connections run, must be
# refused with the receiver's complaint. The healthy stream must lose nothing.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
: "${TARVO_TEST_DATA:?TARVO_TEST_DATA must name the test data folder}"

e2e_setup bad_peers

e2e_free_ports 4
ports=$E2E_PORTS
wkp=$ports
data=$((ports + 1))
bosa=("$TARVO_TEST_DATA"/cd11-frames/BOSA-3min/*.cd11)
# The fifth fixture frame (sequence number 6224720, nominal time 1970001 00:00:40) is spoiled;
# by its nominal time its number in cd11check is 4.
spoiled_frame=5
spoiled_seq=6224720
spoiled_check_number=4

e2e_lumo_create A
e2e_lumo_create B
e2e_lumo_create F
"$E2E_BIN/e2e_putframes" F XX_BADC "${bosa[@]}" >/dev/null || e2e_fail "cannot put the fixture frames into F"
e2e_take_pf take.pf 2 2 LIVE=XE
e2e_send_pf live.pf E2ELIVE LIVE

e2e_start_receiver take take.pf "$wkp" "$data" B
e2e_start live "$E2E_BIN/tarvosend" -v -p live.pf A "127.0.0.1:$wkp"
e2e_feed_start A XE LIVE "$(e2e_now_start)" 0.05
e2e_wait_for 60 "20 frames stored in B" e2e_lumo_has B 20

e2e_start badcrc "$E2E_BIN/cd11peer" send "127.0.0.1:$wkp" --station BADC --data-creator BADCRC \
    --corrupt-crc "$spoiled_frame" --linger 8 "${bosa[@]}"
e2e_wait_for 30 "the bad-CRC peer to send its frames" grep -q '^sent ' badcrc.log

e2e_start over "$E2E_BIN/cd11peer" send "127.0.0.1:$wkp" --station OVER --timeout 20 "${bosa[@]}"
e2e_wait_exit over 60
[ "$E2E_STATUS" -ne 0 ] || e2e_fail "the station over max_connections was served"
grep -q "complaint: Immediately closing new connection from '.*', tarvotake already has a connection and currently supports only 2 connection(s) at a time." take.log ||
    e2e_fail "no refusal complaint for the station over max_connections"
grep -q '^sent ' over.log && e2e_fail "the refused station got to send frames"
e2e_note "the third station was refused"

e2e_wait_exit badcrc 60
[ "$E2E_STATUS" -eq 0 ] || e2e_fail "the bad-CRC peer ended with status $E2E_STATUS"
grep -q "^acknack BADCRC:0 .* gaps \[$spoiled_seq,$((spoiled_seq + 1)))\$" badcrc.log ||
    e2e_fail "the bad-CRC peer's AckNacks do not report exactly frame $spoiled_seq missing"
report=$("$E2E_BIN/cd11check" --match 'XX_BADC/CD11' F B) && e2e_fail "the spoiled frame was stored: $report"
e2e_note "bad-CRC peer: $(echo "$report" | head -n 1)"
[ "$(echo "$report" | head -n 1)" = "frames A 18, frames B 17, missing 1, differing 0, duplicates 0" ] ||
    e2e_fail "unexpected comparison of the bad-CRC peer's frames: $report"
echo "$report" | grep -qx "missing: $spoiled_check_number" || e2e_fail "another frame than the spoiled one is missing: $report"

e2e_wait_for 60 "20 more live frames after the peers" e2e_feed_has $(($(e2e_feed_count) + 20))
e2e_feed_stop
e2e_expect_complete 120 A B 'XE_LIVE/CD11'
e2e_stop live TERM
e2e_stop take TERM
e2e_note "PASS"
