#!/usr/bin/env python3
"""The stack report on a fixture image whose answers are known: the
service from the image's table overflows its stack, an unbounded recursion
is named with the bytes one round adds, a recursion the assumptions bound is
not, a call through a pointer the assumptions name is followed (its callee's
frame counts), one they do not name is listed, and every frame in a chain
is the compiler's own figure (the .su file beside the object); handlers
found where the code registers them are followed, and a registration
whose argument is not a constant is named.

Usage: stack_report_test.py REPORT ELF OBJDUMP OBJECT_DIR SOURCE_DIR
"""
import os
import re
import subprocess
import sys

report, elf, objdump, object_dir, source_dir = sys.argv[1:6]
here = os.path.dirname(os.path.abspath(__file__))
run = subprocess.run(
    [sys.executable, report, f"--elf={elf}", f"--objdump={objdump}", f"--build-dir={object_dir}",
     f"--source-dir={source_dir}", f"--threads={here}/stack_fixture_threads.txt",
     f"--assumptions={here}/stack_fixture_assumptions.txt"],
    capture_output=True, text=True)
out = run.stdout
print(out)
print(run.stderr, file=sys.stderr)
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


check(run.returncode == 0, f"exit status {run.returncode}")

rows = {}
for line in out.splitlines():
    m = re.match(r"  (\w+)\s+(\d+)\s+(\d+)\s+(-?\d+)  (.*)$", line)
    if m:
        rows[m.group(1)] = (int(m.group(2)), int(m.group(3)), int(m.group(4)), m.group(5))
check(set(rows) == {"DeepSrv", "Walker", "Pointer"}, f"threads {sorted(rows)}")

# Frame sizes as the compiler wrote them, by function name.
su = {}
for root, _, files in os.walk(object_dir):
    for name in files:
        if name.endswith(".su"):
            for line in open(os.path.join(root, name)):
                location, size, _ = line.rstrip("\n").split("\t")
                su[location.rsplit(":", 1)[-1]] = int(size)


def frame(pattern):
    sizes = [size for name, size in su.items() if re.search(pattern, name)]
    check(len(sizes) == 1, f"one .su entry for {pattern}, found {len(sizes)}")
    return sizes[0] if sizes else 0


if "DeepSrv" in rows:
    declared, worst, free, verdict = rows["DeepSrv"]
    check(declared == 1024, "the service's size comes from the table")
    check(worst > 1024 and free == declared - worst and verdict.startswith("OVERFLOW"),
          f"DeepSrv overflows: {rows['DeepSrv']}")
    check(worst >= frame(r"use_frame.*Bytes = 800\b") + 220, "the 800-byte frame counts")

if "Walker" in rows:
    declared, worst, free, verdict = rows["Walker"]
    check(declared == 4096, "the size comes from the source's #define")
    check("NO BOUND: recursion through" in verdict and "descend" in verdict, f"Walker: {verdict}")
    check("bounded_walk" not in verdict, "the bounded recursion is not reported as unbounded")
    check(re.search(r"\d+ bytes per round: .*descend -> .*descend\n", out), "descend's round is shown")
    check(re.search(r"bounded \(bounded_walk\): it stops at depth 1", out), "the bound's reason is shown")

if "Pointer" in rows:
    declared, worst, free, verdict = rows["Pointer"]
    check(declared == 2048, "a size in words is multiplied by 4")
    check(worst >= frame(r"use_frame.*Bytes = 1600\b") + 220, "the named target of the pointer call is followed")
    check("2 functions' pointer calls not followed" in verdict, f"Pointer: {verdict}")
    check(re.search(r"^  .*::unknown_caller \(stack_fixture.cpp:\d+:\d+\) in Pointer$", out, re.M),
          "the call not followed is listed with its source line")
    check(worst >= frame(r"use_frame.*Bytes = 1700\b") + 220, "a registered handler is followed")
    check(re.search(r"^    registered at fixture_start at 0x[0-9a-f]+ with an address the report cannot tell$",
                    out, re.M), "a registration the report cannot resolve is named")

# The deepest chain of DeepSrv: each frame the compiler's figure.
chain = re.search(r"  DeepSrv: .*\n((?:    .*\n)+)", out)
check(chain, "DeepSrv's chain is printed")
if chain:
    lines = chain.group(1).splitlines()
    names = [l.split(None, 1)[1] for l in lines]
    check(names[0].endswith("task_trampoline") and names[1].endswith("tarn_thread_body")
          and names[2].endswith("deep_service"), f"chain starts at the trampoline: {names}")
    check(int(lines[2].split()[0]) == frame(r"deep_service"), "deep_service's frame is the compiler's")

if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("stack report test passed")
