#!/usr/bin/env bash
# The receiver's lumo replaced 20 times while data flows: each time its ring file is taken
# away and a new lumo made in its place, as an operator replaces a lumo, while the
# receiver's writes queue for the writers' lock.
#
# What the receiver writes into an old ring after it was taken away is in no lumo: those
# frames must count as not stored, so that they come back as gaps and are sent again.
# Everything that the old rings held before they were taken away, together with the last
# lumo, must then hold every frame of A.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

e2e_setup lumo_replace

e2e_free_ports 5
ports=$E2E_PORTS
wkp=$ports
data=$((ports + 1))
rounds=20

e2e_lumo_create A
"$E2E_BIN/lumo" create B --size 8M --max-packet 1M >/dev/null || e2e_fail "cannot create lumo B"
E2E_LUMOS+=("$PWD/B")
e2e_take_pf take.pf 4 2 LIVE=XE
e2e_send_pf live.pf E2ELIVE LIVE

e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state
e2e_start live "$E2E_BIN/tarvosend" -v -p live.pf A "127.0.0.1:$wkp"
e2e_feed_start A XE LIVE "$(e2e_now_start)" 0.02

e2e_wait_for 60 "40 frames stored in B" e2e_lumo_has B 40
: >limits
for round in $(seq 1 $rounds); do
    limit=$("$E2E_BIN/e2e_replace_lumo" replace B "kept.$round") || e2e_fail "cannot replace B"
    E2E_LUMOS+=("$PWD/kept.$round")
    echo "kept.$round $limit" >>limits
    e2e_wait_for 60 "frames stored in B after replacement $round" e2e_lumo_has B 5
done
e2e_note "B replaced $rounds times; feed at $(e2e_feed_count) frames"
e2e_feed_stop

# Frames the old rings held when they were taken away, and those of the last B, in U.
complete() {
    rm -rf U
    "$E2E_BIN/lumo" create U --size 64M --max-packet 1M >/dev/null || e2e_fail "cannot create lumo U"
    local kept limit
    while read -r kept limit; do
        "$E2E_BIN/e2e_replace_lumo" gather "$kept" "$limit" U >/dev/null || e2e_fail "cannot gather $kept"
    done <limits
    "$E2E_BIN/e2e_replace_lumo" gather B 9223372036854775807 U >/dev/null || e2e_fail "cannot gather B"
    "$E2E_BIN/cd11check" A U >check.out 2>&1
}
E2E_LUMOS+=("$PWD/U")
deadline=$((SECONDS + 180))
until complete; do
    [ "$SECONDS" -lt "$deadline" ] || { cat check.out; e2e_fail "frames of A missing from its lumos after ${rounds} replacements"; }
    sleep 1
done
e2e_note "cd11check A (the replaced lumos and B): $(cat check.out)"
e2e_note "orphaned writes refused: $(grep -c 'removed, re-created' take.log || true)"
e2e_stop live TERM
e2e_stop take TERM
e2e_note "PASS"
