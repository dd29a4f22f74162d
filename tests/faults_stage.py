#!/usr/bin/env python3
"""The faults stage: what vandrel promises about its output file
(doc/output-files.md), checked on the real program while its system calls
fail, it is killed, its file size is limited and the power is cut.

1. Every call fails in turn. A few runs (a new output; an existing one
   replaced by rename; one written in place by the ordinary user nobody, who
   may write the file but not its folder; nobody making and replacing an
   output; and the same with unnamed files or renameat2 refused) are traced
   once with strace. Then each system call made after main starts fails in
   its own run with each error that call can meet, or the run is killed
   (SIGKILL) or terminated (SIGTERM) at it; runs that meet a second failure
   after a first one while finishing, and runs under a file-size limit
   below the output's size, follow. After every run the folder is checked:
   - status 0: the complete new picture at the name, with the rules of a
     clean run's (a file system that says it keeps no extended attributes
     is believed), nothing else left; written by rename where a clean run
     renames, whatever passing error (EIO, ENOSPC, EDQUOT, ENOMEM, EINTR)
     the run met;
   - status 1: one of the program's messages on standard output, the old
     output as it was (bytes, mode, owner, extended attributes, and its
     inode where written in place) or still no file, nothing left (unless
     the second of two faults made the removal of what was left fail; where
     the system cannot rename without replacing, a new picture linked to the
     name whose temporary name and then the link both failed to go stays);
     never after an interrupted call (EINTR), which is tried again;
   - ended by the signal injected: the old state or the complete new one;
     a SIGKILL may leave one vandrel-<16 hex digits>.tmp holding the new
     picture or the old file (where no unnamed file can be made, any part of
     the new picture);
   - a file written in place may be left part new, part old by a kill, or
     with status 1 when a write, the cut or the flush of that file fails;
   - anything else (a crash, another status, a hang) is a violation.
2. Power loss. On ext4 and XFS loop images the program makes a new output,
   replaces one and writes one in place; then the folder is flushed, which
   commits the file system's journal without the file's data, and the file
   system is shut down without flushing its log, as a power cut would leave
   it. Mounted again, the name must hold the old file, the complete new
   picture, or (for a new output) nothing: never an empty or partial file.

Each part that cannot run here says why. Exit status: 1 when a violation
was found, 77 when no part could run, 0 otherwise. With --skipped FILE the
reasons parts were skipped are written to FILE, one a line; with --details
FILE, every violation.

Usage: faults_stage.py VANDREL [--skipped FILE] [--details FILE]
"""
import argparse
import collections
import ctypes
import errno
import multiprocessing
import os
import platform
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool

sys.dont_write_bytecode = True  # leaves no __pycache__ in the source tree
import bmp_file  # noqa: E402  (beside this file)

SKIPPED = 77
NOBODY = 65534
WORKERS = 2
RUN_SECONDS = 120  # a run still going after this long has hung
SUMMARY_KINDS = 12  # kinds of violation shown, each with an example

# What the program prints on standard output when it fails.
MESSAGES = {b"input file open err!!\n", b"input file format err!!\n",
            b"input file size err!!\n", b"image too large err!!\n",
            b"memory alloc err!!\n", b"output file write err!!\n"}
TEMP_NAME = re.compile(r"^vandrel-[0-9a-f]{16}\.tmp$")

# Errors that say nothing about what the file system or the file allows:
# a run that meets one must not conclude that a file cannot be replaced.
PASSING = ("EIO", "ENOSPC", "EDQUOT", "ENOMEM", "EINTR")
GENERAL = PASSING + ("EPERM", "EACCES", "EOPNOTSUPP", "ENOSYS", "EXDEV", "EBUSY", "EINVAL")
ERRORS_OF = {
    "openat": GENERAL + ("ENOENT", "EEXIST", "EROFS"),
    "newfstatat": GENERAL + ("ENOENT",),
    "statx": GENERAL + ("ENOENT",),
    "linkat": GENERAL + ("ENOENT", "EEXIST", "EMLINK", "EROFS"),
    "renameat2": GENERAL + ("ENOENT", "EEXIST", "EROFS"),
    "renameat": GENERAL + ("ENOENT", "EEXIST", "EROFS"),
    # No ENOENT: the program's own file gone is as good as removed, while
    # strace would leave it there.
    "unlinkat": GENERAL + ("EROFS",),
    "fchown": GENERAL + ("EROFS",),
    "fchmod": GENERAL + ("EROFS",),
    "fsetxattr": GENERAL + ("EROFS", "ERANGE"),
    "fgetxattr": GENERAL + ("ENODATA", "ERANGE"),
    "flistxattr": GENERAL + ("ERANGE",),
    "fremovexattr": GENERAL + ("ENODATA", "EROFS"),
    "ioctl": GENERAL + ("ENOTTY",),
    "write": GENERAL + ("EFBIG",),
    "fallocate": GENERAL + ("EFBIG",),
    "ftruncate": GENERAL + ("EFBIG",),
    "flock": GENERAL + ("ENOLCK", "EAGAIN"),
    "close": ("EIO", "EINTR", "ENOSPC", "EDQUOT"),
    "read": ("EIO", "EINTR", "ENOMEM", "EINVAL"),
    "lseek": ("EIO", "EINVAL", "EOVERFLOW"),
    "brk": ("ENOMEM",),
    "mmap": ("ENOMEM", "EAGAIN"),
    "rt_sigaction": ("EINVAL",),
    "rt_sigprocmask": ("EINVAL",),
    # These cannot fail; they are only killed at.
    "getpid": (), "getuid": (), "geteuid": (), "getgid": (), "getegid": (), "exit_group": (),
}
# Calls that write or flush the file itself: where it is written in place,
# one failing leaves it part new, part old, as doc/output-files.md says.
DATA_CALLS = {"write", "pwrite64", "ftruncate", "fsync", "fdatasync"}
# Answers that say the file system keeps none of the rules asked for: the
# program believes them, and the new file then has none either.
BELIEVED = {(("flistxattr",), ("EOPNOTSUPP",))}
# The first call main makes; the loader's calls before it are not tried.
MAIN_STARTS = "rt_sigaction(SIGPIPE, {sa_handler=SIG_IGN"
CALL_LINE = re.compile(r"^\d+\s+(\w+)\(")
DOUBLES_PER_SCENARIO = 150  # two-fault runs, evenly chosen among those possible
LONG_REPEAT = 4  # of a longer run of one call (the signal handlers set one by one), its ends

