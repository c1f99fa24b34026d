#!/usr/bin/env python3
"""Worst-case stack of every thread of the device image.

What it reads:
- the linked image (ELF): its functions, and the service table
  (VANTREE_SERVICES) with each service's entry and stack size;
- its disassembly (objdump): the calls each function makes as linked,
  direct (bl, and tail calls by b to another function) and through a
  pointer (blx/bx on a register);
- the compiler's per-function frame sizes and call graphs (-fstack-usage
  -fcallgraph-info=su: one .ci file per object, under the build tree), for
  the code we compile; functions without one (the C library, libgcc,
  assembler) get their frame from their prologue in the disassembly;
- the thread list (stack_threads.txt) and what is assumed for calls through
  pointers (stack_assumptions.txt).

For each thread: the deepest call chain from its entry, the bytes it needs
(frames plus what every preempted task carries: the exception frame with
the floating-point state, and the kernel's stack-limit margin, which holds
the registers a task switch saves), against the declared size.

What it cannot know it names, and says what it assumed:
- recursion: each cycle is counted once (one pass through it), and the
  report gives the bytes one more round of it adds and how many more rounds
  the thread's free stack holds; a thread that reaches recursion has no
  proven bound;
- calls through pointers: the targets stack_assumptions.txt lists for that
  caller are followed; any other is counted as a call of 0 bytes and listed;
- frames of dynamic size (alloca, variable-length arrays): counted at their
  static part and listed.

A thread whose worst case exceeds its declared size is marked OVERFLOW.
The report's exit status is 0 when it could analyse every thread (whatever
the verdicts: they are findings to read, like the size figures), 2 when
something it needs is missing (a thread's entry, a size, the service table).

Usage: stack_report.py --elf=IMAGE --objdump=OBJDUMP --build-dir=DIR
                       --source-dir=DIR [--threads=FILE] [--assumptions=FILE]
                       [--verbose]
"""
import argparse
import bisect
import fnmatch
import os
import re
import struct
import subprocess
import sys
from collections import defaultdict

# What every task stack carries besides the frames of its calls (see
# lib/kernel/port/cortex_m33): when an interrupt or a task switch preempts
# the task, the processor stacks r0-r3, r12, lr, pc, xPSR and, for a task
# that used the FPU, s0-s15, FPSCR and a reserved word (26 words), plus one
# word to align the frame to 8 bytes.
EXCEPTION_FRAME_BYTES = 26 * 4 + 4
# Where every task starts (the kernel's trampoline, which calls the task's
# function through a pointer), and where a runtime thread's task goes on
# (the thread layer's body, which calls the thread's entry).
KERNEL_TASK_START = "task_trampoline"
RUNTIME_THREAD_BODY = "tarn_thread_body"


def fail(message):
    print(f"stack_report: {message}", file=sys.stderr)
    sys.exit(2)


# ---- The image --------------------------------------------------------------------------

class Symbol:
    __slots__ = ("name", "address", "size", "kind", "local", "file")

    def __init__(self, name, address, size, kind, local, file):
        self.name, self.address, self.size = name, address, size
        self.kind, self.local, self.file = kind, local, file


class Elf:
    """Just enough of a 32-bit little-endian ELF file: sections, symbols
    (each local one with the source file it came from) and memory."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = d = f.read()
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            fail(f"{path}: not a 32-bit little-endian ELF file")
        shoff, = struct.unpack_from("<I", d, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x2E)
        self.sections = []
        for i in range(shnum):
            (name, kind, flags, addr, offset, size, link, _info, _align,
             _entsize) = struct.unpack_from("<10I", d, shoff + i * shentsize)
            self.sections.append({"name": name, "type": kind, "flags": flags, "addr": addr,
                                  "offset": offset, "size": size, "link": link})
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._string(names, s["name"])
        self.symbols = []
        for s in self.sections:
            if s["type"] != 2:  # SHT_SYMTAB
                continue
            strings = self.sections[s["link"]]
            source = None
            for j in range(s["size"] // 16):
                name_offset, value, size, info, _other, shndx = struct.unpack_from(
                    "<IIIBBH", d, s["offset"] + 16 * j)
                name = self._string(strings, name_offset)
                kind, bind = info & 0xF, info >> 4
                if kind == 4:  # STT_FILE: the locals that follow come from it
                    source = name
                    continue
                if shndx == 0 or not name or name.startswith("$"):
                    continue
                self.symbols.append(Symbol(name, value, size, kind, bind == 0, source if bind == 0 else None))

    def _string(self, section, offset):
        start = section["offset"] + offset
        return self.data[start:self.data.index(b"\0", start)].decode("utf-8", "replace")

    def read(self, address, length):
        for s in self.sections:
            if s["flags"] & 2 and s["type"] != 8 and s["addr"] <= address and address + length <= s["addr"] + s["size"]:
                start = s["offset"] + address - s["addr"]
                return self.data[start:start + length]
        fail(f"address {address:#x} is not in the image")

    def word(self, address):
        return struct.unpack("<I", self.read(address, 4))[0]

    def string(self, address):
        text = b""
        while True:
            chunk = self.read(address + len(text), 1)
            if chunk == b"\0":
                return text.decode("utf-8", "replace")
            text += chunk


def demangle(names):
    """Readable names (c++filt), in the order given."""
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
    result = out.split("\n")[:len(names)]
    return result if len(result) == len(names) else list(names)


# ---- Functions and their calls, as linked ---------------------------------------------

class Function:
    def __init__(self, symbol):
        self.name = symbol.name        # linker name
        self.pretty = symbol.name      # demangled
        self.address = symbol.address & ~1
        self.size = symbol.size
        self.local = symbol.local
        self.file = symbol.file
        self.aliases = []
        self.frame = None              # bytes
        self.frame_source = None       # "compiler" or "prologue"
        self.dynamic = False           # frame of dynamic size
        self.calls = set()             # addresses of called functions
        self.indirect = 0              # calls through a pointer, as linked
        self.indirect_lines = []       # their source lines (compiler's graph)
        self.prologue = []             # instructions, for the prologue frame
        self.code = []                 # (address, mnemonic, operands)

    def short(self):
        """The demangled name without its parameters, and without the
        suffix of a compiler's copy (.isra.0, .constprop.0, .part.0)."""
        name = self.pretty
        depth = 0
        for i, c in enumerate(name):
            if c == "(" and depth == 0 and i > 0 and not name.startswith("(anonymous", i):
                name = name[:i]
                break
            if c in "<(":
                depth += 1
            elif c in ">)":
                depth -= 1
        return re.sub(r"(\.(isra|constprop|part|cold)\.\d+)+$", "", name)

    def base(self):
        """The qualified name alone: template arguments and a template's
        return type dropped (void ns::wait_until<bool (*)(int)> is
        ns::wait_until)."""
        name, depth, kept = self.short(), 0, ""
        for c in name:
            if c == "<" and not kept.endswith("operator"):
                depth += 1
            elif c == ">" and depth:
                depth -= 1
            elif depth == 0:
                kept += c
        # A space outside parentheses separates a return type.
        depth, cut = 0, 0
        for i, c in enumerate(kept):
            if c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            elif c == " " and depth == 0:
                cut = i + 1
        return kept[cut:]

    def unqualified(self):
        return re.sub(r"^.*::", "", self.base())


