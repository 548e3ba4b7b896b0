#!/usr/bin/env bash
# The receiver hung (SIGSTOP: a frozen host, a stalled disk) on a new station's data
# connection before it stores the station's first frame; the transmitter keeps reading and
# sending into the socket buffers and saves its read position past those frames; the
# transmitter is restarted (SIGTERM in some trials, SIGKILL in others), then the receiver is
# killed and restarted with its state file, which knows nothing of the new frame set.
#
# The frames the transmitter read and the receiver never stored must be sent again: what
# the receiver has not acknowledged outlives the transmitter's restart. Each trial is a new
# frame set (a transmitter with a frame creator and a lumo of its own, filled at 250
# frames/s); B must end with every frame of each trial's lumo (duplicates allowed).
#
# With E2E_FULL_DISK=SECONDS (receiver_hung_full_disk.sh), the receiver's file system is
# full from the data connection on (no write of its state file or of its record of new sets
# succeeds): the new set's frames flow for that long, and the receiver stores none of them
# and acknowledges none, before it hangs. The restarted receiver finds room again, at once
# in odd rounds, two seconds after its start in even ones.
#
# E2E_RESTARTS lists the ways of restarting the transmitter: TERM, KILL, or NONE (the
# transmitter keeps running; only the receiver is killed).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

FULL_DISK=${E2E_FULL_DISK:-0}
if [ "$FULL_DISK" = 0 ]; then
    e2e_setup receiver_hung_transmitter_restart
else
    e2e_setup receiver_hung_full_disk
    e2e_require prlimit
    # The receiver inherits SIGXFSZ ignored: a write past its file-size limit fails instead.
    trap '' XFSZ
fi

TRIALS=${E2E_TRIALS:-3}   # per way of restarting the transmitter
FRAMES=1000               # per trial: four seconds of the feed
EVERY=0.004               # 250 frames/s
# On a full disk the feed has ended before the restarted receiver has room in even rounds:
# the frames it gave up meanwhile it asks for once a file holds their set, with no frame after.

e2e_free_ports 5
wkp=$E2E_PORTS
data=$((E2E_PORTS + 1))
e2e_lumo_create B
e2e_take_pf take.pf 4 2 LIVE=XE
e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state

accepted() { grep -c "Accepted connection on assigned port" take.log || true; }
# True when the receiver has accepted more data connections than COUNT.
accepted_more() { [ "$(accepted)" -gt "$1" ]; }

base=$(e2e_now_start)
trial=0
for how in ${E2E_RESTARTS:-TERM KILL}; do
    for round in $(seq 1 "$TRIALS"); do
        trial=$((trial + 1))
        creator=$(printf 'E2EH%04d' "$trial")
        lumo=A$trial
        e2e_lumo_create "$lumo"
        e2e_send_pf "send$trial.pf" "$creator" LIVE
        before=$(e2e_lumo_count B)
        links=$(accepted)
        e2e_start "send$trial" "$E2E_BIN/tarvosend" -v -p "send$trial.pf" -S "send$trial.state" "$lumo" \
            "127.0.0.1:$wkp"
        e2e_wait_for 60 "the receiver to accept transmitter $trial's data connection" accepted_more "$links"
        if [ "$FULL_DISK" = 0 ]; then
            kill -STOP "${E2E_PIDS[take]}"
            e2e_note "trial $trial ($how, round $round): receiver stopped on a new data connection"
        else
            # From here until the receiver is killed its log is lost too.
            e2e_disk_full take
        fi
        # Each trial's frames lie far from the others', so that no trial's frame stands in for another's.
        e2e_feed_start "$lumo" XE LIVE $((base + trial * 1000000)) "$EVERY" 100 "$FRAMES"
        if [ "$FULL_DISK" != 0 ]; then
            sleep "$FULL_DISK"
            e2e_running take || e2e_fail "the receiver ended on a full file system"
            [ "$(e2e_lumo_count B)" -eq "$before" ] ||
                e2e_fail "the receiver stored frames of a new set that no file holds"
            kill -STOP "${E2E_PIDS[take]}"
            e2e_note "trial $trial ($how, round $round): receiver stopped $FULL_DISK s into a new set on a full disk"
        fi
        # The moment of the restart: the transmitter has sent into the socket buffers for a
        # second and a half, and saved its position past those frames, and the buffers are
        # not yet full (a send that takes nothing for a while makes it reconnect by itself).
        sleep 1.5
        [ "$(e2e_lumo_count B)" -eq "$before" ] || e2e_fail "a stopped receiver stored frames"
        case "$how" in
        TERM)
            kill -TERM "${E2E_PIDS[send$trial]}"
            e2e_wait_exit "send$trial" 60
            e2e_note "stopped send$trial (SIGTERM, status $E2E_STATUS)"
            ;;
        KILL) e2e_kill9 "send$trial" ;;
        NONE) ;;
        *) e2e_fail "unknown way of restarting the transmitter: $how" ;;
        esac
        if [ "$how" != NONE ]; then
            e2e_start "send$trial" "$E2E_BIN/tarvosend" -v -p "send$trial.pf" -S "send$trial.state" "$lumo" \
                "127.0.0.1:$wkp"
        fi
        e2e_kill9 take
        if [ "$FULL_DISK" != 0 ] && [ $((round % 2)) -eq 0 ]; then
            # The file system is still full when the receiver comes back, and has room two
            # seconds later: the frames it gave up meanwhile it asks for again.
            e2e_start_receiver_full_disk take take.pf "$wkp" "$data" B -S take.state
            sleep 2
            e2e_running take || e2e_fail "the restarted receiver ended on a full file system"
            [ "$(e2e_lumo_count B)" -eq "$before" ] ||
                e2e_fail "the restarted receiver stored frames of a new set that no file holds"
            e2e_disk_freed take
        else
            e2e_start_receiver take take.pf "$wkp" "$data" B -S take.state
        fi
        if [ "$FRAMES" -gt 0 ]; then
            e2e_wait_for 60 "the feed of trial $trial to end" e2e_feed_has "$FRAMES"
        else
            sleep 2
        fi
        e2e_feed_stop
        e2e_expect_complete 120 "$lumo" B
        e2e_stop "send$trial" TERM
        # A passing trial's lumo is no longer needed: each takes some 70 MB.
        rm -rf -- "$lumo"
    done
done

e2e_stop take TERM
e2e_note "PASS"
