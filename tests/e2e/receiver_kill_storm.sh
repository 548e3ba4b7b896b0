#!/usr/bin/env bash
# The receiver killed (SIGKILL) again and again, every 0.2 to 0.8 s, from a fresh start while
# 5,000 frames are fed at 250 frames/s, and restarted each time with the same state file.
#
# Most receivers die before their first acknowledgement and many before their first frame is
# stored: the transmitter resumes from what was acknowledged, and the receivers take the
# frame set from the record beside the state file. B must end with every frame of A.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

e2e_setup receiver_kill_storm

FRAMES=${E2E_FRAMES:-5000}
EVERY=0.004   # 250 frames/s

e2e_free_ports 5
wkp=$E2E_PORTS
data=$((E2E_PORTS + 1))
e2e_lumo_create A
e2e_lumo_create B
e2e_take_pf take.pf 4 2 LIVE=XE
e2e_send_pf live.pf E2ESTORM LIVE
e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state
e2e_start live "$E2E_BIN/tarvosend" -v -p live.pf A "127.0.0.1:$wkp"
# Small frames (one sample per second), so that the duplicates the kills cause stay far
# below B's size.
E2E_FEED_SPS=1 e2e_feed_start A XE LIVE "$(e2e_now_start)" "$EVERY" 250 "$FRAMES"

kills=0
deadline=$((SECONDS + 120))
while ! e2e_feed_has "$FRAMES"; do
    [ "$SECONDS" -lt "$deadline" ] || e2e_fail "the feed did not put $FRAMES frames within 120 s"
    sleep "0.$((RANDOM % 7 + 2))"   # 0.2 to 0.8 s: the moments of the kills are the scenario
    e2e_kill9 take >/dev/null
    e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state >/dev/null
    kills=$((kills + 1))
done
e2e_note "$kills kills while the feed put $FRAMES frames; B holds $(e2e_lumo_count B) packets"
e2e_feed_stop

e2e_expect_complete 180 A B
e2e_stop live TERM
e2e_stop take TERM
e2e_note "PASS"