BRANCH = re.compile(r"^b(l|lx)?(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.w|\.n)?$")
INSN = re.compile(r"^\s*([0-9a-f]+):\t(\S+)\s*(.*)$")
REGISTER_LIST = re.compile(r"\{([^}]*)\}")
IMMEDIATE = re.compile(r"#(\d+)")


def register_count(operands):
    m = REGISTER_LIST.search(operands)
    if not m:
        return 0
    count = 0
    for part in m.group(1).split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            count += int(re.sub(r"\D", "", b)) - int(re.sub(r"\D", "", a)) + 1
        elif part:
            count += 1
    return count


def prologue_frame(instructions):
    """Bytes a function moves the stack pointer down by, from its code: the
    deepest point of a straight walk through it (GCC and the C library set
    up the whole frame on entry). Second value: the frame has a dynamic
    part (the stack pointer moved by a register)."""
    depth = deepest = 0
    dynamic = False
    for mnemonic, operands in instructions:
        m = mnemonic.split(".")[0]
        ops = operands.replace(" ", "")
        if m == "push" or (m == "stmdb" and ops.startswith("sp!")):
            depth += 4 * register_count(operands)
        elif m == "vpush":
            size = 8 if "d" in operands.split("{")[1][:2] else 4
            depth += size * register_count(operands)
        elif m == "pop" or (m == "ldmia" and ops.startswith("sp!")):
            depth -= 4 * register_count(operands)
        elif m == "vpop":
            size = 8 if "d" in operands.split("{")[1][:2] else 4
            depth -= size * register_count(operands)
        elif m in ("sub", "subw") and ops.startswith("sp,"):
            imm = IMMEDIATE.search(operands)
            if imm:
                depth += int(imm.group(1))
            else:
                dynamic = True
        elif m in ("add", "addw") and ops.startswith("sp,") and not ops.startswith("sp,sp,r"):
            imm = IMMEDIATE.search(operands)
            if imm:
                depth -= int(imm.group(1))
        elif m in ("str", "strd") and "[sp,#-" in ops and ops.endswith("]!"):
            depth += int(re.search(r"#-(\d+)", ops).group(1))
        deepest = max(deepest, depth)
    return deepest, dynamic


def load_functions(elf, objdump, image):
    symbols = [s for s in elf.symbols if s.kind == 2]  # STT_FUNC
    by_address = {}
    for s in symbols:
        address = s.address & ~1
        if address in by_address:
            by_address[address].aliases.append(s.name)
            # Prefer the size-carrying, global name.
            if by_address[address].size == 0 and s.size:
                by_address[address].size = s.size
            continue
        by_address[address] = Function(s)
    starts = sorted(by_address)
    for i, a in enumerate(starts):
        f = by_address[a]
        if f.size == 0 and i + 1 < len(starts):
            f.size = starts[i + 1] - a
    for f, pretty in zip(by_address.values(), demangle([f.name for f in by_address.values()])):
        f.pretty = pretty

    def containing(address):
        i = bisect.bisect_right(starts, address) - 1
        if i >= 0:
            f = by_address[starts[i]]
            if address < f.address + max(f.size, 2):
                return f
        return None

    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", image], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        m = INSN.match(line)
        if not m:
            continue
        address, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3)
        f = containing(address)
        if f is None or mnemonic.startswith("."):
            continue
        f.prologue.append((mnemonic, operands))
        f.code.append((address, mnemonic, operands))
        ops = operands.replace(" ", "")
        if BRANCH.match(mnemonic) and "<" in operands:
            try:
                target = int(operands.split()[0], 16)
            except ValueError:
                continue
            callee = containing(target)
            if callee is None:
                continue
            if callee is not f:
                f.calls.add(callee.address)  # a call, or a tail call by b
            elif mnemonic.startswith("bl") and target == f.address:
                f.calls.add(f.address)  # recursion (a b to the start is a loop)
        elif mnemonic.startswith("blx") or (mnemonic.startswith("bx") and ops != "lr"):
            f.indirect += 1
        elif mnemonic.startswith("mov") and ops.startswith("pc,"):
            f.indirect += 1
        elif mnemonic.startswith("ldr") and ops.startswith("pc,") and not ops.startswith("pc,[sp]"):
            f.indirect += 1  # ldr pc, [sp], #4 is a return
    return by_address


