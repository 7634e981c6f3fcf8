#!/usr/bin/env python3
"""The CSV output read back, by Python's csv module and by sqlite3's
.import --csv, is the JSON Lines output of the same run, flattened.

    csv_agrees.py VARNOK CAPTURE...     each capture, with and without --station
    csv_agrees.py VARNOK --random N     a random capture of N packets

Flattened: a body key K is the column body_K; null is an empty field, true
and false are the words, numbers are decimal, the flags are their names
between bars, and in a text the control characters other than line feed,
return and tab stand as the JSON's escapes of them (\\u001B). The random capture's calendar texts and e-mail fields
hold line feeds, quotes and every other byte: they must come back whole.
Without sqlite3 the test is skipped (status 77); CI installs it.
"""

import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

import json_agrees
from json_agrees import Disagree, check

SKIP = 77
BODY_KEYS = ["kind", "message_type", "message_type_code", "source", "destination", "to", "from", "subject",
             "text", "hex"]


def unquoted_controls(s):
    """Control characters but line feed, return and tab as the JSON's
    escapes: the CSV writes them so."""
    return "".join("\\u%04X" % ord(c) if (ord(c) < 0x20 and c not in "\n\r\t") or 0x7F <= ord(c) <= 0x9F else c
                   for c in s)


def flat_value(v):
    if isinstance(v, str):
        return unquoted_controls(v)
    if v is None:
        return ""
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, list):
        return "|".join(v)
    return str(v)


def flatten(obj):
    """A JSON object as the CSV's columns, in order."""
    cols = {}
    for k, v in obj.items():
        if k != "body":
            cols[k] = flat_value(v)
    for k in BODY_KEYS:
        cols["body_" + k] = flat_value(obj["body"].get(k))
    # A body key not among the columns would be lost.
    check(set(obj["body"]) <= set(BODY_KEYS), "body keys %s" % sorted(obj["body"]))
    return cols


def run(varnok, args):
    res = subprocess.run([varnok] + args, capture_output=True)
    check(res.returncode == 0, "%s: status %d %r" % (args, res.returncode, res.stderr))
    return res.stdout


def agree(varnok, capture, more, sqlite):
    objs = [json.loads(l) for l in run(varnok, ["--json"] + more + [capture]).splitlines()]
    raw = run(varnok, ["--csv"] + more + [capture])
    text = raw.decode("utf-8")  # strict: the CSV is UTF-8
    want = [flatten(o) for o in objs]
    header = list(want[0]) if want else None
    rows = list(csv.reader(io.StringIO(text, newline=""), strict=True))
    check(len(rows) == len(objs) + 1, "%d records for %d objects" % (len(rows) - 1, len(objs)))
    if header is not None:
        check(rows[0] == header, "header %r, not %r" % (rows[0], header))
    for i, row in enumerate(rows[1:]):
        check(dict(zip(rows[0], row)) == want[i] and len(row) == len(rows[0]),
              "record %d (line %s): %r, not %r" % (i + 1, want[i]["line"], row, want[i]))
    check(raw.endswith(b"\r\n"), "the last record ends with CR LF")
    if sqlite is None or not objs:
        return len(objs)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "packets.csv")
        with open(path, "wb") as f:
            f.write(raw)
        res = subprocess.run([sqlite, ":memory:", ".import --csv %s packets" % path, ".mode json",
                              "SELECT * FROM packets"], capture_output=True)
        check(res.returncode == 0 and not res.stderr, "sqlite3: %r" % res.stderr)
        back = json.loads(res.stdout)
    check(back == want, "sqlite3 reads back %d records that differ" % len(back))
    return len(objs)


def main():
    varnok = sys.argv[1]
    sqlite = shutil.which("sqlite3")
    if sqlite is None:
        print("sqlite3 is missing")
        return SKIP
    tmp = None
    if sys.argv[2] == "--random":
        tmp = tempfile.mkdtemp()
        captures = [os.path.join(tmp, "random.txt")]
        with open(captures[0], "wb") as f:
            f.write(json_agrees.random_capture(int(sys.argv[3]), 23))
    else:
        captures = sys.argv[2:]
    failures = 0
    try:
        for capture in captures:
            for more in ([], ["--station=north \"\\ pole"]):
                try:
                    n = agree(varnok, capture, more, sqlite)
                    print("ok   %s %s: %d records" % (capture, " ".join(more), n))
                except Disagree as e:
                    print("FAIL %s %s: %s" % (capture, " ".join(more), e))
                    failures += 1
        if tmp is not None:
            # What the random capture must have carried through.
            text = run(varnok, ["--csv", captures[0]]).decode("utf-8")
            fields = [f for row in csv.reader(io.StringIO(text, newline="")) for f in row]
            for what, part in (("a line feed", "\n"), ("a quote", '"'), ("an escaped control", "\\u001B")):
                if not any(part in f for f in fields):
                    print("FAIL the random capture has no field with %s" % what)
                    failures += 1
    finally:
        if tmp is not None:
            shutil.rmtree(tmp)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
