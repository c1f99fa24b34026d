#!/usr/bin/env python3
"""Summary of a demo run: what the simulator's log, its closing figures, the
flash file and the images the bootloader model received say was installed.

    demo_summary.py WORK START_SECONDS END_SECONDS SIM_STATUS VANTREE_SD
"""
import os
import re
import subprocess
import sys

FLASH_BASE = 0x08000000


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    work, status, sd = sys.argv[1], int(sys.argv[4]), sys.argv[5]
    wall = float(sys.argv[3]) - float(sys.argv[2])
    log = read(os.path.join(work, "log.txt")).decode("utf-8", "replace")
    sim = read(os.path.join(work, "sim.txt")).decode("utf-8", "replace")
    inputs = os.path.join(work, "in")

    def has(pattern):
        return re.search(pattern, log) is not None

    lines = []
    ok = status == 0 and "device reset" in sim
    lines.append("Vantree demo: %s" % ("update installed, device reset" if ok else
                                       "the update did NOT complete (simulator status %d)" % status))

    flash = read(os.path.join(work, "flash.bin")) if os.path.exists(os.path.join(work, "flash.bin")) else b""
    elements = [("firmware_bank1.bin", 0x08000000), ("firmware_bank2.bin", 0x08200000)]
    fw_ok = True
    fw_bytes = 0
    for name, address in elements:
        data = read(os.path.join(inputs, name))
        fw_bytes += len(data)
        offset = address - FLASH_BASE
        fw_ok = fw_ok and flash[offset:offset + len(data)] == data
    lines.append("  firmware     %d elements, %d KiB: %s" % (
        len(elements), fw_bytes // 1024, "written and verified, flash file matches" if fw_ok else "not in flash"))

    received = os.path.join(work, "received")
    for kind, name, label in (("nwp", "radio.rps", "radio stack"), ("mcu", "app.rps", "application")):
        data = read(os.path.join(inputs, name))
        got = sorted(f for f in os.listdir(received) if "-%s-" % kind in f)
        installed = [f for f in got if f.endswith("-installed.rps")]
        if installed:
            baud = installed[-1].split("-")[2]
            same = read(os.path.join(received, installed[-1])) == data
            lines.append("  %-12s %d KiB sent at %s baud in %d attempt(s): installed%s" % (
                label, len(data) // 1024, baud, len(got), ", image matches" if same else ", IMAGE DIFFERS"))
        else:
            lines.append("  %-12s %d KiB: not installed (%d attempt(s))" % (label, len(data) // 1024, len(got)))

    new_files = sum(len(f) for _, _, f in os.walk(os.path.join(inputs, "resources")))
    old_files = sum(len(f) for _, _, f in os.walk(os.path.join(inputs, "old_resources")))
    removed = len(re.findall(r"remove failed", log))
    # The card itself: the new resource Manifest lists every new file, and
    # the previous set's folders are gone.
    card = os.path.join(work, "card.img")
    manifest = subprocess.run([sd, card, "cat", "/ext/Manifest"], capture_output=True, text=True).stdout
    listed = len([l for l in manifest.splitlines() if l.startswith("F:")])
    old_left = subprocess.run([sd, card, "ls", "/ext/apps_assets/clock/images/v1_clock_1.bin"],
                              capture_output=True).returncode == 0
    if ok and listed == new_files and not old_left:
        lines.append("  resources    %d files unpacked into /ext (the card's Manifest lists them); the previous "
                     "%d files removed first%s" % (new_files, old_files,
                                                   "" if not removed else " (%d removals failed)" % removed))
    else:
        lines.append("  resources    not installed as expected (%d of %d files listed on the card%s)" % (
            listed, new_files, ", previous files still there" if old_left else ""))

    failed = re.findall(r"Update failed: (.*)\r?$", log, re.M)
    if failed:
        lines.append("  error shown  %s" % failed[-1].strip())

    m = re.search(r"after ([0-9.]+) s of device time, heap used at most ([0-9]+) of ([0-9]+) bytes", sim)
    if m:
        device = float(m.group(1))
        lines.append("  device time  %.1f s (%.0f device seconds per wall second)" % (device, device / wall))
        lines.append("  heap         %d KiB used at most, of %d KiB" % (int(m.group(2)) // 1024,
                                                                        int(m.group(3)) // 1024))
    lines.append("  wall time    %.1f s" % wall)
    print("\n".join(lines))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
