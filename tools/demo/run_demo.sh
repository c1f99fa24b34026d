#!/usr/bin/env bash
# The demo: builds a realistic update package with vantree-pkg (a firmware
# of two elements, the SiWx917 radio stack and application images, a few
# hundred resource files, and a previous resource set on the card to clean
# up), then the simulator installs it in virtual time with the bootloader
# model on the co-processor's line, and a short summary says what was
# installed, the device time it took and the heap's high-water mark.
#
# Everything lands in build/demo (card image, flash file, log, the panels'
# pictures in screens/ and their contact sheet screens.png), to look
# into afterwards: e.g. build/host-release/tools/vantree-sd/vantree-sd
# build/demo/card.img ls /ext
set -uo pipefail
cd "$(dirname "$0")/../.."
bin=build/host-release
sim=$bin/targets/host/vantree-sim
pkg=$bin/tools/vantree-pkg/vantree-pkg
sd=$bin/tools/vantree-sd/vantree-sd
for tool in "$sim" "$pkg" "$sd"; do
  if [ ! -x "$tool" ]; then
    echo "vantree demo: $tool is not built yet (./vantree build host-release)" >&2
    exit 1
  fi
done

work=build/demo
rm -rf "$work"
mkdir -p "$work/received" "$work/screens"

python3 tools/demo/make_demo_inputs.py "$work/in" || exit 1
# The update screens' icons and spinners, from the pictures drawn above, where
# the update unpacks them: /ext/apps_assets/updater/images and .../animations.
# The previous set has them too, as a card that was updated before does: the
# Install screen shows before the new resources are unpacked.
for set in resources old_resources; do
  assets="$work/in/$set/apps_assets/updater"
  for icon in install_back_12x12 fail_back_12x12 fail_front_8x8; do
    "$pkg" image --out "$assets/images/$icon.bin" "$work/in/pictures/$icon.png" > /dev/null || exit 1
  done
  "$pkg" anim --out "$assets/animations/spinner_back_16x16.anim" --fps 12 --format l8 \
    --strip 8 "$work/in/pictures/spinner_back_16x16.png" > /dev/null || exit 1
  "$pkg" anim --out "$assets/animations/spinner_front_8x8.anim" --fps 12 --format rgb888 \
    --strip 8 "$work/in/pictures/spinner_front_8x8.png" > /dev/null || exit 1
done
"$pkg" build --out "$work/pkg" --name "Vantree demo update" \
  --firmware "$work/in/firmware_bank1.bin@0x08000000" \
  --firmware "$work/in/firmware_bank2.bin@0x08200000" \
  --radio "$work/in/radio.rps" --app "$work/in/app.rps" \
  --resources "$work/in/resources" > "$work/pkg.txt" || { cat "$work/pkg.txt"; exit 1; }
"$pkg" sd-image --out "$work/card.img" --package "$work/pkg" \
  --old-resources "$work/in/old_resources" > "$work/card.txt" || { cat "$work/card.txt"; exit 1; }
echo "vantree demo: package and card ready ($(head -c 200 "$work/card.txt" | head -n 1))"

echo "vantree demo: the simulator installs the update (log in $work/log.txt)"
start=$(date +%s.%N)
"$sim" --sd "$work/card.img" --flash "$work/flash.bin" --siwx917-save "$work/received" --idle-exit 10 \
  --screens "$work/screens" "$@" \
  > "$work/log.txt" 2> "$work/sim.txt"
status=$?
end=$(date +%s.%N)
# What the screens would show, one line per change of stage.
grep -a "\[UpdateExecutor\]" "$work/log.txt" | sed 's/\x1b\[[0-9;]*m//g' | awk '
  { text = $0; sub(/^[0-9]+ \[.\]\[UpdateExecutor\] /, "", text); stage = text; sub(/ \([0-9]+%\)\r?$/, "", stage)
    if(stage != last) { print "  " text; last = stage } }' | tr -d '\r'
grep -a "vantree-sim:" "$work/sim.txt" | sed 's/^/  /'
python3 tools/demo/demo_summary.py "$work" "$start" "$end" "$status" "$sd"
summary_status=$?
# Both displays through the whole update, one row per change.
if sheet=$(python3 tools/demo/contact_sheet.py "$work/screens" "$work/screens.png" 40); then
  echo "vantree demo: both displays through the update: $sheet"
fi
exit $summary_status
