#!/usr/bin/env python3
"""The selection options pick the packets that their description says.

    selection_agrees.py VARNOK [ROUNDS]

A random capture with many MANs, types, bodies (e-mails with texts),
repeats, time stamps, bad CRCs and short lines is reported once in full
as JSON Lines; then, for random combinations of --man, --party, --type,
--body, --grep, --bad-crc, --leftover, --since, --until (every form, and
given twice, where the last holds), --no-repeats, --count and -m (both
forms of the options, lists split over several options), the
packets that the rules below let pass are picked from the full report
here and must be exactly the lines the selected run writes. Every third
round also writes a watch file of such selections as rules and holds
each object's marks, --watch-only and the summary's counts against them. Every tenth
round also holds the text report against the JSON Lines under the same
options (json_agrees.py), and another the summary of --json --stats
against a count of its own JSON Lines, and the text summary (its lists and
its chart) against both.
"""

import collections
import datetime
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import json_agrees  # noqa: E402
from json_agrees import check  # noqa: E402

TYPE_NAMES = {1: "text", 2: "data", 3: "status", 4: "hp data"}
KINDS = ["dump", "email", "icalendar"]
BODY_NAMES = {"dump": "dump", "email": "email", "e-mail": "email", "e_mail": "email", "icalendar": "icalendar"}
EPOCH = datetime.datetime(1984, 1, 1)


WORDS = ["Urgent", "meeting", "LUNCH", "radio", "a,b", "Hello, World", "tower 7", "ok"]


def field(rnd):
    return " ".join(rnd.choice(WORDS) for _ in range(rnd.randrange(0, 3))).encode("ascii")


def email(rnd, source):
    """An e-mail body: original, forwarded or encrypted, with its fields."""
    kind = rnd.choice([0x54, 0x5C, 0x33])
    body = bytearray(b"CMIME" + bytes(300))
    p = 9
    if source:
        body[9:12] = bytes([2]) + b"55"
        p = 13
    body[p:p + 3] = bytes([2]) + b"77"
    t = p + 2 + 18
    body[t] = kind
    end = t + 1 + rnd.randrange(0, 20)
    if kind != 0x33:
        a = t + 11
        at = a
        for gap in (2, 8, 16 if kind == 0x54 else 31):
            text = field(rnd)
            body[at] = len(text)
            body[at + 1:at + 1 + len(text)] = text
            at += len(text) + gap
        text = field(rnd)
        body[at] = len(text)
        body[at + 1:at + 1 + len(text)] = text
        end = at + 1 + len(text)
    return bytes(body[:end])


def capture(seed, count):
    """Packets of 60 MANs, types 0 to 6 and a few others, e-mail (with
    texts), calendar and plain bodies, some repeats, time stamps over a
    few days (some none, some the same minute), some lines marked with a
    bad CRC and some cut short (leftover bytes)."""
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
            body = email(rnd, frame == addressee)
        elif kind < 0.35:
            body = b"CICAL" + bytes(4) + bytes([1]) + b"9" + bytes(12) + b"BEGIN:VCALENDAR " + field(rnd)
        else:
            body = bytes(rnd.randrange(0x20, 0x7B) for _ in range(rnd.randrange(1, 80)))
        blocks = 1 + (len(body) + 17) // 18
        body = body.ljust((blocks - 1) * 18, b"\0")
        head = (frame.to_bytes(3, "big") + bytes([1, 1, blocks]) + sender.to_bytes(3, "big")
                + addressee.to_bytes(3, "big") + bytes([rnd.randrange(256), ptype]) + stamp.to_bytes(3, "big")
                + bytes([rnd.randrange(64)]))
        rows = [head] + [body[i:i + 18] for i in range(0, len(body), 18)]
        for i, r in enumerate(rows):
            line = r.hex().upper()
            if i > 0 and rnd.random() < 0.02:
                line = line[:2 * rnd.randrange(1, 17)]
            out.append(line + (" BAD CRC\n" if rnd.random() < 0.01 else "\n"))
        out.append("\n")
    return "".join(out).encode("ascii")


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def searched(o):
    """The texts --grep looks in: an e-mail's fields, else the dumped
    bytes, each as the characters of its bytes."""
    b = o["body"]
    if b["kind"] == "email" and b["message_type"] != "encrypted":
        return [ascii_lower(b[k] or "") for k in ("to", "from", "subject", "text")]
    return [ascii_lower(bytes.fromhex(b["hex"]).decode("latin-1"))]


def when(obj):
    return None if obj["time"] is None else datetime.datetime.fromisoformat(obj["time"])


