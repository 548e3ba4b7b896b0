#!/usr/bin/env bash
# A writer of the receiver's lumo frozen (SIGSTOP) while it holds the writers' lock.
#
# The receiver's stores wait for the lock; after a few seconds it logs which process holds
# it, and a SIGTERM still stops it in order (its waits see the stop request). Once the
# frozen writer is killed, a restarted receiver stores again and B ends with every frame
# of A.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

e2e_setup lumo_writer_stopped

e2e_live_link

e2e_wait_for 60 "20 frames stored in B" e2e_lumo_has B 20
e2e_start holder "$E2E_BIN/e2e_replace_lumo" hold B
e2e_wait_for 30 "the holder holding B's writers' lock" grep -qx held holder.log
kill -STOP "${E2E_PIDS[holder]}"
e2e_wait_for 60 "the receiver naming the stopped holder" grep -q "held by process ${E2E_PIDS[holder]}" take.log
e2e_stop take TERM 20

kill -KILL "${E2E_PIDS[holder]}"
e2e_wait_exit holder 20
e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state
stored=$(e2e_lumo_count B)
e2e_wait_for 60 "20 more frames stored after the holder died" e2e_lumo_has B $((stored + 20))
e2e_feed_stop

e2e_expect_complete 120 A B
e2e_stop live TERM
e2e_stop take TERM
e2e_note "PASS"
