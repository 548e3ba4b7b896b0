#!/usr/bin/env bash
# The receiver killed (SIGKILL) in the first second of a new frame set, and restarted with
# the same state file: ten trials, each a new frame set (a new transmitter with a frame
# creator of its own, sending a lumo of its own that a feed fills at 250 frames/s) whose
# first packet reached B half a second before the kill.
#
# The killed receiver must have left the new set on disk, in the state file or in the record
# of new sets beside it: whatever transmitter sends, the frames it had read but not stored lie
# above the set's lowest number, and the restarted receiver asks for them. (tarvosend itself
# resumes from what the receiver acknowledged, which covers a receiver killed before it.) B
# must end with every frame of each trial's lumo (duplicates allowed).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# True when the receiver's state file, or its record of new sets, holds the frame set.
set_on_disk() {
    local hex
    hex=$(printf '%s' "$1" | od -An -tx1 | tr -d ' \n')
    grep -q "^   $1 &Arr{" take.state 2>/dev/null || grep -q " x[0-9a-f]* x$hex " take.state.newsets 2>/dev/null
}

e2e_setup receiver_new_set_kill

TRIALS=${E2E_TRIALS:-10}
FRAMES=500    # per trial: two seconds of the feed
EVERY=0.004   # 250 frames/s

e2e_free_ports 5
wkp=$E2E_PORTS
data=$((E2E_PORTS + 1))
e2e_lumo_create B
e2e_take_pf take.pf 4 2 LIVE=XE
e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state

base=$(e2e_now_start)
for trial in $(seq 1 "$TRIALS"); do
    creator=$(printf 'E2EN%04d' "$trial")
    lumo=A$trial
    e2e_lumo_create "$lumo"
    e2e_send_pf "send$trial.pf" "$creator" LIVE
    before=$(e2e_lumo_count B)
    # Each trial's frames lie far from the others', so that no trial's frame stands in for another's.
    e2e_feed_start "$lumo" XE LIVE $((base + trial * 1000000)) "$EVERY" 100 "$FRAMES"
    e2e_start "send$trial" "$E2E_BIN/tarvosend" -v -p "send$trial.pf" "$lumo" "127.0.0.1:$wkp"
    e2e_wait_for 60 "the first packet of frame set $creator in B" e2e_lumo_has B $((before + 1))
    sleep 0.5   # the moment of the kill: half a second into the new frame set
    e2e_kill9 take
    e2e_note "trial $trial: killed the receiver with $(($(e2e_lumo_count B) - before)) packets of $creator in B"
    set_on_disk "$creator:0" || e2e_fail "the killed receiver left frame set $creator:0 nowhere on disk"
    e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state
    e2e_wait_for 60 "the feed of trial $trial to end" e2e_feed_has "$FRAMES"
    e2e_feed_stop
    e2e_expect_complete 120 "$lumo" B
    e2e_stop "send$trial" TERM
    # A passing trial's lumo is no longer needed: each takes some 70 MB.
    rm -rf -- "$lumo"
done

e2e_stop take TERM
e2e_note "PASS"
