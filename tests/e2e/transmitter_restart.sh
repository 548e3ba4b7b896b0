#!/usr/bin/env bash
# The transmitter stopped (SIGTERM) and restarted with -S while data flows.
#
# The stopped transmitter must end with status 0; the restarted one resumes from the read
# positions kept in its state file, and with the receiver's AckNacks B must end with
# every frame of A (duplicates allowed and reported).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

e2e_setup transmitter_restart

e2e_live_link -S live.state

e2e_wait_for 60 "40 frames stored in B" e2e_lumo_has B 40
e2e_stop live TERM
e2e_wait_for 10 "the receiver to log the transmitter's Alert" \
    grep -q "Alert frame message is 'Shutting down tarvosend transmission thread'" take.log
e2e_wait_for 10 "a read position in the transmitter's state file" grep -q "^position" live.state
stored=$(e2e_lumo_count B)
e2e_note "B held $stored packets at the stop"
sleep 1   # frames keep arriving in A while no transmitter runs

e2e_start live "$E2E_BIN/tarvosend" -v -p live.pf -S live.state A "127.0.0.1:$wkp"
e2e_wait_for 60 "40 more frames stored after the restart" e2e_lumo_has B $((stored + 40))
e2e_feed_stop

e2e_expect_complete 120 A B
e2e_stop live TERM
e2e_stop take TERM
e2e_note "PASS"
