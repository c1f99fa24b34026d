#!/usr/bin/env python3
"""Inputs of the demo update, the same on every run (seeded): a firmware of
two elements (about 1 MiB, one per flash bank), a SiWx917 radio stack image
(about 1.5 MiB), an application image (about 600 KiB), a resource set of a
few hundred files in nested folders, and the previous resource set that the
update replaces.

    make_demo_inputs.py OUT

writes OUT/firmware_bank1.bin, OUT/firmware_bank2.bin, OUT/radio.rps,
OUT/app.rps, OUT/resources/ and OUT/old_resources/.
"""
import os
import random
import sys

APPS = ["updater", "clock", "weather", "music", "timer", "settings", "gallery", "radio"]


def blob(rng, size):
    # Firmware-like bytes: stretches of code-like noise and of padding.
    out = bytearray()
    while len(out) < size:
        run = rng.randint(64, 4096)
        if rng.random() < 0.2:
            out += b"\xff" * run
        else:
            out += rng.randbytes(run)
    return bytes(out[:size])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def resource_set(rng, root, apps, files_per_app, tag):
    count = 0
    for app in apps:
        for kind, ext, low, high in (("images", "bin", 200, 6000), ("animations", "anim", 2000, 30000),
                                     ("sounds", "wav", 4000, 20000)):
            for i in range(files_per_app[kind]):
                sub = "" if i % 3 else "%s_set%d/" % (kind[:-1], i % 4)
                name = "apps_assets/%s/%s/%s%s_%s_%d.%s" % (app, kind, sub, tag, app, i, ext)
                write(os.path.join(root, name), rng.randbytes(rng.randint(low, high)))
                count += 1
        write(os.path.join(root, "apps_data/%s/defaults.json" % app),
              ('{"app": "%s", "set": "%s"}\n' % (app, tag)).encode())
        count += 1
    return count


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    rng = random.Random(20260101)
    write(os.path.join(out, "firmware_bank1.bin"), blob(rng, 768 * 1024))
    write(os.path.join(out, "firmware_bank2.bin"), blob(rng, 256 * 1024 + 1234))
    write(os.path.join(out, "radio.rps"), blob(rng, 1536 * 1024 + 77))
    write(os.path.join(out, "app.rps"), blob(rng, 600 * 1024 + 5))
    new = resource_set(rng, os.path.join(out, "resources"), APPS,
                       {"images": 28, "animations": 6, "sounds": 4}, "v2")
    old = resource_set(rng, os.path.join(out, "old_resources"), APPS[:5],
                       {"images": 12, "animations": 4, "sounds": 2}, "v1")
    print("demo inputs: firmware 2 elements, radio and application images, %d resource files "
          "(previous set: %d files)" % (new, old))


if __name__ == "__main__":
    main()
