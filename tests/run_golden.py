#!/usr/bin/env python3
"""Runs the cases of golden/TESTLIST with a given command and compares
standard output, standard error and exit status byte for byte, as
golden_test.cpp does for the native build.

  run_golden.py [--crlf] [--hint-name NAME] [--differs CASE=REASON]... -- COMMAND...

The cases run in the golden folder with standard input from the null device.
A COMMAND of one word is run with argv[0] "varnok"; a longer one (an
emulator and the program) is run as given, and --hint-name tells what the
program then sees as argv[0], which the expected hint shows in place of
"varnok". --crlf expects every line feed written as CR LF.
--dir-unopenable is for systems where opening a directory fails (Windows):
a case whose capture is a folder then expects what any other path that
cannot be opened gives, "Unable to open" and the hint with status 1. A case
named by --differs behaves otherwise on that platform for the reason given:
it is run and shown, but not compared.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")
HINT = b"Use 'varnok -h' for help"


def load_cases():
    cases = []
    with open(os.path.join(GOLDEN, "TESTLIST"), encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words or line.startswith("#") or len(words) < 2:
                continue
            args = ["" if a == "''" else a for a in words[2:]]
            cases.append((words[0], int(words[1]), args))
    return cases


def read(name, missing_ok):
    path = os.path.join(GOLDEN, name)
    if missing_ok and not os.path.exists(path):
        return b""
    with open(path, "rb") as f:
        return f.read()


def unopenable_dir(args):
    """The folder argument of a case, or None."""
    return next((a for a in args if a and os.path.isdir(os.path.join(GOLDEN, a))), None)


def expected(name, ext, opts, folder=None):
    if folder is not None:
        data = b"" if ext == ".out" else b"\nUnable to open " + folder.encode() + b"\n\n" + HINT + b"\n"
    else:
        data = read(name + ext, missing_ok=(ext == ".err"))
    if opts.hint_name is not None:
        data = data.replace(HINT, b"Use '" + opts.hint_name.encode() + b" -h' for help")
    if opts.crlf:
        data = data.replace(b"\n", b"\r\n")
    return data


def show(data, limit=400):
    text = repr(data[:limit])
    return text + (" ..." if len(data) > limit else "")


def first_difference(got, want):
    n = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    lo = max(0, n - 40)
    return (f"first difference at byte {n} (lengths {len(got)} and {len(want)}):\n"
            f"      got  {show(got[lo:n + 40])}\n      want {show(want[lo:n + 40])}")


def run(command, args):
    argv = command + args
    executable = None
    if len(command) == 1:
        executable = command[0]
        argv = ["varnok"] + args
    return subprocess.run(argv, executable=executable, cwd=GOLDEN, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--crlf", action="store_true")
    parser.add_argument("--hint-name")
    parser.add_argument("--dir-unopenable", action="store_true")
    parser.add_argument("--differs", action="append", default=[], metavar="CASE=REASON")
    parser.add_argument("--retries", type=int, default=0, metavar="N",
                        help="run a failing case up to N more times (for an emulator)")
    parser.add_argument("command", nargs="+")
    opts = parser.parse_args()
    command = [os.path.abspath(opts.command[0]) if len(opts.command) == 1 else opts.command[0]]
    command += opts.command[1:]

    differs = dict(d.split("=", 1) for d in opts.differs)
    cases = load_cases()
    unknown = set(differs) - {c[0] for c in cases}
    if unknown:
        sys.exit(f"--differs names no case of TESTLIST: {', '.join(sorted(unknown))}")

    passed = failed = skipped = retried = 0
    for name, status, args in cases:
        r = run(command, args)
        if name in differs:
            skipped += 1
            print(f"differs  {name}: {differs[name]}\n"
                  f"         status {r.returncode}, stdout {show(r.stdout, 120)}, stderr {show(r.stderr, 120)}")
            continue
        folder = unopenable_dir(args) if opts.dir_unopenable else None
        if folder is not None:
            status = 1

        def problems_of(r):
            found = []
            if r.returncode != status:
                found.append(f"exit status {r.returncode}, not {status}")
            for stream, got in (("stdout", r.stdout), ("stderr", r.stderr)):
                want = expected(name, ".out" if stream == "stdout" else ".err", opts, folder)
                if got != want:
                    found.append(f"{stream}: " + first_difference(got, want))
            return found

        problems = problems_of(r)
        for _ in range(opts.retries):
            if not problems:
                break
            # An emulator may fail to start a program now and then; a
            # real difference shows again on every try.
            print(f"again    {name}: " + "; ".join(problems))
            retried += 1
            problems = problems_of(run(command, args))
        if problems:
            failed += 1
            print(f"FAIL     {name} (arguments {args})")
            for p in problems:
                print("         " + p)
        else:
            passed += 1
            print(f"ok       {name}" + (" (a folder: Unable to open)" if folder is not None else ""))
    if retried:
        print(f"golden: {retried} case(s) tried again")
    print(f"golden: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