def bound(text, last):
    """--since and --until: a form without the minutes is the first or
    the last second of its year, month, day or hour."""
    parts = [int(p) for p in text.replace("T", " ").replace("-", " ").replace(":", " ").split()]
    t = datetime.datetime(*(parts + [1, 1][len(parts) - 1:] if len(parts) < 3 else parts))
    if not last or len(parts) >= 5:
        return t
    if len(parts) == 1:
        end = t.replace(year=t.year + 1)
    elif len(parts) == 2:
        end = t.replace(year=t.year + t.month // 12, month=t.month % 12 + 1)
    elif len(parts) == 3:
        end = t + datetime.timedelta(days=1)
    else:
        end = t + datetime.timedelta(hours=1)
    return end - datetime.timedelta(seconds=1)


class choice:
    """One random selection: the arguments and the rule they stand for."""

    def __init__(self, rnd, objs, rule=False):
        """rule: for a watch rule, which has neither -m nor --count."""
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
            names = [rnd.choice([n, n.upper(), n.title()]) for n in TYPE_NAMES.values()] + ["Unknown", "unknown",
                                                                                          "HP-Data", "hp_data"]
            items = rnd.sample(names, 2) + [str(c) for c in rnd.sample(range(0, 8), 2)]

            def is_type(o, items):
                for i in items:
                    if i.isdigit() and int(i) == o["type_code"]:
                        return True
                    if not i.isdigit() and i.lower().replace("-", " ").replace("_", " ") == o["type"].lower():
                        return True
                return False
            self.list_option(rnd, "--type", rnd.sample(items, rnd.randrange(1, 4)), is_type)
        if rnd.random() < 0.3:
            self.list_option(rnd, "--body", rnd.sample(KINDS + ["EMAIL", "Dump", "E-Mail", "iCalendar", "e_mail"],
                                                       rnd.randrange(1, 3)),
                             lambda o, items: o["body"]["kind"] in {BODY_NAMES[i.lower()] for i in items})
        if rnd.random() < 0.25:
            # Any of several texts; a comma is part of one.
            texts = [rnd.choice([w, w.upper(), w.lower()]) if rnd.random() < 0.7 else
                     "".join(rnd.choice("abcdefgh") for _ in range(2)) for w in rnd.sample(WORDS, 2)]
            texts = texts[:rnd.randrange(1, 3)]
            for t in texts:
                self.value_option(rnd, "--grep", t)
            self.rules.append(lambda o, texts=texts: any(ascii_lower(t) in f for t in texts for f in searched(o)))
        for flag, key in (("--bad-crc", "bad_crc"), ("--leftover", "leftover_bytes")):
            if rnd.random() < 0.1:
                self.args.append(flag)
                self.rules.append(lambda o, key=key: bool(o[key]))
        times = sorted(when(o) for o in objs if o["time"] is not None)
        self.bounds = {}
        for name, last in (("--since", False), ("--until", True)):
            if rnd.random() < 0.3:
                # Given twice at times: the last one holds.
                for _ in range(1 if rnd.random() < 0.8 else 2):
                    t = rnd.choice(times) + datetime.timedelta(seconds=rnd.choice([0, 0, -1, 1, 30]))
                    text = rnd.choice(["%Y", "%Y-%m", "%Y-%m-%d", "%Y-%m-%dT%H", "%Y-%m-%d %H", "%Y-%m-%dT%H:%M",
                                       "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S"])
                    self.value_option(rnd, name, t.strftime(text))
                b = bound(t.strftime(text), last)
                self.bounds[name] = (t.strftime(text), b)
                if last:
                    self.rules.append(lambda o, b=b: when(o) is not None and when(o) <= b)
                else:
                    self.rules.append(lambda o, b=b: when(o) is not None and when(o) >= b)
        if rnd.random() < 0.2:
            self.args.append("--no-repeats")
            self.rules.append(lambda o: not o["repeat"])
        self.man = None
        self.count = None
        if rule:
            return
        if rnd.random() < 0.15:
            # -m 0 would ask for nothing that can run.
            self.man = rnd.choice([m for m in seen("man") if m != 0] + [5])
            self.args += ["-m", str(self.man)]
            self.rules.append(lambda o: o["man"] == self.man)
        if rnd.random() < 0.25:
            # Given twice at times: the last one holds.
            if rnd.random() < 0.2:
                self.value_option(rnd, "--count", str(rnd.randrange(1, 40)))
            self.count = rnd.randrange(1, 40)
            self.value_option(rnd, "--count", str(self.count))

    def empty_range(self):
        """--until before --since: refused, naming both as given."""
        if len(self.bounds) < 2 or self.bounds["--until"][1] >= self.bounds["--since"][1]:
            return None
        return self.bounds["--since"][0], self.bounds["--until"][0]

    def value_option(self, rnd, name, value):
        self.args += [name + "=" + value] if rnd.random() < 0.5 else [name, value]

    def list_option(self, rnd, name, items, rule):
        # One option, or several whose lists add up.
        cut = rnd.randrange(0, len(items))
        for part in ([items] if cut == 0 else [items[:cut], items[cut:]]):
            self.value_option(rnd, name, ",".join(part))
        self.rules.append(lambda o: rule(o, items))

    def passes(self, o):
        return all(r(o) for r in self.rules)

    def picks(self, objs, also=lambda o: True):
        kept = [o for o in objs if self.passes(o) and also(o)]
        return kept if self.count is None else kept[:self.count]


def quoted(arg):
    """A word of a watch rule, as a shell would quote it."""
    return "'" + arg.replace("'", "'\\''") + "'"


def watch_round(varnok, scratch, path, rnd, c, objs):
    """A watch file of random rules in the selection's syntax, with the
    selection c: each reported object carries the names of the rules it
    passes, --watch-only keeps those with one, and the summary counts
    them. Returns what went wrong, or None."""
    rules = []
    while len(rules) < rnd.randrange(1, 5):
        r = choice(rnd, objs, rule=True)
        if r.args and r.empty_range() is None:
            rules.append(("r%d-%s" % (len(rules), rnd.choice(["a", "B_c", "x" * 29])), r))
    watch = os.path.join(scratch, "watch.txt")
    with open(watch, "w") as f:
        f.write("# rules\n\n")
        for name, r in rules:
            f.write("%s%s:\t%s  # %s\n" % (rnd.choice(["", "  "]), name, " ".join(quoted(a) for a in r.args), name))
    only = rnd.random() < 0.5
    names = lambda o: [n for n, r in rules if r.passes(o)]
    picked = c.picks(objs, (lambda o: names(o) != []) if only else (lambda o: True))
    got = run(varnok, ["--json", "--stats", "--watch", watch] + (["--watch-only"] if only else []) + c.args + [path])
    if got.returncode != 0:
        return "status %d: %r" % (got.returncode, got.stderr[:300])
    out = [json.loads(l) for l in got.stdout.decode("utf-8").splitlines()]
    if len(out) != len(picked):
        return "%d objects, want %d" % (len(out), len(picked))
    for o, want in zip(out, picked):
        marks = o.pop("watch")
        if o != want or marks != names(want):
            return "line %d: marks %r, want %r" % (want["line"], marks, names(want))
    counts = json.loads(got.stderr.decode("utf-8"))["watch"]
    want = {n: sum(n in names(o) for o in picked) for n, _ in rules}
    if counts != want:
        return "summary %r, counted %r" % (counts, want)
    return None


def run(varnok, args):
    return subprocess.run([varnok] + args, capture_output=True, check=False)


def top(counter, key):
    """The ten with the most packets, ties to the smaller key."""
    return sorted(counter.items(), key=lambda kv: (-kv[1], key(kv[0])))[:10]


def summary_of(objs):
    """The summary's sections, counted here from the reported objects."""
    count = lambda f: collections.Counter(f(o) for o in objs)
    times = [o["time"] for o in objs if o["time"] is not None]
    types = sorted(count(lambda o: (o["type_code"], o["type"])).items(), key=lambda kv: (-kv[1], kv[0][0]))
    kinds = count(lambda o: o["body"]["kind"] + ("_" + o["body"]["message_type"] if o["body"]["kind"] == "email" else ""))
    talks = collections.defaultdict(list)
    for o in objs:
        talks[(o["sender"], o["addressee"])].append(o["time"])
    hours = count(lambda o: o["time"][:13] + ":00:00" if o["time"] else None)
    hours.pop(None, None)
    return {
        "reported": len(objs), "repeats": sum(o["repeat"] for o in objs), "bad_crc": sum(o["bad_crc"] for o in objs),
        "first_time": times[0] if times else None, "last_time": times[-1] if times else None,
        "earliest": min(times) if times else None, "latest": max(times) if times else None,
        "types": [{"type": t, "type_code": c, "packets": n} for (c, t), n in types],
        "bodies": {"dump": kinds["dump"], "email": sum(v for k, v in kinds.items() if k.startswith("email")),
                   "email_original": kinds["email_original"], "email_forwarded": kinds["email_forwarded"],
                   "email_encrypted": kinds["email_encrypted"], "icalendar": kinds["icalendar"]},
        "mans": [{"man": m, "packets": n} for m, n in top(count(lambda o: o["man"]), int)],
        "senders": [{"man": m, "packets": n} for m, n in top(count(lambda o: o["sender"]), int)],
        "addressees": [{"man": m, "packets": n} for m, n in top(count(lambda o: o["addressee"]), int)],
        "conversations": [{"sender": s, "addressee": a, "packets": len(ts),
                           "earliest": min((t for t in ts if t), default=None),
                           "latest": max((t for t in ts if t), default=None)}
                          for (s, a), ts in sorted(talks.items(), key=lambda kv: (-len(kv[1]), kv[0]))[:10]],
        "per_hour": [{"hour": h, "packets": n} for h, n in sorted(hours.items())],
    }


def chart_rows(per_hour):
    """Hours, or days, months, years: the finest with 48 rows at most."""
    rows = [(h["hour"][:16], h["packets"]) for h in per_hour]
    unit = "hour"
    for name, width in (("day", 10), ("month", 7), ("year", 4)):
        if len(rows) <= 48:
            break
        merged = collections.OrderedDict()
        for label, n in rows:
            merged[label[:width]] = merged.get(label[:width], 0) + n
        rows, unit = list(merged.items()), name
    return unit, rows


def text_sections(err):
    """The text summary's sections: heading -> rows of their words."""
    sections, name = {}, None
    for line in err.split("\n"):
        if line.endswith(":") and not line.startswith(" "):
            name = line[:-1]
            sections[name] = []
        elif line.startswith("  ") and name:
            sections[name].append(line[2:])
    return sections


def summaries_agree(varnok, path, args, objs):
    """--json --stats against a count of its own lines, and the text
    summary of the same options against both."""
    js = run(varnok, ["--json", "--stats"] + args + [path])
    lines = js.stdout.decode("utf-8").splitlines()
    got = json.loads(js.stderr.decode("utf-8"))
    check(js.stderr.count(b"\n") == 1 and js.stderr.endswith(b"\n"), "the summary is one line")
    keys = ["lines", "hex_lines", "empty_lines", "other_lines", "packets", "reported", "repeats", "bad_crc",
            "distinct_mans", "first_time", "last_time", "earliest", "latest", "types", "bodies", "mans",
            "senders", "addressees", "conversations", "per_hour"]
    check(list(got) == keys, "the summary's keys: %r" % list(got))
    reported = [json.loads(l) for l in lines]
    want = summary_of(reported)
    for key, value in want.items():
        check(got[key] == value, "%s: %r, counted %r" % (key, got[key], value))
    text = run(varnok, ["--stats"] + args + [path]).stderr.decode("utf-8")
    sec = text_sections(text)
    check([r.split()[-1] for r in sec["Types"]] == [str(t["packets"]) for t in want["types"]] or
          (not want["types"] and sec["Types"] == ["none"]), "text types")
    for name, key in (("MANs", "mans"), ("Senders", "senders"), ("Addressees", "addressees")):
        rows = [r.split() for r in sec[name] if r != "none"]
        check(rows == [[str(m["man"]), str(m["packets"])] for m in want[key]], "text " + name)
    rows = [r.split()[:4] for r in sec["Conversations"] if r != "none"]
    check(rows == [[str(c["sender"]), "->", str(c["addressee"]), str(c["packets"])] for c in want["conversations"]],
          "text conversations")
    unit, chart = chart_rows(want["per_hour"])
    heading = "Per " + unit
    check(heading in sec, "chart heading %s" % heading)
    drawn = [r.split() for r in sec[heading] if r != "none"]
    check([(d[0], int(d[1])) for d in drawn] == chart, "chart rows")
    if chart:
        most = max(n for _, n in chart)
        lead = 2 + max(len(l) for l, _ in chart) + 2 + len(str(most)) + 2
        bars = [max(int(n / most * (60 - lead) + 0.5), 1) for _, n in chart]
        check([len(d[2]) for d in drawn] == bars, "bar lengths")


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
            empty = c.empty_range()
            if empty is not None:
                err = got.stderr.decode("utf-8")
                if got.returncode != 2 or got.stdout or not all('"%s"' % v in err for v in empty):
                    failures += 1
                    print("FAIL %s: an empty range: status %d, %r" % (" ".join(c.args), got.returncode, err))
                continue
            ok = got.returncode == 0 and got.stdout.decode("utf-8") == want and got.stderr == b""
            if ok and r % 3 == 1:
                problem = watch_round(varnok, scratch, path, rnd, c, objs)
                if problem is not None:
                    print("FAIL %s: watch: %s" % (" ".join(c.args), problem))
                    ok = False
            if ok and r % 10 == 5:
                try:
                    summaries_agree(varnok, path, c.args, objs)
                except (json_agrees.Disagree, ValueError, KeyError) as e:
                    print("FAIL %s: summary: %s" % (" ".join(c.args), e))
                    ok = False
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
