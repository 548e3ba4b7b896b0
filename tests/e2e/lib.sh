# Shell helpers for the end-to-end scenarios and the demo: working folders, free ports,
# parameter files, processes started and stopped by their ids, bounded waits, a live feed
# of generated frames, and the comparison of two lumos.
#
# Source it after setting E2E_BIN (the folder of the built programs). Every wait has a
# hang limit; nothing here asserts how fast anything happens.

E2E_BIN=${E2E_BIN:?E2E_BIN must name the folder of the built programs}
E2E_START=${EPOCHREALTIME}
# Seconds of nominal time per frame and per sequence number.
E2E_FRAME_SECONDS=10
# Ports are picked below the kernel's ephemeral range, so that outgoing connections never take
# them, and reserved as the C++ tests reserve theirs (tests/support/process_harness.h): one
# lock file per port under the temporary folder, locked (flock) for the script's life.
E2E_PORT_LOW=10000
E2E_PORT_HIGH=32000
E2E_PORT_LOCKS="${TMPDIR:-/tmp}/tarvo-test-ports"
# The first port of the run that e2e_free_ports reserved last.
E2E_PORTS=""

declare -A E2E_PIDS=()
E2E_FEED_PID=""
# The descriptors that hold the port locks of e2e_free_ports.
E2E_PORT_FDS=()
E2E_FAILED=0
# The lumos made by e2e_lumo_create (full paths). When E2E_PRUNE_LUMOS=1 they are removed
# at the end of a passing run: each takes some 70 MB, and the logs, parameter and state
# files that stay are what tells about a run.
E2E_LUMOS=()

# Seconds since the script started, with millisecond precision.
e2e_elapsed() {
    local now=${EPOCHREALTIME}
    awk -v a="$E2E_START" -v b="$now" 'BEGIN { printf "%7.3f", b - a }'
}

e2e_note() { echo "[$(e2e_elapsed)] $*"; }

# Ends the script as failed: prints the reason; the exit trap shows the logs.
e2e_fail() {
    echo "[$(e2e_elapsed)] FAIL: $*" >&2
    E2E_FAILED=1
    exit 1
}

# Makes a fresh working folder NAME under E2E_WORK_ROOT (default: the current folder),
# enters it and arranges the cleanup at exit.
e2e_setup() {
    local root=${E2E_WORK_ROOT:-$PWD}
    E2E_WORK="$root/$1"
    rm -rf "$E2E_WORK"
    mkdir -p "$E2E_WORK"
    cd "$E2E_WORK" || exit 1
    trap e2e_cleanup EXIT
    trap 'exit 143' TERM INT HUP  # so that the cleanup runs when the script is stopped
    e2e_note "working folder $E2E_WORK"
}

