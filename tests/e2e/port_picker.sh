#!/usr/bin/env bash
# The free-port picker of the scenarios and the demo, on socket tables made here: the ports
# it finds in use are those of both tables (hexadecimal in any case, header lines left
# out), and e2e_free_ports never hands out a port in use, one that another process has
# reserved, or one that this script reserved before.
set -euo pipefail
E2E_BIN=${E2E_BIN:-/nonexistent}
# Reservations of this script only: the shared folder may hold any port of other tests.
TMPDIR=$(mktemp -d)
holder=""
trap 'if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi; rm -rf "$TMPDIR"' EXIT
source "$(dirname "$0")/lib.sh"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cat >"$TMPDIR/tcp" <<'TABLE'
  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:2710 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0
   1: 0100007F:2715 0100007F:2710 01 00000000:00000000 00:00000000 00000000  1000        0 12 1 0 20 4 30 10 -1
   2: 0100007F:e0a1 0100007F:2715 06 00000000:00000000 03:00000000 00000000     0        0 0 3 0
TABLE
cat >"$TMPDIR/tcp6" <<'TABLE'
  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 00000000000000000000000001000000:2712 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 13 1 0 100 0 0 10 0
TABLE
E2E_SOCKET_TABLES="$TMPDIR/tcp $TMPDIR/tcp6"

in_use=$(e2e_ports_in_use | tr '\n' ' ')
[ "$in_use" = "10000 10002 10005 57505 " ] || fail "ports in use: '$in_use'"

# Ports 10000 to 10011: pairs of free ports start at 10006 to 10009 (10003 is reserved below).
E2E_PORT_LOW=10000
E2E_PORT_HIGH=10012
mkdir -p "$E2E_PORT_LOCKS"
# Another process reserves 10003 (as a test beside this one would).
(
    exec 9>>"$E2E_PORT_LOCKS/10003"
    flock 9
    exec sleep 600
) </dev/null >/dev/null 2>&1 &
holder=$!
deadline=$((SECONDS + 60))
while flock -n "$E2E_PORT_LOCKS/10003" true; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the other process did not reserve port 10003"
    kill -0 "$holder" || fail "the other process ended"
    sleep 0.05
done

taken=()
for round in 1 2; do
    e2e_free_ports 2 >/dev/null
    taken+=("$E2E_PORTS")
    case "$E2E_PORTS" in
    10006 | 10007 | 10008 | 10009) ;;
    *) fail "round $round: ports $E2E_PORTS and $((E2E_PORTS + 1)) handed out" ;;
    esac
done
gap=$((taken[1] - taken[0]))
[ "${gap#-}" -ge 2 ] || fail "the second pick (${taken[1]}) overlaps the first (${taken[0]})"
echo "PASS"
