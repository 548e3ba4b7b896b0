#!/usr/bin/env bash
# A network cut, and a stall in the middle of a frame, through a relay while data flows.
#
# The receiver proposes the relay's address for its data ports (-R 127.0.0.2:PORT) and
# the relay (cd11proxy) carries the well-known port and the whole data-port pool, so
# every byte between transmitter and receiver crosses it. The relay first resets every
# connection and refuses new ones for a few seconds, later holds every connection
# in the middle of a frame for longer than the programs' time-outs. After each fault the
# link must carry data again, and B must end with every frame of A.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

e2e_setup network_faults

max=4
e2e_free_ports $((max + 2))
ports=$E2E_PORTS
wkp=$ports
data=$((ports + 1))
front=$((ports + max + 1))

e2e_lumo_create A
e2e_lumo_create B
e2e_take_pf take.pf "$max" 2 LIVE=XE
e2e_send_pf live.pf E2ELIVE LIVE

e2e_start_receiver take take.pf "$wkp" "127.0.0.2:$data" B -S take.state
e2e_start relay "$E2E_BIN/cd11proxy" --control relay.fifo "$front=$wkp" "$data-$((data + max - 1))"
e2e_wait_for 10 "the relay to listen" grep -q '^ready' relay.log
relay() { echo "$1" >relay.fifo; }
# The connections the relay has carried so far.
relay_links() { grep -c ' -> port ' relay.log || true; }
# The ids of the links on data ports that the cut reset after they had carried bytes up.
cut_data_links() {
    awk -v low="$data" -v high="$((data + max - 1))" '
        { sub(/^\[[^]]*\] */, ""); $0 = $0 }  # the time stamp
        $1 == "link" && $4 == "->" && $5 == "port" && $6 >= low && $6 <= high { id = $2; sub(":", "", id); on_data[id] = 1 }
        $1 == "link" && $3 == "closed" && $4 == "(cut):" && on_data[$2] && $5 > 0 { print $2 }' relay.log
}

e2e_start live "$E2E_BIN/tarvosend" -v -p live.pf A "127.0.0.2:$front"
e2e_feed_start A XE LIVE "$(e2e_now_start)" 0.05

e2e_wait_for 60 "30 frames stored in B" e2e_lumo_has B 30
relay "cut 3"
e2e_wait_for 10 "the relay to cut" grep -q 'cut: reset' relay.log
# The cut must have hit the live data connection, not an idle moment between connections.
cut_data_links | grep -q . || e2e_fail "the cut reset no data connection that carried frames: $(grep 'cut' relay.log)"
links_at_cut=$(relay_links)
stored=$(e2e_lumo_count B)
e2e_note "cut with $stored packets in B"
e2e_wait_for 90 "30 more frames stored after the cut" e2e_lumo_has B $((stored + 30))
[ "$(relay_links)" -gt "$links_at_cut" ] || e2e_fail "the frames after the cut did not come through a new relayed connection"

relay "stall 4"
e2e_wait_for 10 "the relay to stall" grep -q 'stall: ' relay.log
# Either way: a Data frame held on its way up, or an AckNack on its way down (then the
# transmitter waits in the middle of reading it and sends nothing until the stall ends).
e2e_wait_for 10 "the stall to catch a frame in flight" grep -q 'stream held after' relay.log
e2e_note "$(grep -o 'link [0-9]*: [a-z]* held after [0-9]* bytes' relay.log | head -n 1)"
e2e_wait_for 30 "the stall to end" grep -q 'stall over' relay.log
stored=$(e2e_lumo_count B)
e2e_note "stall over with $stored packets in B"
e2e_wait_for 90 "30 more frames stored after the stall" e2e_lumo_has B $((stored + 30))
e2e_feed_stop

e2e_expect_complete 120 A B
links=$(grep -c ' -> port ' relay.log || true)
e2e_note "the relay carried $links connection(s)"
e2e_stop live TERM
e2e_stop take TERM
e2e_stop relay TERM
e2e_note "PASS"
