#!/usr/bin/env bash
# Ten cuts of the link, five seconds apart, at 250 frames/s, with the receiver's default
# AckNack interval (60 s): longer than the time between cuts, so that what a reconnection
# re-sends rests on what the receiver tells each new connection.
#
# Every byte between transmitter and receiver crosses a relay (cd11proxy, as in
# network_faults.sh), which resets every connection at each cut. B must end with every
# frame of A, and the frames re-sent after each cut (the duplicates that the connection
# after it added to B) stay within the bound: about one interval between cuts and some
# more, 2,000 frames at 250 frames/s. Each cut's figure is printed beside the bound.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

e2e_setup link_cuts

CUTS=${E2E_CUTS:-10}
APART=5          # seconds between cuts
EVERY=0.004      # 250 frames/s
BOUND=2000       # frames re-sent per cut
# Small frames (one sample a second on each channel): the stream and its duplicates fit
# the lumos whatever the transmitter re-sends.
export E2E_FEED_SPS=1

max=4
e2e_free_ports $((max + 2))
wkp=$E2E_PORTS
data=$((E2E_PORTS + 1))
front=$((E2E_PORTS + max + 1))

e2e_lumo_create A
e2e_lumo_create B
e2e_take_pf take.pf "$max" 60 LIVE=XE
e2e_send_pf live.pf E2ELIVE LIVE

e2e_start_receiver take take.pf "$wkp" "127.0.0.2:$data" B -S take.state
e2e_start relay "$E2E_BIN/cd11proxy" --control relay.fifo "$front=$wkp" "$data-$((data + max - 1))"
e2e_wait_for 10 "the relay to listen" grep -q '^ready' relay.log
relay() { echo "$1" >relay.fifo; }

# The duplicates in B so far, as cd11check counts them (frames still on their way are
# missing meanwhile, which does not matter here).
duplicates() {
    local report status=0
    report=$("$E2E_BIN/cd11check" --list 0 A B 2>&1) || status=$?
    [ "$status" -le 1 ] || e2e_fail "cd11check A B failed: $report"
    echo "$report" | head -n 1 | sed -n 's/.*duplicates \([0-9]*\).*/\1/p'
}

e2e_start live "$E2E_BIN/tarvosend" -v -p live.pf A "127.0.0.2:$front"
e2e_feed_start A XE LIVE "$(e2e_now_start)" "$EVERY" 250
e2e_wait_for 60 "250 frames stored in B" e2e_lumo_has B 250

declare -a before=()
for cut in $(seq 1 "$CUTS"); do
    sleep "$APART"
    before[cut]=$(duplicates)
    relay "cut"
    e2e_note "cut $cut with $(e2e_lumo_count B) packets in B"
done
sleep "$APART"
e2e_feed_stop
e2e_expect_complete 120 A B
before[CUTS + 1]=$(duplicates)

worst=0
for cut in $(seq 1 "$CUTS"); do
    resent=$((before[cut + 1] - before[cut]))
    [ "$resent" -gt "$worst" ] && worst=$resent
    e2e_note "cut $cut: $resent frames re-sent (bound $BOUND)"
done
links=$(grep -c ' -> port ' relay.log || true)
e2e_note "the relay carried $links connection(s); $E2E_FEED_PUT frames, ${before[CUTS + 1]} duplicates in all"
[ "$worst" -le "$BOUND" ] || e2e_fail "a cut made the transmitter re-send $worst frames (bound $BOUND)"
e2e_stop live TERM
e2e_stop take TERM
e2e_stop relay TERM
e2e_note "PASS"
