#!/usr/bin/env python3
"""Runs every libFuzzer target of the fuzz build for a bounded time.

Each fuzzer of build/fuzz (its list, fuzzers.txt, is written by the build)
runs for --seconds of wall time, starting from the same seeds the normal
suite replays: the corpus folders its replay test names in the host build
(`ctest --show-only=json-v1`; run `ctest -L fuzz` there first so generated
corpora exist) and its findings folder. New inputs that widen coverage go
to a working corpus in the fuzz build, kept between local runs. An input
that crashes, leaks, hangs or runs out of memory is written into
tests/fuzz/findings/NAME/, where the normal suite replays it from then on:
fix the fault, commit the file.

Prints one line per fuzzer and a summary; the exit status is 1 when any
fuzzer found something, 2 when something needed is missing.

Usage: run_fuzzers.py [--seconds=30] [--fuzz-build=build/fuzz]
                      [--host-build=build/host] [--only=NAME,...]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FINDINGS = os.path.join(SOURCE, "tests", "fuzz", "findings")


def fail(message):
    print(f"run_fuzzers: {message}", file=sys.stderr)
    sys.exit(2)


def fuzzer_list(fuzz_build):
    path = os.path.join(fuzz_build, "fuzzers.txt")
    if not os.path.exists(path):
        fail(f"{path} is missing: configure and build the fuzz preset first")
    fuzzers = []
    with open(path) as f:
        for line in f:
            if line.strip():
                name, program = line.split(None, 1)
                fuzzers.append((name, program.strip()))
    return fuzzers


def replay_seeds(host_build):
    """Each fuzz test's corpus arguments in the host build, by test name."""
    out = subprocess.run(["ctest", "--test-dir", host_build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    seeds = {}
    for test in json.loads(out).get("tests", []):
        labels = []
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                labels = prop.get("value", [])
        if "fuzz" in labels and test.get("command"):
            seeds[test["name"]] = test["command"][1:]
    return seeds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--fuzz-build", default=os.path.join(SOURCE, "build", "fuzz"))
    parser.add_argument("--host-build", default=os.path.join(SOURCE, "build", "host"))
    parser.add_argument("--only", default="")
    args = parser.parse_args()

    fuzzers = fuzzer_list(args.fuzz_build)
    if args.only:
        wanted = set(args.only.split(","))
        fuzzers = [f for f in fuzzers if f[0] in wanted]
    seeds = replay_seeds(args.host_build) if os.path.isdir(args.host_build) else {}

    print(f"Fuzzing {len(fuzzers)} targets for {args.seconds} s each")
    found = []
    for name, program in fuzzers:
        corpus = os.path.join(args.fuzz_build, "fuzz-corpus", name)
        findings = os.path.join(FINDINGS, name)
        os.makedirs(corpus, exist_ok=True)
        os.makedirs(findings, exist_ok=True)
        inputs = [corpus] + [d for d in seeds.get(name, []) if os.path.isdir(d) and d != findings]
        inputs.append(findings)
        before = set(os.listdir(findings))
        # An input counts as hung after 60 s: the first input of a target
        # that boots the firmware's services (the animated image's boots the
        # storage, both displays and the GUI) takes several seconds on a
        # busy machine.
        command = [program, f"-max_total_time={args.seconds}", "-timeout=60", "-rss_limit_mb=2048",
                   "-print_final_stats=1", f"-artifact_prefix={findings}/"] + inputs
        started = time.monotonic()
        run = subprocess.run(command, capture_output=True, text=True, errors="replace")
        elapsed = time.monotonic() - started
        new = sorted(set(os.listdir(findings)) - before)
        execs = re.search(r"stat::number_of_executed_units:\s*(\d+)", run.stderr)
        cov = re.findall(r"cov: (\d+)", run.stderr)
        summary = (f"{execs.group(1) if execs else '?'} runs, coverage {cov[-1] if cov else '?'}, "
                   f"{elapsed:.0f} s")
        if run.returncode != 0 or new:
            found.append(name)
            print(f"  {name:<28} FOUND ({summary}): " + (", ".join(new) if new else f"exit {run.returncode}"))
            tail = run.stderr.strip().splitlines()[-40:]
            print("\n".join("      " + line for line in tail))
        else:
            print(f"  {name:<28} ok ({summary})")
        # An empty findings folder is not kept.
        if not os.listdir(findings):
            os.rmdir(findings)
    if found:
        print(f"{len(found)} of {len(fuzzers)} fuzzers found inputs that fail: {', '.join(found)}. "
              f"They are in {FINDINGS}; the normal suite replays them once committed.")
        sys.exit(1)
    print(f"All {len(fuzzers)} fuzzers ran {args.seconds} s without a finding.")


if __name__ == "__main__":
    main()
