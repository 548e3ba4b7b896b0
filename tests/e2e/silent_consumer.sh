#!/usr/bin/env bash
# A data consumer that never acknowledges (cd11peer consume --no-acknack) and ends each
# connection after a few Data frames, while a feed keeps putting frames in A.
#
# Every connection must bring frames that no earlier connection brought: what was not
# acknowledged may be sent again, but never instead of the new data.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

e2e_setup silent_consumer

CONNECTIONS=${E2E_CONNECTIONS:-4}
COUNT=50        # Data frames per connection
EVERY=0.05      # 20 frames/s

e2e_free_ports 2
port=$E2E_PORTS
e2e_lumo_create A
e2e_send_pf live.pf E2ELIVE LIVE

e2e_start consumer "$E2E_BIN/cd11peer" consume "$port" --no-acknack --count "$COUNT" \
    --connections "$CONNECTIONS" --timeout 150
e2e_wait_for 10 "the consumer to listen" grep -q "^listening $port" consumer.log
e2e_feed_start A XE LIVE "$(e2e_now_start)" "$EVERY"
e2e_start live "$E2E_BIN/tarvosend" -v -p live.pf A "127.0.0.1:$port"
e2e_wait_exit consumer 160
[ "$E2E_STATUS" -eq 0 ] || e2e_fail "the consumer ended with status $E2E_STATUS"
e2e_feed_stop
grep -q "^acknack\|^alert-sent" consumer.log && e2e_fail "the consumer sent an AckNack"

# Per connection: the Data frames it brought, and those that no earlier one brought.
awk '$1 == "connected" { n++ }
     $1 == "data" && n > 0 { frames[n]++; if (!($2 in seen)) { seen[$2] = n; fresh[n]++ } }
     END { for (i = 1; i <= n; i++) printf "%d %d %d\n", i, frames[i], fresh[i] }' consumer.log >connections.txt
[ "$(wc -l <connections.txt)" -eq "$CONNECTIONS" ] || e2e_fail "the consumer served $(wc -l <connections.txt) connections"
stale=0
while read -r connection frames fresh; do
    e2e_note "connection $connection: $frames frames, $fresh of them new"
    [ "$fresh" -gt 0 ] || stale=$((stale + 1))
done <connections.txt
[ "$stale" -eq 0 ] || e2e_fail "$stale connection(s) brought no new frame"
e2e_stop live TERM
e2e_note "PASS"