# ---- The compiler's frames and call graphs ----------------------------------------------

CI_NODE = re.compile(r'^node: \{ title: "([^"]*)" label: "([^"]*)"')
CI_EDGE = re.compile(r'^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"(?: label: "([^"]*)")?')
CI_FRAME = re.compile(r"(\d+) bytes \(([^)]*)\)")


def load_compiler_graphs(build_dir):
    """{(source basename or None, linker name): (bytes, qualifier, [indirect call lines])}"""
    frames = {}
    for root, dirs, files in os.walk(build_dir):
        dirs[:] = [d for d in dirs if d != "tests"]
        for name in files:
            if not name.endswith(".ci"):
                continue
            with open(os.path.join(root, name), errors="replace") as f:
                lines = f.read().splitlines()
            if not lines or not lines[0].startswith("graph: { title: "):
                continue
            source = lines[0][len('graph: { title: "'):-1]
            # A graph left from a source file that is gone says nothing
            # about the image.
            if os.path.isabs(source) and not os.path.exists(source):
                continue
            prefix = source + ":"
            indirect = defaultdict(list)
            nodes = {}
            for line in lines[1:]:
                m = CI_NODE.match(line)
                if m:
                    frame = CI_FRAME.search(m.group(2))
                    if frame:
                        nodes[m.group(1)] = (int(frame.group(1)), frame.group(2))
                    continue
                m = CI_EDGE.match(line)
                if m and m.group(2) == "__indirect_call":
                    where = (m.group(3) or "").replace(os.path.dirname(source) + "/", "")
                    indirect[m.group(1)].append(where)
            for title, (size, qualifier) in nodes.items():
                if title.startswith(prefix):
                    key = (os.path.basename(source), title[len(prefix):])
                else:
                    key = (None, title)
                old = frames.get(key)
                entry = (size, qualifier, indirect.get(title, []))
                # The same inline function from several objects: the largest.
                if old is None or old[0] < size:
                    frames[key] = entry
    return frames


def attach_frames(functions, frames):
    missing = 0
    for f in functions.values():
        entry = None
        for name in [f.name] + f.aliases:
            entry = frames.get((f.file, name)) if f.local else None
            entry = entry or frames.get((None, name))
            if entry:
                break
        if entry:
            f.frame, qualifier, f.indirect_lines = entry[0], entry[1], entry[2]
            f.frame_source = "compiler"
            f.dynamic = qualifier.startswith("dynamic")
        else:
            f.frame, f.dynamic = prologue_frame(f.prologue)
            f.frame_source = "prologue"
            missing += 1
        f.prologue = None
    return missing


# ---- Threads ----------------------------------------------------------------------------

class Thread:
    """A stack: a thread's, or the main stack ("main" before the scheduler,
    "interrupts" after it)."""

    def __init__(self, name, entry, size, runtime, declared_at, kind="task"):
        self.name, self.entry, self.size, self.runtime = name, entry, size, runtime
        self.declared_at = declared_at
        self.kind = kind


def source_constant(source_dir, size_ref):
    """Value of FILE:NAME[*FACTOR]: a #define or constexpr in FILE."""
    m = re.fullmatch(r"([^:]+):(\w+)(?:\*(\d+))?", size_ref)
    if not m:
        fail(f"bad size {size_ref!r} in the thread list")
    path, name, factor = m.group(1), m.group(2), int(m.group(3) or 1)
    try:
        with open(os.path.join(source_dir, path)) as f:
            text = f.read()
    except OSError as e:
        fail(f"{size_ref}: {e}")
    for pattern in (rf"#define\s+{name}\s+\(?\s*(\d+)[uUlL]*\s*\)?",
                    rf"constexpr\s+[\w:\s]+?\b{name}\s*=\s*(\d+)[uUlL]*\s*;"):
        found = re.search(pattern, text)
        if found:
            return int(found.group(1)) * factor
    fail(f"{size_ref}: no #define or constexpr {name} with a number in {path}")


def load_threads(path, source_dir):
    threads = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = line.split()
            if len(fields) != 3:
                fail(f"{path}:{number}: expected NAME ENTRY SIZE")
            name, entry, size_ref = fields
            runtime = entry.startswith("tarn:")
            threads.append(Thread(name, entry.removeprefix("tarn:"), source_constant(source_dir, size_ref), runtime,
                                  size_ref))
    return threads


