#!/usr/bin/env bash
# The demo: boots the firmware in the simulator (optimised host build) in
# virtual time. The simulator ends the run by itself once the firmware has
# nothing left to do (status 1 from --idle-exit), which is the demo's normal
# end; any other status is passed on.
set -uo pipefail
cd "$(dirname "$0")/../.."
sim=build/host-release/targets/host/vantree-sim
if [ ! -x "$sim" ]; then
  echo "vantree demo: the simulator is not built yet ($sim)" >&2
  exit 1
fi
"$sim" --time virtual --idle-exit 5 "$@"
status=$?
if [ "$status" -eq 1 ]; then
  echo "vantree demo: the firmware is idle, demo finished" >&2
  exit 0
fi
exit "$status"
