#!/usr/bin/env bash
# The demo: boots the firmware in the simulator (optimised host build).
set -euo pipefail
cd "$(dirname "$0")/../.."
sim=build/host-release/targets/host/vantree-sim
if [ ! -x "$sim" ]; then
  echo "vantree demo: the simulator is not built yet ($sim)" >&2
  exit 1
fi
exec "$sim" --time virtual --idle-exit 5 "$@"
