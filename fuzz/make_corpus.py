#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus, one folder per target, under fuzz/corpus.

  make_corpus.py            rewrites fuzz/corpus
  make_corpus.py --out DIR  writes the corpus into DIR instead
  make_corpus.py --check    fails when fuzz/corpus is not exactly what it writes

fuzz_run_core seeds are golden captures behind a control header (see
fuzz_run_core.cpp); only the pairs that add coverage are kept (chosen with
libFuzzer's -merge=1 over every capture in every mode). fuzz_command_line
seeds are argument vectors, fuzz_paths seeds raw captures (some behind a
VARNOK_SIMD name on their first line), fuzz_seen seeds records for the
seen set with the allocation that fails (see fuzz_seen.cpp), fuzz_threads
seeds golden captures behind its control header (see fuzz_threads.cpp)."""
import argparse
import filecmp
import os
import shutil
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "..", "tests", "golden")


def head(flags, filter_bytes=b"\0\0\0\0", out_limit=0, dribble=0, fail_at=0, count=0, seed=0):
    return bytes([flags]) + filter_bytes + bytes([out_limit, dribble, fail_at, count, seed])


HEADS = {
    "plain": head(0),
    "filter": head(1, b"\0\1\2\0"),                    # -m 258
    "filter-other": head(1, b"\0\2\xbc\0"),             # -m 700
    "filter-negative": head(2, b"\xff\xff\xff\xfb"),    # -m -5
    "dribble": head(16),                                # one byte a read
    "noseek": head(5, b"\0\1\2\0"),
    "fullout": head(8, out_limit=3),                    # output fails after 291 bytes
    "readfail": head(32, fail_at=1),                    # read fails after 50 bytes
    "escape": head(128),                                # control bytes of text fields escaped
    "many": head(64, count=64 | 10, seed=7),                 # 210 generated MANs first
    "many-filter": head(65 | 128, b"\0\x9e\x37\0", count=64 | 15, seed=0),  # 250 MANs, -m 40503, one of them
    "many-chunks": head(64, count=255, seed=1),         # 4100 MANs
}

# (golden capture, header) pairs that add coverage.
RUN_CORE_SEEDS = [
    ("body_messages", "plain"),
    ("body_messages", "escape"),
    ("body_leftover_tag", "filter-other"),
    ("cap_bad_crc", "plain"),
    ("cap_filter_repeat", "filter-other"),
    ("cap_repeats", "many"),
    ("hello", "dribble"),
    ("hello", "filter"),
    ("hello", "filter-negative"),
    ("hello", "fullout"),
    ("hello", "noseek"),
    ("hello", "readfail"),
    ("hello", "many-filter"),
    ("hello", "many-chunks"),
]

# Argument vectors, zero-byte separated.
COMMAND_LINES = {
    "none": [],
    "help": ["-h"],
    "help-upper": ["-H", "a.txt"],
    "path-help": ["a.txt", "-h"],
    "m-then-help": ["-m", "5", "-h"],
    "m-alone": ["-m"],
    "m-no-path": ["a.txt", "-m", "5"],
    "m-zero": ["-M", "0", "a.txt"],
    "m-letters": ["-m", " +12x", "a.txt"],
    "m-negative": ["-m", "-5", "a.txt"],
    "m-overflow": ["-m", "4294967297", "a.txt"],
    "path-replaced": ["a.txt", "-m", "258", "b.txt", "-m", "7", "c.txt"],
    "long": ["--json", "--stats", "--follow", "a.txt"],
    "long-info": ["a.txt", "--version", "--help", "-h"],
    "long-unknown": ["--colour", "-m", "5", "a.txt", "--x"],
    "long-unknown-help": ["--colour", "-h"],
    "double-dash": ["--json", "--", "--stats", "-m", "5", "--help"],
    "select": ["--man=5,16777215", "--party", "7", "--type=text,HP Data,200", "--body", "email", "a.txt",
               "--since=2000-02-29", "--until", "2001-11-23T17:42:59", "--no-repeats", "--count=3", "--man", "0"],
    "select-bad": ["--type=unknown,5", "--since", "2001-02-29", "--man=1,,2", "a.txt"],
    "select-missing": ["a.txt", "--html", "--until"],
}



def long_line_packets():
    """Two packets whose header blocks are pieces of one long line, so both
    come from line 1 (lines are read in pieces of 99 characters)."""
    def piece(text):
        return text + "x" * (99 - len(text))
    header = lambda man: f"{man:06x}0100020000010000020000000000{man & 255:02x}"
    body = "48656c6c6f2c20726164696f20776f726c64"
    line = piece(header(1)) + piece(body) + piece("") + piece(header(2)) + body
    return (line + "\n\n").encode()


PATHS_SEEDS = ["body_messages", "cap_filter_repeat", "hello"]
# A level's name on the first line, then common lines.
PATHS_NAMED = ["scalar", "sse2", "ssse3", "avx2", "AVX2"]
# Dump windows (offset and length in steps of 40, signed) and a tag search,
# from the first four bytes.
PATHS_WINDOWS = {"window": bytes([1, 3, 3, 200]), "window-negative": bytes([0xFF, 2, 0, 0]),
                 "window-long": bytes([0, 0x7F, 0x45, 1])}

NO_FAILURE = 0xFFFF


def seen_input(seed, allowed, records):
    """records: (kind, MAN, packet ID); kind 0x80 | n adds (n + 1) * 64 MANs,
    0xC0 | n also runs a capture of them."""
    out = struct.pack("<QH", seed, allowed)
    for kind, man, pid in records:
        out += bytes([kind]) + man.to_bytes(3, "big") + bytes([pid])
    return out


def mans(n):
    """The kind that adds n * 64 MANs."""
    return 0x80 | (n - 1)


# A new MAN's first record allocates its chunk and the chunk list; the
# index grows at the 193rd MAN, then at each doubling, and a second chunk
# comes at the 4097th.
SEEN_SEEDS = {
    "pairs": seen_input(1, NO_FAILURE, [(0, 5, 1), (0, 5, 1), (0, 5, 2), (0, 0xFFFFFF, 255), (0, 0, 0), (0, 5, 1)]),
    "grow": seen_input(2, NO_FAILURE, [(mans(64), 0x100, 7), (mans(2), 0x100, 8), (0, 0x100, 7)]),
    "fail-first-chunk": seen_input(3, 0, [(0, 9, 9), (0, 9, 9)]),
    "fail-index": seen_input(4, 2, [(mans(4), 0xABC000, 3), (0, 0xABC0C0, 3)]),
    "fail-second-chunk": seen_input(5, 7, [(mans(65), 0, 1), (0, 4096, 1)]),
    "run": seen_input(6, NO_FAILURE, [(0x40 | mans(4), 0x700, 4)]),
}
# The run with each of its first allocations failing in turn.
for allowed in range(0, 8):
    SEEN_SEEDS[f"run-fail-{allowed}"] = seen_input(7, allowed, [(0x40 | mans(4), 0x700, 4)])
SEEN_SEEDS["run-fail-grow"] = seen_input(8, 9, [(0x40 | mans(4), 0x700, 4)])


def threads_head(flags, part, threads=1, held=0, fail_at=0, limit=0, count=0, select=0):
    return bytes([flags, part - 1, threads, held, fail_at, limit, count, select])


# (golden capture, header) pairs: formats, tiny parts, parts that write
# themselves, a read error, a failed write, --count, the page, the
# selection options, the summary over many days.
THREADS_SEEDS = {
    "body_messages-text": ("body_messages", threads_head(4, 1)),
    "body_leftover_tag-json": ("body_leftover_tag", threads_head(1 | 16, 7, threads=2)),
    "cap_filter_repeat-page": ("cap_filter_repeat", threads_head(2 | 4, 3, held=1)),
    "cap_repeats-count": ("cap_repeats", threads_head(32, 5, count=2)),
    "cap_text_mode-held": ("cap_text_mode", threads_head(8, 40, threads=3, held=5)),
    "cap_bad_crc-readfail": ("cap_bad_crc", threads_head(64 | 4, 9, fail_at=3)),
    "rep_headers-fullout": ("rep_headers", threads_head(128, 2, limit=4)),
    "hello-body": ("hello", threads_head(0, 1, select=1)),
    "cap_repeats-select": ("cap_repeats", threads_head(1 | 4, 4, select=8 | 16 | 32)),
    "stats_days-page": ("stats_days", threads_head(2 | 4, 60, threads=3)),
    "stats_days-since": ("stats_days", threads_head(4, 30, select=64)),
}


def golden(name):
    with open(os.path.join(GOLDEN, name + ".txt"), "rb") as f:
        return f.read()


def write(out):
    for target in ("fuzz_run_core", "fuzz_command_line", "fuzz_paths", "fuzz_seen", "fuzz_threads"):
        os.makedirs(os.path.join(out, target), exist_ok=True)
    for cap, kind in RUN_CORE_SEEDS:
        with open(os.path.join(out, "fuzz_run_core", f"{cap}-{kind}"), "wb") as f:
            f.write(HEADS[kind] + golden(cap))
    with open(os.path.join(out, "fuzz_run_core", "long-line-packets"), "wb") as f:
        f.write(HEADS["plain"] + long_line_packets())
    for name, args in COMMAND_LINES.items():
        with open(os.path.join(out, "fuzz_command_line", name), "wb") as f:
            f.write(b"\0".join(a.encode() for a in args))
    for cap in PATHS_SEEDS:
        with open(os.path.join(out, "fuzz_paths", cap), "wb") as f:
            f.write(golden(cap))
    for name in PATHS_NAMED:
        with open(os.path.join(out, "fuzz_paths", "named-" + name), "wb") as f:
            f.write(name.encode() + b"\n" + golden("hello"))
    for name, start in PATHS_WINDOWS.items():
        with open(os.path.join(out, "fuzz_paths", name), "wb") as f:
            f.write(start + golden("hello"))
    for name, (cap, start) in THREADS_SEEDS.items():
        with open(os.path.join(out, "fuzz_threads", name), "wb") as f:
            f.write(start + golden(cap))
    with open(os.path.join(out, "fuzz_seen", "short"), "wb") as f:
        f.write(b"\1\2\3")
    for name, data in SEEN_SEEDS.items():
        with open(os.path.join(out, "fuzz_seen", name), "wb") as f:
            f.write(data)


def same_tree(a, b):
    cmp = filecmp.dircmp(a, b)
    if cmp.left_only or cmp.right_only or cmp.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, cmp.common_files, shallow=False)
    return not mismatch and not errors and all(same_tree(os.path.join(a, d), os.path.join(b, d)) for d in cmp.common_dirs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(HERE, "corpus"))
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.check:
        with tempfile.TemporaryDirectory() as tmp:
            write(tmp)
            if not same_tree(tmp, os.path.join(HERE, "corpus")):
                print("fuzz/corpus differs from what fuzz/make_corpus.py writes; run it", file=sys.stderr)
                return 1
        return 0
    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    write(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
