#!/usr/bin/env python3
"""Size report of the device build.

For every firmware module (a static library of the device build) the text,
data and bss of its compiled objects, the total over all modules, and that
total against the image budget (text + data + bss of the final image, which
leaves the heap its share of SRAM). Module figures are taken before the
final link, which drops every function and object nothing reaches: they are
an upper bound of what each module adds to the image. Linked device images
(the QEMU test image, later the firmware) are listed with their own figures.

Usage: size_report.py --size=SIZE_TOOL --budget=BYTES
                      [--module=NAME=ARCHIVE ...] [--image=NAME=ELF ...]
"""
import argparse
import subprocess
import sys


def berkeley_totals(size_tool, path):
    """(text, data, bss) summed over every object of an archive or ELF."""
    out = subprocess.run([size_tool, "--format=berkeley", "--totals", path],
                         check=True, capture_output=True, text=True).stdout
    lines = [l for l in out.splitlines() if l.strip()]
    # With --totals the last line is the sum; a single ELF has one row.
    fields = lines[-1].split()
    return int(fields[0]), int(fields[1]), int(fields[2])


def pairs(values):
    result = []
    for v in values or []:
        name, _, path = v.partition("=")
        if not path:
            sys.exit(f"size_report: expected NAME=PATH, got {v!r}")
        result.append((name, path))
    return result


def row(name, text, data, bss):
    return f"  {name:<28}{text:>10}{data:>10}{bss:>10}{text + data + bss:>11}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", required=True)
    parser.add_argument("--budget", type=int, required=True)
    parser.add_argument("--module", action="append")
    parser.add_argument("--image", action="append")
    args = parser.parse_args()

    header = f"  {'':<28}{'text':>10}{'data':>10}{'bss':>10}{'total':>11}"
    print("Device size report: firmware modules as compiled (before the link's")
    print("section garbage collection, so an upper bound of their share)")
    print(header)
    sums = [0, 0, 0]
    for name, path in sorted(pairs(args.module)):
        text, data, bss = berkeley_totals(args.size, path)
        sums = [sums[0] + text, sums[1] + data, sums[2] + bss]
        print(row(name, text, data, bss))
    total = sum(sums)
    print(row("all modules", *sums))
    budget = args.budget
    share = 100.0 * total / budget if budget else 0.0
    print(f"  image budget (text + data + bss): {budget} bytes; "
          f"modules so far: {total} bytes ({share:.1f} %), "
          f"{budget - total} bytes left")

    images = pairs(args.image)
    if images:
        print("Linked device images")
        print(header)
        for name, path in sorted(images):
            print(row(name, *berkeley_totals(args.size, path)))


if __name__ == "__main__":
    main()
