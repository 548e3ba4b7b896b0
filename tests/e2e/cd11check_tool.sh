#!/usr/bin/env bash
# cd11check on small lumos of real fixture frames: the summary line, the listed numbers
# and the exit status, for equal lumos, for holes, a duplicate and an altered body, and
# for command-line and lumo errors.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
: "${TARVO_TEST_DATA:?TARVO_TEST_DATA must name the test data folder}"

e2e_setup cd11check_tool
frames="$TARVO_TEST_DATA/cd11-frames/BOSA-3min"   # numbers 0..17 by nominal time
put() { "$E2E_BIN/e2e_putframes" "$1" XF_FIXT "${@:2}" >/dev/null || e2e_fail "cannot put ${*:2} into $1"; }

# Runs cd11check; sets OUT and STATUS.
check() {
    STATUS=0
    OUT=$("$E2E_BIN/cd11check" "$@" 2>&1) || STATUS=$?
}

e2e_lumo_create A
e2e_lumo_create B
put A "$frames"/*.cd11

# B: the frames without numbers 2, 7 and 14; number 0 twice; number 14 with one byte changed;
# and a packet of another type, which is not looked at.
for f in "$frames"/*.cd11; do
    case "$(basename "$f")" in 6224718.cd11 | 6224723.cd11 | 6224730.cd11) continue ;; esac
    put B "$f"
done
put B "$frames/6224716.cd11"
"$E2E_BIN/lumo" dump A 14 --raw >altered.pkt
size=$(stat -c %s altered.pkt)
offset=$((size / 2))
old=$(od -An -tx1 -j "$offset" -N1 altered.pkt | tr -d ' ')
new='\125'   # 0x55
[ "$old" = "55" ] && new='\252'
printf '%b' "$new" | dd of=altered.pkt bs=1 seek="$offset" conv=notrunc status=none
"$E2E_BIN/lumo" put B XF_FIXT/CD11 140 altered.pkt >/dev/null
"$E2E_BIN/lumo" put B XF_FIXT/LOG 5 altered.pkt >/dev/null

check A A
[ "$STATUS" -eq 0 ] || e2e_fail "a lumo against itself: status $STATUS: $OUT"
[ "$OUT" = "frames A 18, frames B 18, missing 0, differing 0, duplicates 0" ] || e2e_fail "a lumo against itself: $OUT"

check A B
[ "$STATUS" -eq 1 ] || e2e_fail "holes and an altered body: status $STATUS: $OUT"
expected="frames A 18, frames B 17, missing 2, differing 1, duplicates 1
missing: 2 7
differing: 14"
[ "$OUT" = "$expected" ] || e2e_fail "holes and an altered body: got
$OUT"

# The other way round: numbers that only the second lumo holds (2, 7) are not missing, and
# the first lumo's duplicate is not counted; the altered body still differs.
check B A
[ "$STATUS" -eq 1 ] || e2e_fail "B against A: status $STATUS: $OUT"
[ "$OUT" = "frames A 17, frames B 18, missing 0, differing 1, duplicates 0
differing: 14" ] || e2e_fail "B against A: $OUT"

# Duplicates alone do not fail.
e2e_lumo_create C
put C "$frames"/*.cd11
put C "$frames/6224733.cd11"
check A C
if [ "$STATUS" -ne 0 ] || [ "$OUT" != "frames A 18, frames B 19, missing 0, differing 0, duplicates 1" ]; then
    e2e_fail "a duplicate: status $STATUS: $OUT"
fi

# A check that compared nothing passes nothing: a match that selects no packet, or a first
# lumo without CD11 packets, says so and fails.
check --match 'XF_NONE/CD11' A B
[ "$STATUS" -eq 1 ] || e2e_fail "a match that selects nothing: status $STATUS: $OUT"
expected="frames A 0, frames B 0, missing 0, differing 0, duplicates 0
cd11check: nothing matched: A holds no CD11 packet whose source name matches 'XF_NONE/CD11', so nothing was compared"
[ "$OUT" = "$expected" ] || e2e_fail "a match that selects nothing: $OUT"
e2e_lumo_create EMPTY
check EMPTY A
[ "$STATUS" -eq 1 ] || e2e_fail "an empty first lumo: status $STATUS: $OUT"
echo "$OUT" | grep -qx "cd11check: nothing matched: A holds no CD11 packet, so nothing was compared" ||
    e2e_fail "an empty first lumo: $OUT"

check --list 1 A B
echo "$OUT" | grep -qx "missing: 2 ... and 1 more" || e2e_fail "--list 1: $OUT"

# A CD11 packet without a readable body (D's last, packet id 18) has no number: the check of
# D against a lumo that lacks it fails and names it; against one that holds its bytes it passes.
head -c 60 altered.pkt >cut.pkt
for lumo in D E; do
    e2e_lumo_create "$lumo"
    put "$lumo" "$frames"/*.cd11
    "$E2E_BIN/lumo" put "$lumo" XF_FIXT/CD11 150 cut.pkt >/dev/null
done
check D A
[ "$STATUS" -eq 1 ] || e2e_fail "an unreadable packet that B lacks: status $STATUS: $OUT"
echo "$OUT" | grep -qx "frames A 18, frames B 18, missing 0, differing 0, duplicates 0, unreadable missing 1" ||
    e2e_fail "an unreadable packet that B lacks: $OUT"
echo "$OUT" | grep -qx "unreadable missing: ids of A 18" || e2e_fail "an unreadable packet that B lacks: $OUT"
check D E
[ "$STATUS" -eq 0 ] || e2e_fail "an unreadable packet that B holds too: status $STATUS: $OUT"
check A D
[ "$STATUS" -eq 0 ] || e2e_fail "an unreadable packet that only B holds: status $STATUS: $OUT"

# Errors: status 2 and a line that names the problem.
while IFS='|' read -r args words; do
    # shellcheck disable=SC2086
    check $args
    [ "$STATUS" -eq 2 ] || e2e_fail "cd11check $args: status $STATUS, not 2"
    echo "$OUT" | grep -q -- "$words" || e2e_fail "cd11check $args: no '$words' in: $OUT"
done <<'CASES'
A|two lumos are needed
A B C|two lumos are needed
--bogus A B|unknown option '--bogus'
--match|--match needs a value
--match ( A B|is not a regular expression
--list -1 A B|--list takes a number
A nowhere|lumo create
CASES
e2e_note "PASS"
