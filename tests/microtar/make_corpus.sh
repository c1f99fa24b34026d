#!/bin/sh
# Seed archives for the tar walker's fuzz target, made by GNU tar in each
# format it writes: short and long names, a link, sizes around a block.
set -eu
out=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/t/d/$(printf 'x%.0s' $(seq 1 120))"
printf 'a' > "$work/t/d/one"
head -c 513 /dev/zero | tr '\0' 'b' > "$work/t/d/block"
printf 'deep' > "$work/t/d/$(printf 'x%.0s' $(seq 1 120))/f"
ln -sf one "$work/t/d/link"
for f in ustar gnu pax v7; do
  tar -C "$work/t" --sort=name --format=$f -cf "$out/$f.tar" d 2>/dev/null || true
done
