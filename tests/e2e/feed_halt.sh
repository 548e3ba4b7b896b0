#!/usr/bin/env bash
# The live feed of the scenarios: halting it in the middle of a slow batch ends the
# cd11gen that writes the batch, so that a failed scenario leaves no writer behind.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

e2e_setup feed_halt
e2e_lumo_create A
# One frame every 5 seconds in batches of 20: a batch outlasts the halt's limit by far.
e2e_feed_start A XE SLOW "$(e2e_now_start)" 5 20
e2e_wait_for 30 "the feed's cd11gen to start" test -s feed.gen.pid
gen=$(cat feed.gen.pid)
kill -0 "$gen" || e2e_fail "the feed's cd11gen ($gen) does not run"
status=0
e2e_feed_halt 1 || status=$?
[ "$status" -ne 0 ] || e2e_fail "a feed killed in the middle of a batch reported success"
e2e_wait_for 10 "the feed's cd11gen ($gen) to end with the feed" eval "! kill -0 $gen"
e2e_note "PASS"