# At exit: stops the feed, kills what still runs (by id), and on failure shows the log tails.
e2e_cleanup() {
    local status=$?
    [ "$status" -ne 0 ] && E2E_FAILED=1
    e2e_feed_halt >/dev/null 2>&1 || true
    local name
    for name in "${!E2E_PIDS[@]}"; do
        local pid=${E2E_PIDS[$name]}
        if kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    if [ "$E2E_FAILED" -eq 0 ] && [ "${E2E_PRUNE_LUMOS:-0}" = 1 ]; then
        e2e_prune_lumos
    fi
    if [ "$E2E_FAILED" -ne 0 ] && [ -n "${E2E_WORK:-}" ]; then
        local log
        for log in "$E2E_WORK"/*.log; do
            [ -f "$log" ] || continue
            echo "----- last lines of $log" >&2
            tail -n 40 "$log" >&2
        done
    fi
    return "$status"
}

# Removes the lumos that e2e_lumo_create made inside the working folder.
e2e_prune_lumos() {
    local lumo
    [ -n "${E2E_WORK:-}" ] || return 0
    for lumo in "${E2E_LUMOS[@]}"; do
        case "$lumo" in "$E2E_WORK"/?*) rm -rf -- "$lumo" ;; esac
    done
}

# The local TCP ports in use (any state), one a line, in decimal. The socket tables are read
# in one go: the kernel makes them anew from the first socket at every seek, and a shell
# `read` loop seeks back after each line, which costs the square of the sockets open
# (minutes with a few thousand).
# E2E_SOCKET_TABLES names other tables in the same layout (tests of the picker).
e2e_ports_in_use() {
    local f files=()
    for f in ${E2E_SOCKET_TABLES:-/proc/net/tcp /proc/net/tcp6}; do
        if [ -r "$f" ]; then files+=("$f"); fi
    done
    [ ${#files[@]} -gt 0 ] || return 0
    awk 'FNR > 1 {
            hex = toupper(substr($2, index($2, ":") + 1))
            port = 0
            for (i = 1; i <= length(hex); i++) port = port * 16 + index("0123456789ABCDEF", substr(hex, i, 1)) - 1
            print port
        }' "${files[@]}" | sort -un
}

# Locks the port's file for the rest of the script (the descriptor stays open; the kernel
# drops the lock when the script and the children that inherited it have ended). Fails when
# another test holds the port.
e2e_lock_port() {
    local fd
    exec {fd}>>"$E2E_PORT_LOCKS/$1" || return 1
    if flock -n "$fd"; then
        E2E_PORT_FDS+=("$fd")
        return 0
    fi
    exec {fd}>&-
    return 1
}

# Reserves COUNT consecutive ports that nothing uses now and no other test has reserved,
# and sets E2E_PORTS to the first. Call it in the script's own shell, not in $(...): the
# reservation lasts as long as the shell that made it.
e2e_free_ports() {
    local count=$1 attempt base p clash used fds
    local span=$((E2E_PORT_HIGH - E2E_PORT_LOW))
    [ -d "$E2E_PORT_LOCKS" ] || mkdir -m 1777 "$E2E_PORT_LOCKS" 2>/dev/null || [ -d "$E2E_PORT_LOCKS" ] ||
        e2e_fail "cannot make $E2E_PORT_LOCKS"
    used=" $(e2e_ports_in_use | tr '\n' ' ') "
    for attempt in $(seq 1 200); do
        : "$attempt"
        base=$((E2E_PORT_LOW + (RANDOM * 32768 + RANDOM) % (span - count)))
        clash=0
        fds=${#E2E_PORT_FDS[@]}
        for ((p = base; p < base + count; p++)); do
            case "$used" in *" $p "*) clash=1; break ;; esac
            e2e_lock_port "$p" || { clash=1; break; }
        done
        if [ "$clash" -eq 0 ]; then
            E2E_PORTS=$base
            e2e_note "ports $base to $((base + count - 1)) reserved"
            return 0
        fi
        while [ "${#E2E_PORT_FDS[@]}" -gt "$fds" ]; do
            local fd=${E2E_PORT_FDS[-1]}
            exec {fd}>&-
            unset 'E2E_PORT_FDS[-1]'
        done
    done
    e2e_fail "no $count consecutive free ports found"
}

# True when something listens on the TCP port (IPv4 or IPv6).
e2e_listening() {
    local hex
    hex=$(printf ':%04X' "$1")
    awk -v port="$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == port { found = 1 } END { exit !found }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Polls a command every 0.2 s until it succeeds; fails after LIMIT seconds with the description.
#   e2e_wait_for LIMIT DESCRIPTION COMMAND...
e2e_wait_for() {
    local limit=$1 what=$2
    shift 2
    local deadline=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            e2e_fail "waited ${limit}s for: $what"
        fi
        sleep 0.2
    done
}

# Starts a program in the background with its output in NAME.log (appended, so that a
# restart keeps the earlier lines) and records its id under NAME.
#   e2e_start NAME COMMAND...
e2e_start() {
    local name=$1
    shift
    echo "===== $(date -u '+%F %T') start: $*" >>"$name.log"
    "$@" >>"$name.log" 2>&1 &
    E2E_PIDS[$name]=$!
    e2e_note "started $name (pid ${E2E_PIDS[$name]})"
}

e2e_running() { kill -0 "${E2E_PIDS[$1]}" 2>/dev/null; }

# Waits up to LIMIT seconds for NAME to end and sets E2E_STATUS to its exit status.
e2e_wait_exit() {
    local name=$1 limit=$2
    local pid=${E2E_PIDS[$name]}
    local deadline=$((SECONDS + limit))
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            e2e_fail "$name did not end within ${limit}s"
        fi
        sleep 0.1
    done
    E2E_STATUS=0
    wait "$pid" || E2E_STATUS=$?
}

# Sends SIGNAL to NAME and waits for it to end with status 0 (hang limit LIMIT seconds).
e2e_stop() {
    local name=$1 signal=${2:-TERM} limit=${3:-30}
    kill "-$signal" "${E2E_PIDS[$name]}" 2>/dev/null || true
    e2e_wait_exit "$name" "$limit"
    [ "$E2E_STATUS" -eq 0 ] || e2e_fail "$name ended with status $E2E_STATUS after SIG$signal"
    e2e_note "stopped $name (SIG$signal, status 0)"
}

# Kills NAME with SIGKILL and reaps it.
e2e_kill9() {
    local name=$1
    kill -KILL "${E2E_PIDS[$name]}" 2>/dev/null || true
    wait "${E2E_PIDS[$name]}" 2>/dev/null || true
    e2e_note "killed $name (SIGKILL)"
}

# Fails unless each named program is on the PATH: a scenario that needs a tool ends with
# its name rather than passing without the steps that use it.
e2e_require() {
    local program
    for program in "$@"; do
        command -v "$program" >/dev/null 2>&1 || e2e_fail "$program is not installed (needed by this scenario)"
    done
}

# A full file system for the running process NAME: every write that would lengthen a file
# fails (its file-size limit becomes 0), so that no file of its own can be written, its
# log included, while what it has mapped into memory (a lumo) still takes packets. NAME
# must have been started with SIGXFSZ ignored (`trap '' XFSZ` in the script before its
# start), or the first such write kills it. e2e_disk_freed gives it the limit of the
# script back. (prlimit comes with util-linux; see e2e_require.)
e2e_disk_full() {
    prlimit --pid "${E2E_PIDS[$1]}" --fsize=0: || e2e_fail "cannot lower the file-size limit of $1"
    e2e_note "the file system is full for $1 (file-size limit 0)"
}

e2e_disk_freed() {
    local limit
    limit=$(prlimit --pid $$ --fsize --noheadings --raw --output SOFT) || e2e_fail "cannot read the file-size limit"
    prlimit --pid "${E2E_PIDS[$1]}" --fsize="$limit": || e2e_fail "cannot lift the file-size limit of $1"
    e2e_note "the file system has room again for $1"
}

# Makes an empty lumo.
e2e_lumo_create() {
    "$E2E_BIN/lumo" create "$1" --size 64M --max-packet 1M >/dev/null || e2e_fail "cannot create lumo $1"
    case "$1" in /*) E2E_LUMOS+=("$1") ;; *) E2E_LUMOS+=("$PWD/$1") ;; esac
}

# The number of packets in a lumo (0 when it cannot be read).
e2e_lumo_count() {
    "$E2E_BIN/lumo" info "$1" 2>/dev/null | awk '$1 == "packets" { print $2; found = 1 } END { if (!found) print 0 }'
}

# True when the lumo holds at least COUNT packets.
e2e_lumo_has() { [ "$(e2e_lumo_count "$1")" -ge "$2" ]; }

# Writes a receiver parameter file.
#   e2e_take_pf FILE MAX_CONNECTIONS ACKNACK_SECONDS STATION=NET...
e2e_take_pf() {
    local file=$1 max=$2 acknack=$3
    shift 3
    {
        echo "frame_creator E2ETAKE"
        echo "max_connections $max"
        echo "time_intervals_sec &Arr{"
        echo "   internal_timeout 1"
        echo "   acknack_interval $acknack"
        echo "   assignedport_maxwait 20"
        echo "}"
        echo "networks &Arr{"
        local pair
        for pair in "$@"; do
            echo "   ${pair%%=*} ${pair#*=}"
        done
        echo "}"
    } >"$file"
}

# Writes a transmitter parameter file.
#   e2e_send_pf FILE FRAME_CREATOR STATION
e2e_send_pf() {
    cat >"$1" <<EOF
frame_creator $2
station $3
station_type IDC
time_intervals_sec &Arr{
   internal_timeout 1
   establishment_maxwait 10
}
EOF
}

# Starts the receiver NAME writing LUMO and waits until its well-known port listens.
#   e2e_start_receiver NAME PF LISTENER_PORT RECEIVER_ARG LUMO [more options...]
e2e_start_receiver() {
    local name=$1 pf=$2 port=$3 rarg=$4 lumo=$5
    shift 5
    e2e_start "$name" "${E2E_RECEIVER_WRAP[@]}" "$E2E_BIN/tarvotake" -v -p "$pf" -P "$port" -R "$rarg" "$@" "$lumo"
    local deadline=$((SECONDS + 30))
    until e2e_listening "$port"; do
        e2e_running "$name" || e2e_fail "$name ended at start-up (port $port taken?)"
        [ "$SECONDS" -lt "$deadline" ] || e2e_fail "$name does not listen on port $port"
        sleep 0.1
    done
}

# e2e_start_receiver on a full file system from the receiver's start (see e2e_disk_full):
# what it would write at start, its log included, is lost.
E2E_RECEIVER_WRAP=()
e2e_start_receiver_full_disk() {
    E2E_RECEIVER_WRAP=(prlimit --fsize=0:)
    e2e_start_receiver "$@"
    E2E_RECEIVER_WRAP=()
    e2e_note "the file system is full for $1 (file-size limit 0)"
}

# The live link most scenarios start from: receiver "take" (take.pf, four connections,
# AckNacks every 2 s, state file take.state) writes lumo B; transmitter "live" (live.pf,
# frame creator E2ELIVE, station LIVE, the options given) sends lumo A, which a live feed
# of XE_LIVE fills with a frame every 0.05 s. Sets wkp and data, the receiver's
# well-known port and its first data port.
#   e2e_live_link [tarvosend options...]
e2e_live_link() {
    e2e_free_ports 5
    wkp=$E2E_PORTS
    data=$((E2E_PORTS + 1))
    e2e_lumo_create A
    e2e_lumo_create B
    e2e_take_pf take.pf 4 2 LIVE=XE
    e2e_send_pf live.pf E2ELIVE LIVE
    e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state
    e2e_start live "$E2E_BIN/tarvosend" -v -p live.pf "$@" A "127.0.0.1:$wkp"
    e2e_feed_start A XE LIVE "$(e2e_now_start)" 0.05
}

# A whole multiple of the frame length near now: the start time of a live feed.
e2e_now_start() { echo $(($(date +%s) / E2E_FRAME_SECONDS * E2E_FRAME_SECONDS)); }

# Starts a live feed into LUMO: batches of generated frames of NET_STA, one frame every
# EVERY seconds, until e2e_feed_stop or until TOTAL frames are put (0: no end); each batch
# continues where the previous one ended. The feed's log is feed.log; the number of
# frames put so far is in feed.count. The frames hold 40 samples per second on each channel,
# or E2E_FEED_SPS.
#   e2e_feed_start LUMO NET STA START EVERY [BATCH [TOTAL]]
e2e_feed_start() {
    local lumo=$1 net=$2 sta=$3 start=$4 every=$5 batch=${6:-20} total=${7:-0} sps=${E2E_FEED_SPS:-40}
    rm -f feed.stop
    echo 0 >feed.count
    (
        put=0
        while [ ! -e feed.stop ] && { [ "$total" -eq 0 ] || [ "$put" -lt "$total" ]; }; do
            n=$batch
            [ "$total" -gt 0 ] && [ $((total - put)) -lt "$n" ] && n=$((total - put))
            # In the background with its id on file, so that a halted feed can end it too.
            "$E2E_BIN/cd11gen" "$lumo" --net "$net" --sta "$sta" --chan BHZ,BHN,BHE --sps "$sps" \
                --start $((start + put * E2E_FRAME_SECONDS)) --frames "$n" --every "$every" >>feed.log 2>&1 &
            echo $! >feed.gen.pid
            wait $! || { rm -f feed.gen.pid; echo "cd11gen failed" >>feed.log; exit 1; }
            rm -f feed.gen.pid
            put=$((put + n))
            echo "$put" >feed.count
        done
    ) &
    E2E_FEED_PID=$!
    e2e_note "feed of ${net}_${sta} started (every ${every}s from $start)"
}

# Ends the feed after its current batch (hang limit 60 s); E2E_FEED_PUT becomes the
# number of frames put. (Not to be called in a command substitution: the feed is a child
# of this shell.)
e2e_feed_stop() {
    [ -n "$E2E_FEED_PID" ] || return 0
    local status=0
    e2e_feed_halt 60 || status=$?
    [ "$status" -eq 0 ] || e2e_fail "the feed failed (see feed.log)"
    E2E_FEED_PUT=$(e2e_feed_count)
    e2e_note "feed stopped after $E2E_FEED_PUT frames"
}

# Ends the feed after its current batch, waiting at most LIMIT seconds (default 5) before
# killing it; returns the feed's exit status. Never fails the script (the cleanup uses it).
e2e_feed_halt() {
    local limit=${1:-5}
    [ -n "$E2E_FEED_PID" ] || return 0
    touch feed.stop
    local deadline=$((SECONDS + limit))
    while kill -0 "$E2E_FEED_PID" 2>/dev/null; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            kill -KILL "$E2E_FEED_PID" 2>/dev/null || true
            break
        fi
        sleep 0.1
    done
    local status=0
    wait "$E2E_FEED_PID" 2>/dev/null || status=$?
    # A feed killed in the middle of a batch leaves its cd11gen behind: end that one too.
    local gen
    gen=$(cat feed.gen.pid 2>/dev/null || true)
    if [ -n "$gen" ] && kill -0 "$gen" 2>/dev/null; then
        kill -KILL "$gen" 2>/dev/null || true
    fi
    rm -f feed.gen.pid
    E2E_FEED_PID=""
    return "$status"
}

# Frames put by the feed so far (counted at the end of each batch; 0 while the count is
# being rewritten).
e2e_feed_count() {
    local count
    count=$(cat feed.count 2>/dev/null || true)
    echo "${count:-0}"
}

# True when the feed has put at least COUNT frames.
e2e_feed_has() { [ "$(e2e_feed_count)" -ge "$1" ]; }

# Waits (hang limit LIMIT) until B holds every frame of A, then prints the comparison.
#   e2e_expect_complete LIMIT LUMO_A LUMO_B [REGEX]
e2e_expect_complete() {
    local limit=$1 a=$2 b=$3 match=${4:-}
    local args=()
    [ -n "$match" ] && args=(--match "$match")
    local deadline=$((SECONDS + limit)) status=1 report
    while :; do
        status=0
        report=$("$E2E_BIN/cd11check" "${args[@]}" "$a" "$b" 2>&1) || status=$?
        [ "$status" -eq 0 ] && break
        [ "$status" -eq 1 ] || e2e_fail "cd11check $a $b failed: $report"
        [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.5
    done
    e2e_note "cd11check $a $b${match:+ (match $match)}: $report"
    [ "$status" -eq 0 ] || e2e_fail "frames of $a still missing or differing in $b after ${limit}s"
}

# The number of missing sequence numbers that a receiver state file lists (all frame sets).
e2e_state_gaps() {
    awk '/gaps &Tbl\{/ { in_gaps = 1; n = 0; next }
         in_gaps && /\}/ { in_gaps = 0; next }
         in_gaps { v[n++] = $1; if (n % 2 == 0) total += v[n - 1] - v[n - 2] }
         END { print total + 0 }' "$1" 2>/dev/null || echo 0
}
