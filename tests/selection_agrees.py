#!/usr/bin/env python3
"""The selection options pick the packets that their description says.

    selection_agrees.py VARNOK [ROUNDS]

A random capture with many MANs, types, bodies, repeats and time stamps is
reported once in full as JSON Lines; then, for random combinations of
--man, --party, --type, --body, --since, --until, --no-repeats, --count and
-m (both forms of the options, lists split over several options), the
packets that the rules below let pass are picked from the full report
here and must be exactly the lines the selected run writes. Every tenth
round also holds the text report against the JSON Lines under the same
options (json_agrees.py).
"""

import datetime
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import json_agrees  # noqa: E402

TYPE_NAMES = {1: "text", 2: "data", 3: "status", 4: "hp data"}
KINDS = ["dump", "email", "icalendar"]
EPOCH = datetime.datetime(1984, 1, 1)


def capture(seed, count):
    """Packets of 60 MANs, types 0 to 6 and a few others, e-mail,
    calendar and plain bodies, some repeats, time stamps over a few days
    (some none, some the same minute)."""
    rnd = random.Random(seed)
    mans = [rnd.randrange(0, 1 << 24) for _ in range(60)] + [0, 0xFFFFFF]
    base = rnd.randrange(1440 * 365 * 10, 1440 * 365 * 20)
    out = []
    for _ in range(count):
        frame = rnd.choice(mans)
        sender = frame if rnd.random() < 0.5 else rnd.choice(mans)
        addressee = frame if sender != frame or rnd.random() < 0.3 else rnd.choice(mans)
        ptype = rnd.choice([0, 1, 1, 2, 3, 4, 4, 5, 6, rnd.randrange(256)])
        stamp = 0 if rnd.random() < 0.1 else base + rnd.randrange(0, 1440 * 4)
        kind = rnd.random()
        if kind < 0.25:
            body = b"CMIME" + bytes(4) + bytes([2]) + b"77" + bytes(17) + bytes([rnd.choice([0x54, 0x5C, 0x33])])
        elif kind < 0.35:
            body = b"CICAL" + bytes(4) + bytes([1]) + b"9" + bytes(12) + b"BEGIN:VCALENDAR"
        else:
            body = bytes(rnd.randrange(0x20, 0x7B) for _ in range(rnd.randrange(1, 80)))
        blocks = 1 + (len(body) + 17) // 18
        body = body.ljust((blocks - 1) * 18, b"\0")
        head = (frame.to_bytes(3, "big") + bytes([1, 1, blocks]) + sender.to_bytes(3, "big")
                + addressee.to_bytes(3, "big") + bytes([rnd.randrange(256), ptype]) + stamp.to_bytes(3, "big")
                + bytes([rnd.randrange(64)]))
        rows = [head] + [body[i:i + 18] for i in range(0, len(body), 18)]
        out += [r.hex().upper() + "\n" for r in rows] + ["\n"]
    return "".join(out).encode("ascii")


def when(obj):
    return None if obj["time"] is None else datetime.datetime.fromisoformat(obj["time"])


def bound(text, last):
    """--since and --until: a date alone is its first or its last second."""
    t = datetime.datetime.fromisoformat(text)
    return t + datetime.timedelta(seconds=86399) if last and len(text) == 10 else t


