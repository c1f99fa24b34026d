#!/usr/bin/env python3
"""Contact sheet of the pictures the simulator's --screens folder holds: one
row per moment either display changed, the front matrix as seen on the left
and the back OLED as seen (halved) on the right, with the device time in
seconds above each row. Written as one PNG.

    contact_sheet.py SCREENS_DIR OUT_PNG [MAX_ROWS]
"""
import os
import re
import struct
import sys
import zlib

NAME = re.compile(r"^(front|back)-(\d+)\.(\d+)-seen\.png$")

# 3 x 5 digits and a dot, for the time labels.
GLYPHS = {
    "0": "111101101101111", "1": "010110010010111", "2": "111001111100111", "3": "111001111001111",
    "4": "101101111001001", "5": "111100111001111", "6": "111100111101111", "7": "111001001001001",
    "8": "111101111101111", "9": "111101111001111", ".": "000000000000010", "s": "000011010001011",
}


def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0 and colour in (0, 2), path
            channels = 3 if colour == 2 else 1
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        prev = line
    if channels == 1:
        rows = [bytearray(v for g in r for v in (g, g, g)) for r in rows]
    return width, height, rows


def halve(width, height, rows):
    out = []
    for y in range(0, height - 1, 2):
        line = bytearray()
        for x in range(0, width - 1, 2):
            for c in range(3):
                s = rows[y][3 * x + c] + rows[y][3 * x + 3 + c] + rows[y + 1][3 * x + c] + rows[y + 1][3 * x + 3 + c]
                line.append(s // 4)
        out.append(line)
    return width // 2, height // 2, out


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def main():
    folder, out = sys.argv[1], sys.argv[2]
    max_rows = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    events = []
    for name in os.listdir(folder):
        m = NAME.match(name)
        if m:
            events.append((int(m.group(2)) * 1000000 + int(m.group(3)), m.group(1), os.path.join(folder, name)))
    events.sort()
    if not events:
        print("contact_sheet: no pictures in %s" % folder, file=sys.stderr)
        return 1
    # The state of both displays after each change.
    states, current = [], {"front": None, "back": None}
    for t, display, path in events:
        current = dict(current)
        current[display] = path
        if states and states[-1][0] == t:
            states[-1] = (t, current)
        else:
            states.append((t, current))
    if len(states) > max_rows:
        step = (len(states) - 1) / (max_rows - 1)
        states = [states[round(i * step)] for i in range(max_rows)]
    front_w, front_h, back_w, back_h = 720, 160, 320, 160
    gap, label_h = 16, 14
    width = front_w + gap + back_w
    row_h = label_h + max(front_h, back_h) + gap
    canvas = [bytearray(b"\x20" * (3 * width)) for _ in range(row_h * len(states))]
    cache = {}

    def picture(path, half):
        if path not in cache:
            w, h, rows = read_png(path)
            cache[path] = halve(w, h, rows) if half else (w, h, rows)
        return cache[path]

    for r, (t, state) in enumerate(states):
        top = r * row_h
        label = "%d.%06ds" % (t // 1000000, t % 1000000)
        x0 = 2
        for ch in label:
            glyph = GLYPHS.get(ch, "0" * 15)
            for gy in range(5):
                for gx in range(3):
                    if glyph[gy * 3 + gx] == "1":
                        for dy in range(2):
                            for dx in range(2):
                                y, x = top + 2 + 2 * gy + dy, x0 + 2 * gx + dx
                                canvas[y][3 * x:3 * x + 3] = b"\xe0\xe0\xe0"
            x0 += 8
        for display, left, half in (("front", 0, False), ("back", front_w + gap, True)):
            if not state[display]:
                continue
            w, h, rows = picture(state[display], half)
            for y in range(min(h, front_h)):
                canvas[top + label_h + y][3 * left:3 * (left + min(w, width - left))] = rows[y][:3 * min(w, width - left)]
    write_png(out, width, len(canvas), canvas)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