Scenario = collections.namedtuple("Scenario", "name user old refusals")
Refusal = collections.namedtuple("Refusal", "call error flag")
# A fault: how it is shown, strace's options for it, the errors and the
# signal injected, the calls injected at (name and k), a file-size limit.
Fault = collections.namedtuple("Fault", "label options errors signal at fsize")
FileState = collections.namedtuple("FileState", "data mode uid gid xattrs ino")
Reference = collections.namedtuple("Reference", "output new calls")

NO_UNNAMED = Refusal("openat", "EOPNOTSUPP", "O_TMPFILE")
NO_RENAMEAT2 = Refusal("renameat2", "ENOSYS", None)
RENAMEAT2_EINVAL = Refusal("renameat2", "EINVAL", None)

# Set before the workers start, which inherit them.
PROGRAM = STRACE = BASE = ""
OUTPUT = ""  # the output's name, once the first run has made it
INPUT = OLD = b""
XATTR = ("user.vandrel-faults", b"kept")
XATTRS_WORK = False
FILTERS = {}  # scenario name -> its seccomp filter, or None
REFERENCES = {}  # scenario name -> Reference
SCENARIOS = {}


# ------------------------------------------------------------ the scenarios

def scenario_list(root, nobody):
    """The runs tried. Where the harness is not root, its own user stands in
    for root, and a folder it may not write (0555) makes the in-place run;
    as root, that run and the ordinary user's need nobody (setpriv)."""
    me = "root" if root else "self"
    scenarios = [
        Scenario("new", me, None, ()),
        Scenario("replace", me, "rename", ()),
        Scenario("new-named", me, None, (NO_UNNAMED,)),
        Scenario("new-named-link", me, None, (NO_UNNAMED, NO_RENAMEAT2)),
        Scenario("replace-named", me, "rename", (NO_UNNAMED,)),
        Scenario("replace-no-exchange", me, "rename", (NO_RENAMEAT2,)),
        Scenario("replace-no-exchange-einval", me, "rename", (RENAMEAT2_EINVAL,)),
    ]
    if not root:
        scenarios.insert(2, Scenario("in-place", "self", "in_place", ()))
    elif nobody:
        scenarios.insert(2, Scenario("in-place", "nobody", "in_place", ()))
        scenarios += [Scenario("new-nobody", "nobody", None, ()),
                      Scenario("replace-nobody", "nobody", "rename", ())]
    return scenarios


def runner_ids(sc):
    return (NOBODY, NOBODY) if sc.user == "nobody" else (os.getuid(), os.getgid())


def prepare(sc, folder):
    """A fresh folder for one run of `sc`: the input, and the old output
    where there is one (0640, with an extended attribute where the file
    system keeps them), owned as the scenario says."""
    uid, gid = runner_ids(sc)
    os.mkdir(folder)
    with open(os.path.join(folder, "in.bmp"), "wb") as f:
        f.write(INPUT)
    os.chmod(os.path.join(folder, "in.bmp"), 0o644)
    if sc.old:
        old = os.path.join(folder, OUTPUT)
        with open(old, "wb") as f:
            f.write(OLD)
        os.chmod(old, 0o640)
        if XATTRS_WORK:
            os.setxattr(old, *XATTR)
        if os.getuid() == 0:
            os.chown(old, uid, gid)
    in_place = sc.old == "in_place"
    if os.getuid() == 0 and not in_place:
        os.chown(folder, uid, gid)
    os.chmod(folder, 0o555 if in_place and sc.user == "self" else 0o755)


def remove_folder(folder):
    os.chmod(folder, 0o755)
    shutil.rmtree(folder)


def file_state(path):
    info = os.lstat(path)
    data = None
    if stat.S_ISREG(info.st_mode):
        with open(path, "rb") as f:
            data = f.read()
    try:
        names = os.listxattr(path, follow_symlinks=False)
        xattrs = tuple(sorted((n, os.getxattr(path, n, follow_symlinks=False)) for n in names))
    except OSError:
        xattrs = ()
    return FileState(data, stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid, xattrs,
                     info.st_ino)


def observe(folder):
    """Every name in the folder with what it holds."""
    return {name: file_state(os.path.join(folder, name)) for name in os.listdir(folder)}


# --------------------------------------------------------------- the runs

