#!/usr/bin/env bash
# receiver_hung_transmitter_restart.sh on a full file system: a new station's frame set
# comes while the receiver can write neither its state file nor its record of new sets,
# and is three seconds old, held by no file, when the receiver hangs. A receiver that
# stored or acknowledged such a set would have the transmitter resume past frames that the
# restarted receiver knows nothing of. B must end with every frame of each trial's lumo.
set -euo pipefail
E2E_FULL_DISK=${E2E_FULL_DISK:-3} exec bash "$(dirname "$0")/receiver_hung_transmitter_restart.sh"
