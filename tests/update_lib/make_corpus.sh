#!/bin/sh
# Seeds for the update_lib fuzz targets: DfuSe files made by dfuse-pack with
# the updater's identity, manifests, and a resource manifest.
set -eu
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/dfu" "$out/manifest" "$out/resource"
head -c 9000 /dev/urandom > "$work/a.bin"
head -c 100 /dev/urandom > "$work/b.bin"
dfuse-pack -b 0x08000000:"$work/a.bin" -b 0x083FE000:"$work/b.bin" "$out/dfu/two_elements.dfu" >/dev/null
dfuse-pack -b 0x08002000:"$work/b.bin" -b 0x08004000@1:"$work/b.bin" "$out/dfu/two_targets.dfu" >/dev/null
for f in "$out"/dfu/*.dfu; do
  dfu-suffix -D "$f" >/dev/null
  dfu-suffix -v 0x0483 -p 0xdf11 -d 0xffff -S 0x011a -a "$f" >/dev/null
done
printf '{"version": 1, "target": 3, "updater_stage": "updater.bin", "updater_stage_crc32": 4294967295,
 "updater_dfu": "/fw.dfu", "updater_resources": "res.tar.gz", "updater_sil_fw": "a.rps",
 "updater_sil_radio_fw": "b.rps", "update_name": "x"}' > "$out/manifest/full.json"
printf '{"version": 1.9, "target": 300, "updater_dfu": 5}' > "$out/manifest/odd.json"
printf 'V:1\nT:1700000000\n\nD:apps_assets\nF:00112233445566778899aabbccddeeff:1234:apps_assets/a.png\nX:skip\nD:apps_assets/b\n' \
  > "$out/resource/manifest"