def seccomp_filter(refusals):
    """A seccomp program that refuses the calls given, with their errors, in
    the process that installs it and its children; None where this harness
    does not know the machine's call numbers. strace applies only one of two
    injections into the same call, so the refusals a scenario sets up are
    made this way, leaving strace's injection free for the faults. The
    kernel reports a call to the tracer before seccomp refuses it, so the
    refused call is counted by strace like any other."""
    numbers = {"x86_64": (0xC000003E, {"openat": 257, "renameat2": 316}),
               "aarch64": (0xC00000B7, {"openat": 56, "renameat2": 276})}
    if platform.machine() not in numbers:
        return None
    arch, calls = numbers[platform.machine()]
    ld_abs, jeq, jset, ret = 0x20, 0x15, 0x45, 0x06
    allow, refuse = 0x7FFF0000, 0x00050000
    flags_low_word = 32 if sys.byteorder == "little" else 36  # args[2] of seccomp_data

    def op(code, k, jt=0, jf=0):
        return struct.pack("=HBBI", code, jt, jf, k)
    program = [op(ld_abs, 4), op(jeq, arch, 1, 0), op(ret, allow), op(ld_abs, 0)]
    for refusal in refusals:
        answer = refuse | getattr(errno, refusal.error)
        if refusal.flag:
            flag = getattr(os, refusal.flag) & ~os.O_DIRECTORY
            program += [op(jeq, calls[refusal.call], 0, 4), op(ld_abs, flags_low_word),
                        op(jset, flag, 0, 1), op(ret, answer), op(ret, allow)]
        else:
            program += [op(jeq, calls[refusal.call], 0, 1), op(ret, answer)]
    program.append(op(ret, allow))
    return b"".join(program)


def install_filter(program):
    """Installs the seccomp program in this process, a child about to start
    strace; one that may not ends with status 126 (see filter_works)."""
    libc = ctypes.CDLL(None, use_errno=True)

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]
    code = ctypes.create_string_buffer(program, len(program))
    fprog = SockFprog(len(program) // 8, ctypes.cast(code, ctypes.c_char_p))
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if (libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0 or
            libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(fprog), 0, 0) != 0):
        os._exit(126)


def filter_works(program):
    """Whether a process may install the seccomp program (not in every
    container)."""
    return subprocess.run(["/bin/true"], preexec_fn=child_setup(program, None),
                          check=False).returncode == 0


def child_setup(program, fsize):
    """What the child does before it starts strace or the program: the
    file-size limit, the scenario's refusals."""
    if program is None and fsize is None:
        return None

    def setup():
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        if program is not None:
            install_filter(program)
    return setup


