#!/usr/bin/env python3
"""Inputs of the demo update, the same on every run (seeded): a firmware of
two elements (about 1 MiB, one per flash bank), a SiWx917 radio stack image
(about 1.5 MiB), an application image (about 600 KiB), a resource set of a
few hundred files in nested folders, and the previous resource set that the
update replaces.

    make_demo_inputs.py OUT

writes OUT/firmware_bank1.bin, OUT/firmware_bank2.bin, OUT/radio.rps,
OUT/app.rps, OUT/resources/ and OUT/old_resources/, and the pictures of the
update screens' icons and spinners as PNG in OUT/pictures/ (run_demo.sh
turns them into the device's formats with vantree-pkg image and anim).
"""
import math
import os
import random
import struct
import sys
import zlib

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


def png(path, width, height, pixel):
    """An 8-bit RGBA PNG; pixel(x, y) gives (r, g, b, a)."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    write(path, b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
          chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def coverage(distance, half_width):
    # How much of a pixel a shape edge at `distance` from its centre line covers.
    return max(0.0, min(1.0, half_width + 0.5 - distance))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / float(dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def strokes(colour, segments, half_width):
    """A pixel function drawing line segments in `colour` on transparency."""
    def pixel(x, y):
        cx, cy = x + 0.5, y + 0.5
        a = max(coverage(segment_distance(cx, cy, *s), half_width) for s in segments)
        return colour + (int(round(255 * a)),)
    return pixel


def spinner_strip(size, dots, dot_radius, colour):
    """A horizontal strip of `dots` frames: a ring of dots, the brightest one
    a step further round in each frame with a fading tail behind it."""
    centre = size / 2.0
    ring = centre - dot_radius - 0.5

    def pixel(x, y):
        frame, fx = divmod(x, size)
        cx, cy = fx + 0.5, y + 0.5
        level = 0.0
        for i in range(dots):
            angle = 2 * math.pi * i / dots - math.pi / 2
            dx, dy = centre + ring * math.cos(angle), centre + ring * math.sin(angle)
            behind = (frame - i) % dots  # 0: the head of the tail
            brightness = max(0.1, (1.0 - behind / float(dots)) ** 2)
            level = max(level, coverage(math.hypot(cx - dx, cy - dy), dot_radius) * brightness)
        return tuple(int(round(c * level)) for c in colour) + (255,)
    return pixel


def pictures(root):
    white = (255, 255, 255)
    # Install: a down-arrow, a shaft and a head.
    arrow = [(6, 1.5, 6, 10), (2.5, 6.5, 6, 10), (9.5, 6.5, 6, 10)]
    png(os.path.join(root, "install_back_12x12.png"), 12, 12, strokes(white, arrow, 0.6))
    # Fail: a cross, white on the back and red on the front.
    png(os.path.join(root, "fail_back_12x12.png"), 12, 12, strokes(white, [(2, 2, 10, 10), (10, 2, 2, 10)], 0.7))
    png(os.path.join(root, "fail_front_8x8.png"), 8, 8, strokes((255, 40, 30), [(1.5, 1.5, 6.5, 6.5), (6.5, 1.5, 1.5, 6.5)], 0.5))
    # Spinners: 8 frames side by side.
    png(os.path.join(root, "spinner_back_16x16.png"), 16 * 8, 16, spinner_strip(16, 8, 1.6, white))
    png(os.path.join(root, "spinner_front_8x8.png"), 8 * 8, 8, spinner_strip(8, 8, 0.9, (0, 220, 255)))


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
    pictures(os.path.join(out, "pictures"))
    print("demo inputs: firmware 2 elements, radio and application images, %d resource files "
          "(previous set: %d files)" % (new, old))


if __name__ == "__main__":
    main()