class choice:
    """One random selection: the arguments and the rule they stand for."""

    def __init__(self, rnd, objs):
        self.args, self.rules = [], []
        seen = lambda key: sorted({o[key] for o in objs})
        if rnd.random() < 0.3:
            self.list_option(rnd, "--man", [str(m) for m in rnd.sample(seen("man"), 3)] + ["1"],
                             lambda o, items: o["man"] in {int(i) for i in items})
        if rnd.random() < 0.3:
            mans = seen("sender") + seen("addressee")
            self.list_option(rnd, "--party", [str(m) for m in rnd.sample(mans, 3)],
                             lambda o, items: o["sender"] in {int(i) for i in items}
                             or o["addressee"] in {int(i) for i in items})
        if rnd.random() < 0.4:
            names = [rnd.choice([n, n.upper(), n.title()]) for n in TYPE_NAMES.values()] + ["Unknown", "unknown"]
            items = rnd.sample(names, 2) + [str(c) for c in rnd.sample(range(0, 8), 2)]

            def is_type(o, items):
                for i in items:
                    if i.isdigit() and int(i) == o["type_code"]:
                        return True
                    if not i.isdigit() and i.lower() == o["type"].lower():
                        return True
                return False
            self.list_option(rnd, "--type", rnd.sample(items, rnd.randrange(1, 4)), is_type)
        if rnd.random() < 0.3:
            self.list_option(rnd, "--body", rnd.sample(KINDS + ["EMAIL", "Dump"], rnd.randrange(1, 3)),
                             lambda o, items: o["body"]["kind"] in {i.lower() for i in items})
        times = sorted(when(o) for o in objs if o["time"] is not None)
        for name, last in (("--since", False), ("--until", True)):
            if rnd.random() < 0.3:
                t = rnd.choice(times) + datetime.timedelta(seconds=rnd.choice([0, 0, -1, 1, 30]))
                text = rnd.choice([t.strftime("%Y-%m-%d"), t.strftime("%Y-%m-%dT%H:%M"),
                                   t.strftime("%Y-%m-%dT%H:%M:%S")])
                self.value_option(rnd, name, text)
                b = bound(text, last)
                if last:
                    self.rules.append(lambda o, b=b: when(o) is not None and when(o) <= b)
                else:
                    self.rules.append(lambda o, b=b: when(o) is not None and when(o) >= b)
        if rnd.random() < 0.2:
            self.args.append("--no-repeats")
            self.rules.append(lambda o: not o["repeat"])
        self.man = None
        if rnd.random() < 0.15:
            # -m 0 would ask for nothing that can run.
            self.man = rnd.choice([m for m in seen("man") if m != 0] + [5])
            self.args += ["-m", str(self.man)]
            self.rules.append(lambda o: o["man"] == self.man)
        self.count = None
        if rnd.random() < 0.25:
            self.count = rnd.randrange(1, 40)
            self.value_option(rnd, "--count", str(self.count))

    def value_option(self, rnd, name, value):
        self.args += [name + "=" + value] if rnd.random() < 0.5 else [name, value]

    def list_option(self, rnd, name, items, rule):
        # One option, or several whose lists add up.
        cut = rnd.randrange(0, len(items))
        for part in ([items] if cut == 0 else [items[:cut], items[cut:]]):
            self.value_option(rnd, name, ",".join(part))
        self.rules.append(lambda o: rule(o, items))

    def picks(self, objs):
        kept = [o for o in objs if all(r(o) for r in self.rules)]
        return kept if self.count is None else kept[:self.count]


def run(varnok, args):
    return subprocess.run([varnok] + args, capture_output=True, check=False)


def main():
    varnok = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rnd = random.Random(16)
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "capture.txt")
        with open(path, "wb") as f:
            f.write(capture(16, 3000))
        full = run(varnok, ["--json", path])
        lines = full.stdout.decode("utf-8").splitlines(keepends=True)
        objs = [json.loads(l) for l in lines]
        assert len(objs) == 3000 and full.returncode == 0
        for r in range(rounds):
            c = choice(rnd, objs)
            # Each object's line tells it from the others.
            picked = {p["line"] for p in c.picks(objs)}
            want = "".join(l for l, o in zip(lines, objs) if o["line"] in picked)
            got = run(varnok, ["--json"] + c.args + [path])
            ok = got.returncode == 0 and got.stdout.decode("utf-8") == want and got.stderr == b""
            if ok and r % 10 == 0:
                try:
                    opts = list(c.args)
                    if c.man is not None:
                        i = opts.index("-m")
                        del opts[i:i + 2]
                    json_agrees.agree(varnok, path, c.man, opts)
                except json_agrees.Disagree as e:
                    print("FAIL %s: text and JSON: %s" % (" ".join(c.args), e))
                    ok = False
            if not ok:
                failures += 1
                print("FAIL %s: %d lines, want %d (status %d, %r)" % (
                    " ".join(c.args), got.stdout.count(b"\n"), want.count("\n"), got.returncode, got.stderr[:200]))
    print("%d passed, %d failed" % (rounds - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