def run_program(sc, folder, fault, trace=None):
    """Runs the program in `folder` as the scenario says: under strace with
    the fault's injections (traced to `trace` if given), plainly under a
    file-size limit, or plainly without a fault (None). (status, stdout,
    stderr); status None when it hung, negative when a signal ended it."""
    command = []
    if fault is not None and fault.fsize is None:
        command = [STRACE, "-f", "-qq", "-o", trace or os.devnull, *fault.options]
    if sc.user == "nobody":
        command += [tool("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    command += [PROGRAM, "-i", "in.bmp", "-o", "out"]
    process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C"},
                               preexec_fn=child_setup(FILTERS.get(sc.name),
                                                       fault.fsize if fault else None),
                               start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None, b"", b""
    return process.returncode, stdout, stderr


def calls_after_main(trace_text):
    """The calls of a trace from main's first on, as (name, k, line): the
    k-th call of that name since the process started, as strace counts for
    its injections. None when main's first call is not in it."""
    counts = collections.Counter()
    calls = []
    for line in trace_text.splitlines():
        match = CALL_LINE.match(line)
        if not match:
            continue
        name = match.group(1)
        counts[name] += 1
        if calls or MAIN_STARTS in line:
            calls.append((name, counts[name], line))
    return calls or None


def tried_calls(calls):
    """The calls faults are injected at: all, except that of a run of more
    than LONG_REPEAT calls of one name in a row (setting the signal
    handlers one by one) only the first and last two."""
    tried = []
    at = 0
    while at < len(calls):
        end = at
        while end < len(calls) and calls[end][0] == calls[at][0]:
            end += 1
        group = calls[at:end]
        tried += group if len(group) <= LONG_REPEAT else group[:2] + group[-2:]
        at = end
    return [(name, k) for name, k, _ in tried]


def single_faults(calls):
    """Each error the call can meet, then SIGKILL and SIGTERM, at each call
    tried, one a run."""
    faults = []
    for name, k in tried_calls(calls):
        for error in ERRORS_OF.get(name, GENERAL):
            option = f"inject={name}:error={error}:when={k}"
            faults.append(Fault(f"{name}#{k} {error}", ["-e", option], (error,), None,
                                ((name, k),), None))
        for sig in ("KILL", "TERM"):
            option = f"inject={name}:signal={sig}:when={k}"
            faults.append(Fault(f"{name}#{k} SIG{sig}", ["-e", option], (), sig, ((name, k),),
                                None))
    return faults


def limit_faults(size):
    """Runs under a file-size limit below the output's size: real short
    writes, then EFBIG."""
    limits = sorted({0, 1, bmp_file.HEADER_SIZE - 1, bmp_file.HEADER_SIZE, size // 2, size - 1})
    return [Fault(f"file-size limit {n} bytes", [], (), None, (), n) for n in limits]


def first_faults(calls):
    """The first failures of the two-fault runs: EIO at each call from the
    first write of the output on, where the run recovers or gives up."""
    writes = [at for at, (name, _, _) in enumerate(calls) if name == "write"]
    if not writes:
        return []
    return [Fault(f"{name}#{k} EIO", ["-e", f"inject={name}:error=EIO:when={k}"], ("EIO",),
                  None, ((name, k),), None)
            for name, k, _ in calls[writes[0]:] if "EIO" in ERRORS_OF.get(name, GENERAL)]


def second_faults(first, calls):
    """EIO at each call the run made after its first failure (from its
    trace), added to it. Two failures of one call are one injection, at its
    k-th and k2-th occurrences."""
    (name, k), = first.at
    at = next((i for i, (n, kk, _) in enumerate(calls) if n == name and kk == k), None)
    if at is None:
        return []
    faults = []
    for name2, k2, _ in calls[at + 1:]:
        if "EIO" not in ERRORS_OF.get(name2, GENERAL):
            continue
        if name2 == name:
            options = ["-e", f"inject={name}:error=EIO:when={k}..{k2}+{k2 - k}"]
        else:
            options = first.options + ["-e", f"inject={name2}:error=EIO:when={k2}"]
        faults.append(Fault(f"{first.label} + {name2}#{k2} EIO", options, ("EIO",), None,
                            ((name, k), (name2, k2)), None))
    return faults


def even_sample(items, count):
    if len(items) <= count:
        return items
    return [items[i * len(items) // count] for i in range(count)]


# ------------------------------------------------------------ the verdicts

def rules(f):
    return (f.mode, f.uid, f.gid, f.xattrs)


def part_new_part_old(f, old, new):
    """Whether every byte of the file is the new picture's or the old file's
    at that place, its length between theirs: a rewrite cut short."""
    if f is None or f.data is None:
        return False
    shortest, longest = sorted((len(old.data), len(new.data)))
    if not shortest <= len(f.data) <= longest:
        return False
    return all((i < len(new.data) and byte == new.data[i]) or
               (i < len(old.data) and byte == old.data[i]) for i, byte in enumerate(f.data))


def describe_bytes(data, old, new):
    """What bytes are, next to the old file's and the new picture's, in
    words that do not change from run to run."""
    if data is None:
        return "no file"
    if data == new:
        return "the new picture"
    if old is not None and data == old:
        return "the old file"
    if not data:
        return "an empty file"
    if old is not None and data.startswith(new) and data[len(new):] == old[len(new):]:
        return "the new picture followed by the old file's tail"
    if new.startswith(data):
        return "part of the new picture"
    return "other bytes"


def describe(f, old, new):
    """What a file holds, and whether its rules are those expected."""
    if f is not None and f.data is None:
        return "something other than a regular file"
    said = describe_bytes(f.data if f else None, old.data if old else None, new.data)
    if f is not None and f.data == new.data and rules(f) != rules(new):
        said += " with other rules"
    elif f is not None and old is not None and f.data == old.data and rules(f) != rules(old):
        said += " with other rules"
    elif said == "other bytes" and old is not None and part_new_part_old(f, old, new):
        said = "part new picture, part old file"
    return said


def describe_left(names, after, old, new):
    return ", ".join(("vandrel-<hex>.tmp" if TEMP_NAME.match(n) else n) + " holding " +
                     describe(after[n], old, new) for n in names)


def excused_leftover(sc, fault, names, after, old, new):
    """Whether what a SIGKILL left is what the program cannot help leaving:
    one temporary file holding the new picture or the old file, or, where
    no unnamed file can be made, any part of the new picture."""
    if fault.signal != "KILL" or len(names) != 1 or not TEMP_NAME.match(names[0]):
        return False
    data = after[names[0]].data
    if data is None:
        return False
    return (data == new.data or (old is not None and data == old.data) or
            (NO_UNNAMED in sc.refusals and new.data.startswith(data)))


View = collections.namedtuple("View", "old new now left holds_old holds_new cut_short")


def view(sc, ref, before, after):
    """The folder after a run next to the one before it and the clean run's
    result: the old output (None where there was none), the new picture,
    what the name holds now, the names left beside it, and whether the name
    holds the old file as it was, the new picture with the clean run's
    rules, or (written in place) a file cut short, part new, part old."""
    old = before.get(ref.output)
    now = after.get(ref.output)
    new = ref.new
    in_place = sc.old == "in_place"
    if old is None:
        holds_old = now is None
    else:
        holds_old = (now is not None and now.data == old.data and rules(now) == rules(old) and
                     (not in_place or now.ino == old.ino))
    holds_new = now is not None and now.data == new.data and rules(now) == rules(new)
    cut_short = (in_place and now is not None and rules(now) == rules(old) and
                 now.ino == old.ino and part_new_part_old(now, old, new))
    left = sorted(set(after) - set(before) - {ref.output})
    return View(old, new, now, left, holds_old, holds_new, cut_short)


def ended_wrongly(result, fault):
    """How the run ended, if not by status 0 or 1 or the signal injected;
    None otherwise."""
    status, _, stderr = result
    strace_said = [line for line in stderr.decode(errors="replace").splitlines()
                   if line.startswith("strace: ")]
    if strace_said:
        return "the harness: " + strace_said[0]
    if status is None:
        return f"still running after {RUN_SECONDS} s"
    if status in (0, 1) or (fault.signal and status == -signal.Signals["SIG" + fault.signal]):
        return None
    if status < 0:
        return f"ended by {signal.Signals(-status).name}"
    return f"ended with status {status}"


def after_success(sc, fault, v, after):
    """Status 0: the complete new picture, with the clean run's rules,
    written as a clean run writes it, nothing left."""
    problems = []
    believed = (v.now is not None and v.now.data == v.new.data and
                (called(fault)[:1], fault.errors) in BELIEVED)
    if not v.holds_new and not believed:
        problems.append("the name holds " + describe(v.now, v.old, v.new))
    elif (sc.old == "rename" and v.now.ino == v.old.ino and set(fault.errors) & set(PASSING)):
        problems.append("written in place, where a clean run replaces the file")
    if v.left:
        problems.append("left " + describe_left(v.left, after, v.old, v.new))
    return problems


def after_failure(fault, v, after):
    """Status 1: not after an interruption; the old state, except for a
    file written in place whose writing failed, and for a new picture
    given a second name where the system cannot rename without replacing
    whose first name and then the second both could not be removed (two
    removals failing); nothing left, except where a second fault made the
    removal of what was left fail."""
    problems = []
    if "EINTR" in fault.errors:
        problems.append("an interrupted call (EINTR) failed the run")
    unlinked_twice = called(fault) == ("unlinkat", "unlinkat") and v.holds_new
    if not v.holds_old and not unlinked_twice and not (v.cut_short and set(called(fault)) & DATA_CALLS):
        problems.append("the name holds " + describe(v.now, v.old, v.new))
    if v.left and called(fault)[1:] != ("unlinkat",):
        problems.append("left " + describe_left(v.left, after, v.old, v.new))
    return problems


def after_signal(sc, fault, v, after):
    """Ended by the signal injected: the old state or the new one, or a
    file written in place cut short; what a SIGKILL cannot help leaving."""
    problems = []
    if not (v.holds_old or v.holds_new or v.cut_short):
        problems.append("the name holds " + describe(v.now, v.old, v.new))
    if v.left and not excused_leftover(sc, fault, v.left, after, v.old, v.new):
        problems.append("left " + describe_left(v.left, after, v.old, v.new))
    return problems


def judge(sc, ref, before, after, result, fault):
    """What is wrong with the folder and the output after a run, as short
    phrases, the first saying how the run ended; none when the run kept
    the promise."""
    wrong = ended_wrongly(result, fault)
    if wrong:
        return [wrong]
    status, stdout, _ = result
    v = view(sc, ref, before, after)
    problems = []
    if (status == 0 and stdout) or (status != 0 and stdout and stdout not in MESSAGES):
        problems.append(f"printed {stdout[:40]!r}")
    problems += [f"changed {name}" for name, f in before.items()
                 if name != ref.output and (name not in after or after[name].data != f.data)]
    if status == 0:
        problems += after_success(sc, fault, v, after)
    elif status == 1:
        problems += after_failure(fault, v, after)
    else:
        problems += after_signal(sc, fault, v, after)
    if problems:
        how = f"status {status}" if status >= 0 else "ended by " + signal.Signals(-status).name
        problems[0] = ("two faults, " if len(fault.at) == 2 else "") + how + ": " + problems[0]
    return problems


# ---------------------------------------------------------------- workers

def ending(status):
    if status is None:
        return "hung"
    return {0: "status 0", 1: "status 1"}.get(status, "a signal" if status < 0 else "other")


def run_task(task):
    """One run in a folder of its own, judged, or (phase "first") traced
    for the two-fault runs. (index, problems, calls, how it ended)."""
    phase, index, name, fault = task
    sc = SCENARIOS[name]
    folder = os.path.join(BASE, "runs", f"{phase.replace(' ', '-')}-{index}")
    prepare(sc, folder)
    before = observe(folder)
    trace = folder + ".trace" if phase == "first" else None
    result = run_program(sc, folder, fault, trace)
    after = observe(folder)
    remove_folder(folder)
    if trace:
        with open(trace) as f:
            calls = calls_after_main(f.read()) or []
        os.unlink(trace)
        return index, [], calls, ending(result[0])
    return index, judge(sc, REFERENCES[name], before, after, result, fault), None, ending(result[0])


def run_phase(pool, phase, planned, counts, violations):
    """Runs the faults planned, as (scenario name, fault), in the workers,
    two at once; counts how the runs ended and adds the violations. The
    traced calls of each run, in the order planned. A worker that dies (a
    kill from outside) raises BrokenProcessPool instead of waiting for it
    for ever."""
    tasks = [(phase, index, name, fault) for index, (name, fault) in enumerate(planned)]
    results = list(pool.map(run_task, tasks, chunksize=4))
    for index, problems, _, how in results:
        counts[phase, how] += 1
        if problems:
            violations.append((*planned[index], problems))
    return [calls for _, _, calls, _ in results]


# ------------------------------------------------------- part 1: the calls

def strace_problem():
    """Why strace cannot inject faults here; None when it can."""
    if not STRACE:
        return "strace is not installed (Debian: strace)"
    probe = subprocess.run([STRACE, "-f", "-qq", "-o", os.devnull, "-e",
                            "inject=getppid:retval=4242", sys.executable, "-c",
                            "import os, sys; sys.exit(os.getppid() != 4242)"],
                           capture_output=True, check=False)
    if probe.returncode != 0:
        said = probe.stderr.decode(errors="replace").strip().splitlines()
        return "strace cannot trace or inject here: " + (said[0] if said else
                                                         f"status {probe.returncode}")
    return None


def clean_run(sc, probe_bytes):
    """Traces one run of `sc` without a fault: its calls and its result,
    which every faulty run is compared with. (reference, problem, skip)."""
    folder = os.path.join(BASE, "runs", "clean-" + sc.name)
    prepare(sc, folder)
    before = observe(folder)
    trace = folder + ".trace"
    status, stdout, stderr = run_program(sc, folder, Fault("clean", [], (), None, (), None), trace)
    after = observe(folder)
    remove_folder(folder)
    with open(trace) as f:
        text = f.read()
    os.unlink(trace)
    out = OUTPUT
    new = after.get(out)
    old = before.get(out)
    if status != 0 or stdout or set(after) != set(before) | {out} or new.data != probe_bytes:
        return None, (f"the clean run: status {status}, printed {stdout[:40]!r}, left "
                      f"{sorted(set(after) - set(before))}, stderr {stderr[:200]!r}"), None
    if old is not None and (new.ino == old.ino) != (sc.old == "in_place"):
        how = "wrote in place" if new.ino == old.ino else "replaced the file"
        return None, f"the clean run {how}, which this run is not meant to", None
    # A new file as any program makes one (umask 022), or the old one's rules.
    expected = rules(old) if old else (0o644, *runner_ids(sc), new.xattrs)
    if rules(new) != expected:
        return None, f"the clean run's output has the rules {rules(new)}, not {expected}", None
    calls = calls_after_main(text)
    if calls is None:
        return None, f"main's first call ({MAIN_STARTS}...) is not in the clean run's trace", None
    for refusal in sc.refusals:
        if not any(name == refusal.call and f"= -1 {refusal.error}" in line and
                   (refusal.flag or "") in line for name, _, line in calls):
            return None, None, f"{sc.name}: the program never met the refusal of {refusal.call}"
    return Reference(out, new, calls), None, None


def plan_scenarios(root, skips, violations):
    """The scenarios that can run here, each traced once without a fault
    (REFERENCES)."""
    if not root:
        skips.append("runs as nobody: not root (setpriv needs root)")
    elif not tool("setpriv"):
        skips.append("runs as nobody: setpriv is not installed (Debian: util-linux)")
    scenarios = scenario_list(root, tool("setpriv") is not None)
    probe_bytes = probe_output()
    planned = []
    for sc in scenarios:
        FILTERS[sc.name] = seccomp_filter(sc.refusals) if sc.refusals else None
        if sc.refusals and FILTERS[sc.name] is None:
            skips.append(f"{sc.name}: no call numbers for {platform.machine()} to refuse with")
            continue
        if sc.refusals and not filter_works(FILTERS[sc.name]):
            skips.append(f"{sc.name}: a seccomp filter cannot be installed here")
            continue
        SCENARIOS[sc.name] = sc
        ref, wrong, skip = clean_run(sc, probe_bytes)
        if skip:
            skips.append(skip)
        if wrong:
            violations.append((sc.name, Fault("clean run", [], (), None, (), None), [wrong]))
        if ref:
            REFERENCES[sc.name] = ref
            planned.append(sc)
    return planned


def landed(first, calls):
    """Whether strace injected the first fault at the call counted."""
    (name, k), = first.at
    return any(n == name and kk == k and "(INJECTED)" in line for n, kk, line in calls)


def plan_doubles(firsts, traces, violations):
    """The two-fault runs: for each first fault, second ones at the calls
    its run made after it, evenly chosen, at most DOUBLES_PER_SCENARIO a
    scenario."""
    by_scenario = collections.defaultdict(list)
    for (name, first), calls in zip(firsts, traces):
        if not landed(first, calls):
            violations.append((name, first, ["the harness: strace injected elsewhere"]))
        by_scenario[name] += [(name, fault) for fault in second_faults(first, calls)]
    return [planned for runs in by_scenario.values()
            for planned in even_sample(runs, DOUBLES_PER_SCENARIO)]


def the_calls(root, skips):
    """The first part: a list of (scenario, fault, problems) for the
    violations, and the counts of runs by phase and ending; None when it
    cannot run here."""
    problem = strace_problem()
    if problem:
        skips.append("every call fails in turn: " + problem)
        return None
    violations = []
    scenarios = plan_scenarios(root, skips, violations)
    print("  traced: " + ", ".join(f"{sc.name} {len(REFERENCES[sc.name].calls)} calls"
                                   for sc in scenarios))
    singles = [(sc.name, fault) for sc in scenarios
               for fault in single_faults(REFERENCES[sc.name].calls)]
    limits = [(sc.name, fault) for sc in scenarios
              for fault in limit_faults(len(REFERENCES[sc.name].new.data))]
    firsts = [(sc.name, fault) for sc in scenarios
              for fault in first_faults(REFERENCES[sc.name].calls)]
    counts = collections.Counter()
    try:
        with ProcessPoolExecutor(WORKERS, mp_context=multiprocessing.get_context("fork")) as pool:
            run_phase(pool, "one fault", singles, counts, violations)
            run_phase(pool, "file-size limit", limits, counts, violations)
            traces = run_phase(pool, "first", firsts, counts, violations)
            doubles = plan_doubles(firsts, traces, violations)
            run_phase(pool, "two faults", doubles, counts, violations)
    except BrokenProcessPool:
        # A worker killed from outside: what it was running is lost.
        violations.append(("harness", Fault("its worker", [], (), None, (), None),
                           ["the harness: a worker process ended unexpectedly"]))
    return violations, counts


def probe_output():
    """Makes the output once, plainly, as a new file: its name (OUTPUT), and
    its bytes, returned."""
    global OUTPUT
    folder = os.path.join(BASE, "runs", "probe")
    os.mkdir(folder)
    with open(os.path.join(folder, "in.bmp"), "wb") as f:
        f.write(INPUT)
    subprocess.run([PROGRAM, "-i", "in.bmp", "-o", "out"], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL)
    names = [n for n in os.listdir(folder) if n != "in.bmp"]
    OUTPUT = names[0]
    with open(os.path.join(folder, names[0]), "rb") as f:
        data = f.read()
    shutil.rmtree(folder)
    return data


# --------------------------------------------------- part 2: power loss

def tool(name):
    """The full name of a system tool, found where root's are; None if none."""
    return shutil.which(name, path="/usr/sbin:/sbin:/usr/bin:/bin")


def quiet(command):
    """Runs a set-up command; its error output when it fails, else None."""
    done = subprocess.run(command, capture_output=True, check=False)
    if done.returncode == 0:
        return None
    said = done.stderr.decode(errors="replace").strip().splitlines()
    return said[-1] if said else f"{command[0]}: status {done.returncode}"


def umount(mount_point):
    """Unmounts, lazily where the file system is still busy."""
    if quiet([tool("umount"), mount_point]):
        quiet([tool("umount"), "-l", mount_point])


# The file systems: the size of their image (sparse; XFS needs 300 MiB at
# least), mkfs's options, and the package with mkfs.
FILE_SYSTEMS = (("ext4", 64 << 20, ["-q", "-F"], "e2fsprogs"),
                ("xfs", 320 << 20, ["-q", "-f"], "xfsprogs"))
POWER_SCENARIOS = (Scenario("new", "root", None, ()),
                   Scenario("replace", "root", "rename", ()),
                   Scenario("in-place", "nobody", "in_place", ()))


def before_power_cut(mount_point, sc):
    """One run on a mounted file system up to the power cut: its folder set
    up and made durable, the program run, the folder flushed (which commits
    the journal, or the log, with the new names but not the file's data),
    then the file system shut down without flushing its log. (problem,
    reason it cannot be done here)."""
    folder = os.path.join(mount_point, sc.name)
    prepare(sc, folder)
    os.sync()
    status, stdout, _ = run_program(sc, folder, None)
    if status != 0:
        return f"the run itself: status {status}, printed {stdout[:40]!r}", None
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(descriptor)
    os.close(descriptor)
    said = quiet([tool("xfs_io"), "-x", "-c", "shutdown", mount_point])
    return None, ("xfs_io shutdown: " + said) if said else None


def after_power_cut(folder, sc, new_bytes):
    """What is wrong with the folder once mounted again: the name must hold
    the old file, the complete new picture, or nothing where there was no
    file; nothing else may be left."""
    after = observe(folder)
    out = OUTPUT
    now = after.get(out)
    data = now.data if now else None
    fine = data == new_bytes or (sc.old and data == OLD) or (not sc.old and now is None)
    problems = [] if fine else ["the name holds " + describe_bytes(data, OLD if sc.old else None,
                                                                   new_bytes)]
    left = sorted(set(after) - {out, "in.bmp"})
    if left:
        problems.append("left " + ", ".join(left))
    return problems


def power_loss(root, new_bytes, skips):
    """The second part: a list of (label, problems) for the violations and
    the number of power cuts made; None when none could be made here."""
    if not root:
        skips.append("power loss: not root (loop devices and mounts need root)")
        return None
    for name, package in (("xfs_io", "xfsprogs"), ("mount", "mount"), ("umount", "mount"),
                          ("setpriv", "util-linux")):
        if not tool(name):
            skips.append(f"power loss: {name} is not installed (Debian: {package})")
            return None
    violations = []
    cuts = 0
    for fs, size, options, package in FILE_SYSTEMS:
        mkfs = tool("mkfs." + fs)
        if not mkfs:
            skips.append(f"power loss on {fs}: mkfs.{fs} is not installed (Debian: {package})")
            continue
        image = os.path.join(BASE, fs + ".img")
        mount_point = os.path.join(BASE, "mnt-" + fs)
        with open(image, "wb") as f:
            f.truncate(size)
        os.mkdir(mount_point)
        said = quiet([mkfs, *options, image])
        if said:
            skips.append(f"power loss on {fs}: mkfs.{fs}: {said}")
        for sc in POWER_SCENARIOS if not said else ():
            said = quiet([tool("mount"), "-o", "loop", image, mount_point])
            if said:
                skips.append(f"power loss on {fs}: mount -o loop: {said}")
                break
            try:
                os.chmod(mount_point, 0o755)
                problem, reason = before_power_cut(mount_point, sc)
            finally:
                umount(mount_point)
            if reason:
                skips.append(f"power loss on {fs}: {reason}")
                break
            problems = [problem] if problem else []
            said = quiet([tool("mount"), "-o", "loop", image, mount_point])
            if said:
                problems.append("mounting again: " + said)
            elif not problem:
                try:
                    problems = after_power_cut(os.path.join(mount_point, sc.name), sc, new_bytes)
                finally:
                    umount(mount_point)
            else:
                umount(mount_point)
            cuts += 1
            if problems:
                violations.append((f"{fs}, {sc.name}", problems))
        os.rmdir(mount_point)
        os.unlink(image)
    return (violations, cuts) if cuts else None


# ------------------------------------------------------------- the summary

def show_counts(counts):
    """How many runs each phase made, and how they ended."""
    for phase in ("one fault", "two faults", "file-size limit"):
        endings = {how: n for (p, how), n in sorted(counts.items()) if p == phase}
        if endings:
            print(f"  {sum(endings.values())} runs with {phase}: " +
                  ", ".join(f"{n} ended by {how}" for how, n in endings.items()))


def called(fault):
    """The names of the calls a fault was injected at."""
    return tuple(name for name, _ in fault.at)


def fault_calls(fault):
    """The calls a fault was injected at, for the summary."""
    if fault.fsize is not None:
        return "file-size limit"
    return "+".join(called(fault)) or fault.label


def show_violations(violations):
    """The violations grouped by what was wrong, with the calls involved
    and one example each."""
    kinds = {}
    for scenario, fault, problems in violations:
        kind = kinds.setdefault("; ".join(problems), {"runs": 0, "calls": [], "e.g.": None})
        kind["runs"] += 1
        kind["e.g."] = kind["e.g."] or f"{scenario}: {fault.label}"
        if fault_calls(fault) not in kind["calls"]:
            kind["calls"].append(fault_calls(fault))
    print(f"  {len(violations)} violations of {len(kinds)} kinds:")
    for shown, (problems, kind) in enumerate(kinds.items()):
        if shown == SUMMARY_KINDS:
            print(f"  ... and {len(kinds) - shown} more kinds")
            break
        runs = f"{kind['runs']} run" + ("" if kind["runs"] == 1 else "s")
        print(f"  - {problems} ({runs}; {', '.join(kind['calls'])})")
        print(f"      e.g. {kind['e.g.']}")


def parse_arguments():
    parser = argparse.ArgumentParser(description="Checks what vandrel promises about its output "
                                     "file while its calls fail and the power is cut.")
    parser.add_argument("vandrel", help="the program to try")
    parser.add_argument("--skipped", help="where to write why parts were skipped, one a line")
    parser.add_argument("--details", help="where to write every violation, one a line")
    return parser.parse_args()


def set_up(program):
    """The harness's own folder (which nobody may enter, for the runs as
    nobody), the program copied into it, the pictures."""
    global BASE, PROGRAM, STRACE, INPUT, OLD, XATTRS_WORK
    BASE = tempfile.mkdtemp(prefix="vandrel-faults-")
    os.chmod(BASE, 0o755)
    os.mkdir(os.path.join(BASE, "runs"))
    PROGRAM = os.path.join(BASE, "vandrel")
    shutil.copy(program, PROGRAM)
    os.chmod(PROGRAM, 0o755)
    STRACE = shutil.which("strace") or ""
    INPUT = bmp_file.bmp24(7, 5, bmp_file.pattern(0))
    # Longer than the new picture, so that a tail of it shows.
    OLD = bmp_file.bmp24(21, 13, bmp_file.pattern(1))
    try:
        os.setxattr(PROGRAM, *XATTR)
        os.removexattr(PROGRAM, XATTR[0])
        XATTRS_WORK = True
    except OSError:
        XATTRS_WORK = False


def write_reports(arguments, skips, call_violations, power_violations):
    """The files asked for: why parts were skipped, every violation."""
    if arguments.skipped:
        with open(arguments.skipped, "w") as f:
            f.writelines(reason + "\n" for reason in skips)
    if arguments.details:
        with open(arguments.details, "w") as f:
            f.writelines(f"{scenario}: {fault.label}: {'; '.join(problems)}\n"
                         for scenario, fault, problems in call_violations)
            f.writelines(f"power loss on {label}: {'; '.join(problems)}\n"
                         for label, problems in power_violations)


def both_parts(root, skips):
    """Runs the parts, showing what they found and why any part was
    skipped. (violations of part 1, violations of part 2, whether any part
    ran)."""
    new_bytes = probe_output()
    print("faults: every call fails in turn")
    if not XATTRS_WORK:
        print("  no user.* extended attributes here: the old output has none")
    calls = the_calls(root, skips)
    if calls:
        show_counts(calls[1])
        show_violations(calls[0])
    shown = len(skips)
    for reason in skips:
        print("  skipped: " + reason)
    print("faults: power loss")
    power = power_loss(root, new_bytes, skips)
    if power:
        print(f"  {power[1]} power cuts, {len(power[0])} violations")
        for label, problems in power[0]:
            print(f"  - {label}: {'; '.join(problems)}")
    for reason in skips[shown:]:
        print("  skipped: " + reason)
    return calls[0] if calls else [], power[0] if power else [], bool(calls or power)


def main():
    arguments = parse_arguments()
    # A terminating signal (a time limit) still removes the harness's folder.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    os.umask(0o022)
    started = time.monotonic()
    set_up(arguments.vandrel)
    skips = []
    try:
        call_violations, power_violations, ran = both_parts(os.geteuid() == 0, skips)
    finally:
        shutil.rmtree(BASE, ignore_errors=True)
    write_reports(arguments, skips, call_violations, power_violations)
    found = len(call_violations) + len(power_violations)
    print(f"faults: {found} violations, {time.monotonic() - started:.0f} s" +
          (f"; every one in {arguments.details}" if found and arguments.details else ""))
    if found:
        return 1
    return 0 if ran else SKIPPED


if __name__ == "__main__":
    sys.exit(main())