def service_threads(elf, functions):
    """The service table linked into the image: {app, name, appid,
    stack_size, flags} per entry, 5 words each."""
    table = next((s for s in elf.symbols if s.name == "VANTREE_SERVICES"), None)
    count = next((s for s in elf.symbols if s.name == "VANTREE_SERVICES_COUNT"), None)
    if table is None or count is None:
        fail("the image has no service table (VANTREE_SERVICES)")
    threads = []
    for i in range(elf.word(count.address)):
        entry = table.address + 20 * i
        app = functions.get(elf.word(entry) & ~1)
        if app is None:
            fail(f"service {i}: its entry is not a function of the image")
        threads.append(Thread(elf.string(elf.word(entry + 4)), app.name, elf.word(entry + 12), True,
                              "service table"))
    return threads


def constructors(elf, functions):
    """The functions the image's .preinit_array and .init_array list."""
    found = []
    for section in elf.sections:
        if section["name"] in (".preinit_array", ".init_array"):
            for i in range(section["size"] // 4):
                f = functions.get(elf.word(section["addr"] + 4 * i) & ~1)
                if f is not None:
                    found.append(f.address)
    return found


INTERRUPTS = 0xFFFFFFF0  # a node calling every handler of the vector table


def main_stack(elf, functions):
    """The main stack's size (the linker script's __stack_top and
    __stack_limit), and a node that calls every handler the vector table
    names, or None without a vector table."""
    symbols = {s.name: s for s in elf.symbols}
    if "__vector_table" not in symbols or "__stack_top" not in symbols:
        return None, None
    table = symbols["__vector_table"]
    size = symbols["__stack_top"].address - symbols["__stack_limit"].address
    handlers = Function(Symbol("(any interrupt or exception handler)", INTERRUPTS, 0, 2, False, None))
    handlers.frame, handlers.frame_source = 0, "compiler"
    for i in range(2, table.size // 4):
        f = functions.get(elf.word(table.address + 4 * i) & ~1)
        if f is not None:
            handlers.calls.add(f.address)
    functions[INTERRUPTS] = handlers
    return size, handlers


def find_entry(functions, name, compiled=None):
    """The function named `name`; None when it was compiled but is not
    linked into this image (when `compiled`, the compiler's graphs, is
    given)."""
    found = [f for f in functions.values() if name in [f.name] + f.aliases or f.short() == name
             or f.short().endswith("::" + name)]
    if len(found) > 1:
        fail(f"thread entry {name!r} is ambiguous")
    if found:
        return found[0]
    if compiled is not None:
        names = set(key[1] for key in compiled)
        if name in names or any(n.startswith("_Z") and name in n for n in names):
            return None
    fail(f"thread entry {name!r} is neither in the image nor in any compiled object")


# ---- Assumptions for calls through pointers ----------------------------------------

class Assumptions:
    """stack_assumptions.txt, two kinds of lines:
        CALLER[,CALLER...] -> TARGET ... [@ THREAD,...] | REASON
                                        what the callers' calls through
                                        pointers reach (a target may be a
                                        pattern: storage_ext_*; none: no
                                        target in this image; {init_array}:
                                        the image's static constructors),
                                        in every thread or only in those
                                        after @ (none in the others)
        recursion FUNCTION[,FUNCTION...] [x ROUNDS] | REASON
                                        cycles through FUNCTION are entered
                                        once (why the code bounds them), or
                                        go round at most ROUNDS times: a
                                        number, or FILE:NAME[,FILE:NAME...]
                                        (#define or constexpr; the largest)
        cut CALLER[,CALLER...] -> CALLEE ... @ THREAD,... | REASON
                                        in those threads the callers never
                                        make those calls (* for all of
                                        them), for the reason given
        CALLER[,CALLER...] <- FUNCTION:rN ... | REASON
                                        the callers' pointer calls reach
                                        every function whose address the
                                        code passes to FUNCTION as its
                                        argument in rN (found at each call
                                        of FUNCTION in the linked code)
    Names are C or C++ names without parameters; a name without its
    namespace names every function of that name."""

    def __init__(self, path):
        self.calls = []       # (caller, [targets], threads or None, reason)
        self.recursion = []   # (function, rounds reference or None, reason)
        self.cuts = []        # (callers, [callees or *], threads, reason)
        self.registered = []  # (callers, [(registering function, argument register)], reason)
        if not path:
            return
        with open(path) as f:
            for number, line in enumerate(f, 1):
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                m = re.fullmatch(r"recursion\s+(\S+)(?:\s+x\s+(\S+))?\s*\|\s*(.+)", line)
                if m:
                    self.recursion.append((m.group(1), m.group(2), m.group(3)))
                    continue
                m = re.fullmatch(r"(\S+)\s*<-\s*([^|]+?)\s*\|\s*(.+)", line)
                if m:
                    sites = []
                    for site in m.group(2).split():
                        function, _, register = site.partition(":")
                        if not re.fullmatch(r"r[0-3]", register):
                            fail(f"{path}:{number}: {site}: expected FUNCTION:r0..r3")
                        sites.append((function, register))
                    self.registered.append((m.group(1), sites, m.group(3)))
                    continue
                m = re.fullmatch(r"cut\s+(\S+)\s*->\s*([^|@]+?)\s*@\s*(\S+)\s*\|\s*(.+)", line)
                if m:
                    self.cuts.append((m.group(1), m.group(2).split(), set(m.group(3).split(",")), m.group(4)))
                    continue
                m = re.fullmatch(r"(\S+)\s*->\s*([^|@]*?)\s*(?:@\s*(\S+)\s*)?\|\s*(.+)", line)
                if not m:
                    fail(f"{path}:{number}: expected CALLER -> TARGET... [@ THREAD,...] | REASON or "
                         "recursion FUNCTION [x ROUNDS] | REASON")
                scope = set(m.group(3).split(",")) if m.group(3) else None
                self.calls.append((m.group(1), m.group(2).split(), scope, m.group(4)))

    @staticmethod
    def names(function, name):
        if name in [function.name] + function.aliases:
            return True
        return any(n == name or n.endswith("::" + name) for n in (function.short(), function.base()))

    def targets(self, function):
        """(targets, threads they apply in or None for all, reason), or
        Nones when no line names the function."""
        for callers, targets, scope, reason in self.calls:
            if any(self.names(function, caller) for caller in callers.split(",")):
                return targets, scope, reason
        return None, None, None

    def registration(self, function):
        """([(registering function, register)], reason) for a function
        whose pointer calls reach what is registered, or None."""
        for callers, sites, reason in self.registered:
            if any(self.names(function, caller) for caller in callers.split(",")):
                return sites, reason
        return None

    def cut(self, function):
        """[(threads, callee names or ["*"], reason)] of the function's
        calls that some threads never make."""
        return [(threads, callees, reason) for callers, callees, threads, reason in self.cuts
                if any(self.names(function, caller) for caller in callers.split(","))]

    def bounded(self, functions, members):
        """(names, reason, rounds reference or None) of the line that bounds
        a recursive component, or None."""
        for names, rounds, reason in self.recursion:
            if any(self.names(functions[n], name) for name in names.split(",") for n in members):
                return names, reason, rounds
        return None


def rounds_of(source_dir, rounds):
    """How many rounds a bounded recursion goes: 1 without a reference."""
    if rounds is None:
        return 1
    if rounds.isdigit():
        return int(rounds)
    return max(source_constant(source_dir, ref) for ref in rounds.split(","))


# ---- Analysis -----------------------------------------------------------------------------

class Analysis:
    def __init__(self, functions, assumptions, constructors=(), elf=None):
        self.functions = functions
        self.elf = elf
        self.assumptions = assumptions
        self.edges = {}
        self.extra = {}
        self.thread = None
        self.scoped = {}       # function address -> (threads, {callees}) followed only there
        self.cuts = {}         # function address -> [(threads, {callees} or None for all)] not made there
        self.unresolved_registrations = {}  # function address -> [call sites whose argument is unknown]
        self.assumed = {}      # function address -> (reason, [target names])
        self.unfollowed = {}   # function address -> count of pointer calls not followed
        self.by_short = defaultdict(list)
        for f in functions.values():
            for name in {f.short(), f.base(), f.unqualified(), f.name, *f.aliases}:
                self.by_short[name].append(f)
        for f in functions.values():
            callees = set(f.calls)
            registration = assumptions.registration(f) if (f.indirect or f.indirect_lines) else None
            if registration is not None:
                sites, reason = registration
                found, unresolved = self.registered_functions(sites)
                callees |= set(found)
                names = sorted(set(functions[a].short() for a in found))
                self.assumed[f.address] = (reason, names or ["(none registered in this image)"])
                if unresolved:
                    self.unresolved_registrations[f.address] = unresolved
                    self.unfollowed[f.address] = len(unresolved)
            elif f.indirect or f.indirect_lines:
                targets, scope, reason = assumptions.targets(f)
                if targets is not None:
                    resolved = []
                    followed = set()
                    for t in targets:
                        # A target not linked into this image is no call;
                        # a pattern (*, ?) names every function it matches.
                        if t == "{init_array}":
                            matches = [functions[a] for a in constructors]
                        elif any(c in t for c in "*?["):
                            matches = [g for name in fnmatch.filter(self.by_short, t) for g in self.by_short[name]]
                        else:
                            matches = self.by_short.get(t, [])
                        followed.update(m.address for m in matches)
                        if matches:
                            resolved.append(t)
                    if scope is None:
                        callees |= followed
                    else:
                        self.scoped[f.address] = (scope, followed)
                        resolved = [f"{', '.join(resolved) or '(none)'} in {', '.join(sorted(scope))}"]
                    self.assumed[f.address] = (reason, resolved)
                else:
                    self.unfollowed[f.address] = max(f.indirect, len(f.indirect_lines))
            self.edges[f.address] = callees
            for threads, names, reason in assumptions.cut(f):
                if names == ["*"]:
                    gone = None
                else:
                    gone = set(m.address for n in names for m in self.by_short.get(n, []))
                self.cuts.setdefault(f.address, []).append((threads, gone))

    def registered_functions(self, sites):
        """The functions whose addresses the linked code passes to the
        registering functions in the given argument registers: at each call,
        the last instruction before it that sets the register, when that
        loads a literal (ldr rN, [pc, ...]) or builds a constant (movw and
        movt). Second value: the call sites where the register is set some
        other way."""
        registrars = {}
        for name, register in sites:
            for g in self.by_short.get(name, []):
                registrars[g.address] = register
        found, unresolved = set(), []
        for f in self.functions.values():
            code = f.code or []
            for i, (address, mnemonic, operands) in enumerate(code):
                if not mnemonic.startswith("bl") or "<" not in operands:
                    continue
                try:
                    target = int(operands.split()[0], 16)
                except ValueError:
                    continue
                register = registrars.get(target)
                if register is None:
                    continue
                value = self.register_value(code[max(0, i - 16):i], register)
                callee = self.functions.get(value & ~1) if value is not None else None
                if callee is not None:
                    found.add(callee.address)
                elif value != 0:  # a null handler is no handler
                    unresolved.append(f"{f.short()} at {address:#x}")
        return found, unresolved

    def register_value(self, code, register):
        """The constant the last write to `register` in `code` leaves in it,
        or None when the write is anything else."""
        low = high = None
        for address, mnemonic, operands in reversed(code):
            ops = operands.replace(" ", "")
            if not ops.startswith(register + ","):
                continue
            m = mnemonic.split(".")[0]
            if m == "ldr":
                literal = re.search(r"@ \(([0-9a-f]+) <", operands)
                if literal and ops.startswith(register + ",[pc"):
                    return self.elf.word(int(literal.group(1), 16))
                return None
            if m == "movt" and high is None:
                high = int(IMMEDIATE.search(operands).group(1))
                continue
            if m == "movw" and low is None:
                low = int(IMMEDIATE.search(operands).group(1))
                return (high or 0) << 16 | low if high is not None else None
            if m in ("movs", "mov") and IMMEDIATE.search(operands) and high is None:
                return int(IMMEDIATE.search(operands).group(1))
            return None
        return None

    def callees(self, node):
        result = self.edges[node] | self.extra.get(node, set())
        scoped = self.scoped.get(node)
        if scoped and self.thread in scoped[0]:
            result = result | scoped[1]
        for threads, gone in self.cuts.get(node, ()):
            if self.thread in threads:
                result = set() if gone is None else result - gone
        return result

    def reachable(self, root):
        seen = {root}
        stack = [root]
        while stack:
            for c in self.callees(stack.pop()):
                if c not in seen:
                    seen.add(c)
                    stack.append(c)
        return seen

    def components(self, nodes):
        """Strongly connected components (Tarjan), iteratively."""
        index, low, on_stack, stack, result = {}, {}, set(), [], []
        counter = [0]
        for start in nodes:
            if start in index:
                continue
            work = [(start, iter(sorted(self.callees(start))))]
            index[start] = low[start] = counter[0]
            counter[0] += 1
            stack.append(start)
            on_stack.add(start)
            while work:
                node, children = work[-1]
                advanced = False
                for c in children:
                    if c not in index:
                        index[c] = low[c] = counter[0]
                        counter[0] += 1
                        stack.append(c)
                        on_stack.add(c)
                        work.append((c, iter(sorted(self.callees(c)))))
                        advanced = True
                        break
                    if c in on_stack:
                        low[node] = min(low[node], index[c])
                if advanced:
                    continue
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    component = []
                    while True:
                        n = stack.pop()
                        on_stack.discard(n)
                        component.append(n)
                        if n == node:
                            break
                    result.append(component)
        return result

    def worst(self, root, extra, thread=None):
        """From `root`, with `extra` calls ({caller: {callees}}, the thread's
        start through pointers): (bytes, chain of addresses, recursive
        components reached, functions with pointer calls not followed,
        functions whose pointer calls follow an assumption, dynamic
        frames)."""
        self.extra = extra
        self.thread = thread
        nodes = self.reachable(root)
        component_of = {}
        recursive = []
        for component in self.components(sorted(nodes)):
            members = frozenset(component)
            is_cycle = len(component) > 1 or component[0] in self.callees(component[0])
            for n in component:
                component_of[n] = members
            if is_cycle:
                recursive.append(members)
        memo = {}

        def cost(node):
            """Deepest chain from node: within its recursive component each
            function once, then out of it."""
            if node in memo:
                return memo[node]
            members = component_of[node]
            best = (0, [])
            # Paths inside a recursive component, each member once; the
            # components are small, a budget keeps a large one bounded.
            budget = [20000]

            def walk(n, visited):
                budget[0] -= 1
                frame = self.functions[n].frame
                inner = (0, [])
                for c in self.callees(n):
                    if c in members:
                        if c in visited or budget[0] <= 0:
                            continue
                        sub = walk(c, visited | {c})
                    else:
                        sub = cost(c)
                    if sub[0] > inner[0]:
                        inner = sub
                return (frame + inner[0], [n] + inner[1])

            best = walk(node, {node})
            memo[node] = best
            return best

        sys.setrecursionlimit(max(10000, 4 * len(nodes)))
        total, chain = cost(root)
        self.last_cost = cost
        self.last_component_of = component_of
        unfollowed = sorted(n for n in nodes if n in self.unfollowed and n not in extra)
        assumed = sorted(n for n in nodes if n in self.assumed)
        dynamic = sorted(n for n in nodes if self.functions[n].dynamic)
        return total, chain, recursive, unfollowed, assumed, dynamic

    def through(self, root, members):
        """Bytes of the deepest chain from `root` that enters the recursive
        component `members` (counted once): the deepest way in, plus the
        deepest chain from where it enters. Call after worst(root)."""
        cost, component_of = self.last_cost, self.last_component_of
        nodes = list(component_of)
        # Deepest stack on entering each node: a longest path over the
        # components in call order, a component's members all counted when
        # passing through one (an upper bound).
        order = [frozenset(c) for c in reversed(self.components(sorted(nodes)))]
        passing = {}
        for comp in order:
            is_cycle = len(comp) > 1 or next(iter(comp)) in self.callees(next(iter(comp)))
            passing[comp] = sum(self.functions[n].frame for n in comp) if is_cycle else None
        reach = {root: 0}
        for comp in order:
            for n in sorted(comp):
                if n not in reach:
                    continue
                step = passing[comp] if passing[comp] is not None else self.functions[n].frame
                for c in self.callees(n):
                    if c in comp:
                        continue
                    reach[c] = max(reach.get(c, 0), reach[n] + step)
            entered = [reach[n] for n in comp if n in reach]
            for n in comp:
                if n in reach or not entered:
                    continue
                reach[n] = max(entered)
        best = 0
        for n in members:
            if n in reach:
                best = max(best, reach[n] + cost(n)[0])
        return best

    def cycles(self, members, limit=8):
        """Elementary cycles of a recursive component (at most `limit`),
        each as (bytes of one round, [addresses])."""
        found = []
        ordered = sorted(members)
        for start in ordered:
            stack = [(start, [start])]
            while stack and len(found) < limit:
                node, path = stack.pop()
                for c in sorted(self.callees(node)):
                    if c == start:
                        found.append(path)
                    elif c in members and c > start and c not in path:
                        stack.append((c, path + [c]))
        return [(sum(self.functions[n].frame for n in p), p) for p in found[:limit]]


# ---- Report ---------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--elf", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--threads")
    parser.add_argument("--assumptions")
    parser.add_argument("--margin-macro-file",
                        default="lib/kernel/port/cortex_m33/kernel_cortex_m33.h")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    threads_path = args.threads or os.path.join(here, "stack_threads.txt")
    assumptions_path = args.assumptions or os.path.join(here, "stack_assumptions.txt")

    elf = Elf(args.elf)
    functions = load_functions(elf, args.objdump, args.elf)
    frames = load_compiler_graphs(args.build_dir)
    if not frames:
        fail(f"no call graphs (.ci) under {args.build_dir}: is the device build compiled with "
             "-fcallgraph-info=su?")
    from_prologue = attach_frames(functions, frames)
    margin = source_constant(args.source_dir, args.margin_macro_file + ":KERNEL_CORTEX_M33_STACK_MARGIN_BYTES")
    overhead = margin + EXCEPTION_FRAME_BYTES + 8

    threads = load_threads(threads_path, args.source_dir)
    threads[1:1] = service_threads(elf, functions)
    main_size, handlers = main_stack(elf, functions)
    if handlers is not None:
        threads.append(Thread("main", "tarn_hal_reset_handler", main_size, False, "linker script", "main"))
        threads.append(Thread("interrupts", handlers.name, main_size, False, "linker script", "interrupts"))
    assumptions = Assumptions(assumptions_path if os.path.exists(assumptions_path) else None)
    analysis = Analysis(functions, assumptions, constructors(elf, functions), elf)
    trampoline = find_entry(functions, KERNEL_TASK_START)
    body = find_entry(functions, RUNTIME_THREAD_BODY)

    print(f"Device stack report ({os.path.basename(args.elf)}): worst case per thread, in bytes")
    print(f"  Every task holds, besides its calls, {overhead} bytes for being preempted: the exception "
          f"frame with the FPU state ({EXCEPTION_FRAME_BYTES}),")
    print(f"  the kernel's margin below the stack limit for the registers a switch saves ({margin}) "
          "and alignment (8).")
    print(f"  Frames are the compiler's; {from_prologue} functions without its figures (C library, "
          "libgcc, assembler) are read from their prologues.")
    if handlers is not None:
        print(f"  The main stack ({main_size} bytes) holds main() with an interrupt on top until the "
              "scheduler starts, then the interrupt")
        print(f"  handlers: each with its exception frame ({EXCEPTION_FRAME_BYTES}); a handler "
              "interrupted by a more urgent one adds that one's.")
    print()
    print(f"  {'thread':<22}{'declared':>9}{'worst':>8}{'free':>8}  verdict")
    results = []
    entering = {}
    if handlers is not None:
        interrupt_worst = analysis.worst(INTERRUPTS, {}, "interrupts")[0] + EXCEPTION_FRAME_BYTES
    for t in threads:
        entry = find_entry(functions, t.entry, frames)
        if entry is None:
            print(f"  {t.name:<22}{t.size:>9}{'':>8}{'':>8}  not linked into this image")
            continue
        # A task starts in the kernel's trampoline; a runtime thread's task
        # then in the thread layer's body; both call on through a pointer.
        # The main stack holds main() until the scheduler starts, with an
        # interrupt on top, and then the interrupt handlers.
        root, extra, added = trampoline.address, {}, overhead
        if t.kind == "main":
            root, added = entry.address, interrupt_worst
        elif t.kind == "interrupts":
            root, added = entry.address, EXCEPTION_FRAME_BYTES
        elif t.runtime:
            extra = {trampoline.address: {body.address}, body.address: {entry.address}}
        else:
            extra = {trampoline.address: {entry.address}}
        frames_worst, chain, recursive, unfollowed, assumed, dynamic = analysis.worst(root, extra, t.name)
        worst = frames_worst + added
        # A recursion bounded at several rounds adds its biggest round for
        # each round beyond the one counted, on its deepest way in.
        for members in recursive:
            bound = assumptions.bounded(functions, members)
            rounds = rounds_of(args.source_dir, bound[2]) if bound else 1
            if rounds > 1:
                biggest = max((c[0] for c in analysis.cycles(members)), default=0)
                worst = max(worst, analysis.through(root, members) + added + (rounds - 1) * biggest)
        free = t.size - worst
        unbounded = [m for m in recursive if assumptions.bounded(functions, m) is None]
        flags = []
        if free < 0:
            flags.append("OVERFLOW")
        # For each recursion without a bound: the thread's free stack when
        # its deepest chain through it has gone round once, and how many
        # more rounds fit.
        fits = []
        for members in unbounded:
            deepest = analysis.through(root, members) + added
            entering.setdefault(members, []).append((t, t.size - deepest))
            biggest = max((c[0] for c in analysis.cycles(members)), default=0)
            rounds = max(t.size - deepest, 0) // biggest if biggest else 0
            name = min(functions[n].short() for n in members)
            fits.append(f"{name} ({rounds} more rounds fit)")
        if fits:
            flags.append("NO BOUND: recursion through " + ", ".join(sorted(fits)))
        if unfollowed:
            flags.append(f"{len(unfollowed)} functions' pointer calls not followed")
        print(f"  {t.name:<22}{t.size:>9}{worst:>8}{free:>8}  {'; '.join(flags) if flags else 'ok'}")
        results.append((t, entry, worst, free, chain, recursive, unfollowed, dynamic))

    print()
    print("Deepest chain of each thread (bytes of each frame):")
    for t, entry, worst, free, chain, recursive, unfollowed, dynamic in results:
        print(f"  {t.name}: entry {entry.short()}, {t.size} bytes declared ({t.declared_at}), worst {worst}")
        for n in chain:
            f = functions[n]
            notes = []
            if f.frame_source != "compiler":
                notes.append("from its prologue")
            if f.dynamic:
                notes.append("dynamic frame: its static part")
            print(f"    {f.frame:>6}  {f.short()}{' (' + ', '.join(notes) + ')' if notes else ''}")

    recursion = {}
    for t, entry, worst, free, chain, recursive, unfollowed, dynamic in results:
        for members in recursive:
            recursion.setdefault(members, [])
    for members, seen in entering.items():
        recursion[members] = seen
    if recursion:
        print()
        print("Recursion: each cycle is counted once in the figures above.")
        for members, seen in sorted(recursion.items(), key=lambda item: min(functions[n].short()
                                                                              for n in item[0])):
            cycles = analysis.cycles(members)
            bound = assumptions.bounded(functions, members)
            if bound:
                rounds = rounds_of(args.source_dir, bound[2])
                at_most = f", at most {rounds} rounds, all counted" if bound[2] else ""
                print(f"  bounded ({bound[0]}{at_most}): {bound[1]}")
            else:
                print("  NO BOUND in the code: each further round adds the bytes shown")
            for round_bytes, path in cycles:
                names = " -> ".join(functions[n].short() for n in path + [path[0]])
                print(f"    {round_bytes:>6} bytes per round: {names}")
            biggest = max((c[0] for c in cycles), default=0)
            if not bound and biggest:
                for t, free in seen:
                    if free < 0:
                        print(f"           {t.name}: its deepest chain through one round already exceeds "
                              f"its stack by {-free} bytes")
                    else:
                        print(f"           {t.name}: {free} bytes free after one round through its deepest "
                              f"way in: {free // biggest} more rounds fit, the next overflows")

    unfollowed_all = sorted(set(n for r in results for n in r[6]), key=lambda n: functions[n].short())
    if unfollowed_all:
        print()
        print("Calls through pointers not followed (counted as calls of 0 bytes; stack_assumptions.txt "
              "can name their targets):")
        for n in unfollowed_all:
            f = functions[n]
            where = ", ".join(f.indirect_lines) if f.indirect_lines else "in code without source lines"
            users = ", ".join(r[0].name for r in results if n in r[6])
            print(f"  {f.short()} ({where}) in {users}")
            for site in analysis.unresolved_registrations.get(n, []):
                print(f"    registered at {site} with an address the report cannot tell")

    dynamic_all = sorted(set(n for r in results for n in r[7]), key=lambda n: functions[n].short())
    if dynamic_all:
        print()
        print("Frames of dynamic size (alloca, variable-length arrays), counted at their static part:")
        for n in dynamic_all:
            print(f"  {functions[n].short()}: {functions[n].frame} bytes")

    if args.verbose:
        print()
        print("Calls through pointers followed as stack_assumptions.txt says:")
        for n, (reason, targets) in sorted(analysis.assumed.items(), key=lambda i: functions[i[0]].short()):
            print(f"  {functions[n].short()} -> {', '.join(targets) or '(none in this image)'}: {reason}")


if __name__ == "__main__":
    main()
