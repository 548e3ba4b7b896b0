#!/usr/bin/env bash
# The receiver killed (SIGKILL) and restarted with its state file while data flows.
#
# The transmitter re-establishes by itself; the restarted receiver reads its gap tables
# back, so the frames lost with the killed process come back as gaps in its AckNacks and
# are sent again. B must end with every frame of A (duplicates allowed).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

e2e_setup receiver_kill

e2e_live_link

e2e_wait_for 60 "40 frames stored in B" e2e_lumo_has B 40
e2e_wait_for 30 "a state file with a gap set" grep -q "E2ELIVE:0" take.state
e2e_kill9 take
stored=$(e2e_lumo_count B)
e2e_note "B held $stored packets at the kill"
sleep 1   # frames keep arriving in A while no receiver runs

e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state
e2e_wait_for 30 "the restarted receiver reading its state file" grep -q "Re-read statefile 'take.state'" take.log
e2e_wait_for 60 "40 more frames stored after the restart" e2e_lumo_has B $((stored + 40))
e2e_feed_stop

e2e_expect_complete 120 A B
e2e_stop live TERM
e2e_stop take TERM
e2e_note "PASS"
