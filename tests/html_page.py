#!/usr/bin/env python3
"""The --html page's contract, read without a browser.

    html_page.py VARNOK CAPTURE...      each capture, alone, with -m and with
                                        selection options
    html_page.py VARNOK --random N      a random capture of N packets (the
                                        generator of json_agrees.py)

For every page: the packet array holds, in order, exactly the objects that
--json writes (its text, once "\\u003c" is read back as "<"), with no "<"
in it; the policy names the SHA-256 of the one inline style and the one
inline script, and allows nothing else; the page is the same bytes on a
second run and from standard input (but for the name and the times of
reception); it is at most 1.6
times the JSON Lines plus 64 KiB, and its style and script together at
most 64 KiB.
"""

import base64
import collections
import datetime
import hashlib
import html
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import json_agrees  # noqa: E402  (its random capture generator)

PACKET_PARTS = re.compile(rb'<script type="application/json"( id="varnok-packets")? class="varnok-packets">(.*?)</script>', re.S)
PART_LIMIT = 64 << 20
ASSET_LIMIT = 64 * 1024


class Fault(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fault(what)


def run(varnok, args, stdin=subprocess.DEVNULL):
    return subprocess.run([varnok] + args, stdin=stdin, capture_output=True)


def packet_parts(page):
    """The packet array's elements, in order: the first with its id."""
    parts = PACKET_PARTS.findall(page)
    check(parts and parts[0][0] and not any(i for i, _ in parts[1:]), "the packet elements' ids")
    return [data for _, data in parts]


def check_page(page, jsonl, name):
    parts = packet_parts(page)
    for data in parts:
        check(b"<" not in data, "a '<' in the packet array")
        check(b"\xe2\x80\xa8" not in data and b"\xe2\x80\xa9" not in data, "a line separator in the packet array")
        check(len(data) < PART_LIMIT, "a packet element of %d bytes" % len(data))
        # "[" then each object as --json writes it, a comma before all but
        # the first, then "]".
        check(data.startswith(b"[") and data.endswith(b"]"), "the array's brackets")
    check(all(len(data) > 2 for data in parts[1:]), "an empty packet element after the first")
    objects = b",".join(data[1:-1] for data in parts).replace(b"\\u003c", b"<")
    expected = b",".join(line + b"\n" for line in jsonl.splitlines())
    check(objects == expected, "the packet array differs from --json")

    # The page's script names every body by the kinds list beside the
    # packets: each packet's kind (and an e-mail's message type) is in it,
    # once, with a label and a colour.
    kinds_open = b'<script type="application/json" id="varnok-kinds">'
    check(kinds_open in page, "no kinds list")
    start = page.index(kinds_open) + len(kinds_open)
    kinds = json.loads(page[start:page.index(b"</script>", start)])
    named = [(k["kind"], k["sort"]) for k in kinds]
    check(len(set(named)) == len(named) and all(k["label"] and k["class"] for k in kinds), "kinds list %r" % kinds)
    for line in jsonl.splitlines():
        body = json.loads(line)["body"]
        check((body["kind"], body.get("message_type")) in named, "a body the kinds list lacks: %r" % body["kind"])

    policy = re.search(rb'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', page)
    check(policy is not None, "no policy")
    styles = re.findall(rb"<style>(.*?)</style>", page, re.S)
    scripts = re.findall(rb"<script>(.*?)</script>", page, re.S)
    check(len(styles) == 1 and len(scripts) == 1, "one style and one script")
    digest = lambda b: base64.b64encode(hashlib.sha256(b).digest())  # noqa: E731
    want = (b"default-src 'none'; script-src 'sha256-" + digest(scripts[0]) + b"'; style-src 'sha256-"
            + digest(styles[0]) + b"'; img-src data:; base-uri 'none'; form-action 'none'")
    check(policy.group(1) == want, "policy %r" % policy.group(1))
    check(page.index(policy.group(0)) < page.index(b"<style>"), "the policy comes before the style")
    check(b"unsafe" not in page[:page.index(b"<style>")], "no unsafe- source")
    check(len(styles[0]) + len(scripts[0]) <= ASSET_LIMIT, "style and script over 64 KiB")
    check(len(page) <= 1.6 * len(jsonl) + ASSET_LIMIT, "page of %d bytes for %d of JSON" % (len(page), len(jsonl)))
    check(b"<span id=\"varnok-capture\">" + name + b"</span>" in page, "the capture's name")
    check(page.startswith(b"<!DOCTYPE html>\n") and page.endswith(b"</html>\n"), "a whole document")


TYPE_GROUPS = {1: "Text", 2: "Data", 3: "Status", 4: "HP Data"}
EPOCH = datetime.datetime(1984, 1, 1)


def chart_rows(objects):
    """The time chart's bins worked out from the JSON Lines: minutes, hours,
    days, weeks (from Monday), months or years, the first of these whose
    bins from the first packet's to the last's are at most 100 (years
    whatever their number); the bins with packets, each with its title and
    its packets by type group."""
    stamped = [(datetime.datetime.fromisoformat(o["time"]), o) for o in objects if o["time"] is not None]
    if not stamped:
        return "minute", collections.OrderedDict()

    def week(t):
        monday = t.date() - datetime.timedelta(days=t.weekday())
        return max(monday, EPOCH.date())

    units = [
        ("minute", lambda t: t.replace(second=0), lambda t: t.strftime("%Y-%m-%d %H:%M"),
         lambda a, b: (b - a).total_seconds() // 60),
        ("hour", lambda t: t.replace(minute=0, second=0), lambda t: t.strftime("%Y-%m-%d %H:%M"),
         lambda a, b: (b - a).total_seconds() // 3600),
        ("day", lambda t: t.date(), lambda d: d.isoformat(), lambda a, b: (b - a).days),
        ("week", week, lambda d: "week of " + d.isoformat(), lambda a, b: (b - a).days // 7),
        ("month", lambda t: (t.year, t.month), lambda m: "%04d-%02d" % m,
         lambda a, b: (b[0] - a[0]) * 12 + b[1] - a[1]),
        ("year", lambda t: t.year, lambda y: "%04d" % y, lambda a, b: 0),
    ]
    for unit, key, title, steps in units:
        keys = [key(t) for t, _ in stamped]
        if steps(min(keys), max(keys)) >= 100:
            continue
        rows = collections.OrderedDict()
        for (t, o), k in sorted(zip(stamped, keys), key=lambda x: x[1]):
            counts = rows.setdefault(title(k), collections.Counter())
            counts[TYPE_GROUPS.get(o["type_code"], "other types")] += 1
        return unit, rows
    raise Fault("no unit fits")


def check_summary(page, objects, summary_json):
    """The summary's element, totals and charts against --json --stats and
    the JSON Lines of the same run."""
    m = re.search(rb"<section id=\"varnok-summary\" data-summary='([^']*)'>", page)
    check(m is not None, "no summary element")
    summary = json.loads(html.unescape(m.group(1).decode()))
    check(summary == json.loads(summary_json), "data-summary differs from --json --stats")
    section = page[m.end():page.index(b"</section>", m.end())].decode()
    svgs = re.findall(r"<svg .*?</svg>", section, re.S)
    check(len(svgs) == 4, "%d charts" % len(svgs))
    charts = [ET.fromstring(svg) for svg in svgs]  # each one well-formed
    for tag in ("script", "foreignObject", "image", "a"):
        check(not any(c.iter(tag) for c in charts) or all(not list(c.iter(tag)) for c in charts), "a %s in a chart" % tag)
    check(b" style=" not in page[m.end():page.index(b"</section>", m.end())], "a style attribute")

    # The time chart: each bar's title names its time, its packets and each
    # type group's.
    unit, rows = chart_rows(objects)
    check(("Packets per %s, by type" % unit) in section, "the time chart's caption for %s" % unit)
    bars = collections.OrderedDict()
    for rect in charts[0].iter("rect"):
        bars.setdefault(rect.find("title").text, []).append(rect.get("class"))
    want = []
    for key, counts in rows.items():
        label = key
        total = sum(counts.values())
        parts = ["%s %d" % (g, counts[g]) for g in ["Text", "Data", "Status", "HP Data", "other types"] if counts[g]]
        want.append("%s: %d packet%s, %s" % (label, total, "" if total == 1 else "s", ", ".join(parts)))
    check(list(bars) == want, "time chart %r, not %r" % (list(bars)[:3], want[:3]))

    # The counts: conversations, types and bodies as the summary has them.
    titles = lambda chart: [r.find("title").text for r in chart.iter("rect")]  # noqa: E731
    check(titles(charts[1]) == ["%d \u2192 %d: %d" % (c["sender"], c["addressee"], c["packets"])
                                for c in summary["conversations"]], "conversations chart")
    types = ["%s (%d): %d" % (t["type"], t["type_code"], t["packets"]) for t in summary["types"]]
    if len(types) > 10:
        types = types[:9] + ["%d other codes: %d" % (len(types) - 9, sum(t["packets"] for t in summary["types"][9:]))]
    check(titles(charts[2]) == types, "types chart")
    b = summary["bodies"]
    bodies = [("dump", b["dump"]), ("e-mail original", b["email_original"]), ("e-mail forwarded", b["email_forwarded"]),
              ("e-mail encrypted", b["email_encrypted"]), ("iCalendar", b["icalendar"])]
    check(titles(charts[3]) == ["%s: %d" % kv for kv in bodies if kv[1]], "bodies chart")
    for label, value in (("Packets", summary["packets"]), ("Reported", summary["reported"])):
        check(("<dt>%s</dt><dd>%d</dd>" % (label, value)) in section, "the total %s" % label)


def check_capture(varnok, path, selection):
    """The page of the capture with the selection options (a list) against
    --json with the same options, from the path and from "-"."""
    first, again = run(varnok, ["--html"] + selection + [path]), run(varnok, ["--html"] + selection + [path])
    jsonl = run(varnok, ["--json", "--stats"] + selection + [path])
    check(first.returncode == 0 and first.stderr == b"", "status %d, %r" % (first.returncode, first.stderr))
    check(first.stdout == again.stdout, "a second run differs")
    check_page(first.stdout, jsonl.stdout, path.encode())
    check_summary(first.stdout, [json.loads(line) for line in jsonl.stdout.splitlines()], jsonl.stderr)
    # The selection as the command line gave it (-m comes first here).
    shown = " ".join(selection).encode()
    if selection:
        check(b'<p id="varnok-selection">Only the packets of <code>' + shown + b"</code></p>" in first.stdout,
              "the selection")
    else:
        check(b'id="varnok-selection"' not in first.stdout, "a selection where there is none")
    with open(path, "rb") as f:
        piped = run(varnok, ["--html"] + selection + ["-"], stdin=f)
    # Read from "-", each packet carries the time it was received.
    named = lambda page, name: re.sub(rb'"received":"[^"]*"', b'"received":null', page.replace(  # noqa: E731
        b"<title>" + name + b" \xe2\x80\x94", b"<title>NAME").replace(b'<span id="varnok-capture">' + name + b"</span>",
                                                                     b"NAME", 1))
    check(named(piped.stdout, b"-") == named(first.stdout, path.encode()), "from standard input")


def field(text):
    return bytes([len(text)]) + text


def hostile_capture():
    """E-mails and a dump whose texts would end the script element, open a
    comment, or hold bytes that are not UTF-8."""
    texts = [b"</script><script>x=1</script>", b"<!--", b"</SCRIPT ", b"\xe2\x80\xa8\xe2\x80\xa9<\xff", b"<" * 255]
    out = []
    for n, text in enumerate(texts):
        body = (b"CMIME" + bytes(4) + field(b"1") + bytes(17) + b"\x54" + bytes(10) + field(text) + bytes(1)
                + field(text[:40]) + bytes(7) + field(text) + bytes(15) + field(text))
        if n == 0:
            body = text * 3
        body += bytes(-len(body) % 18)
        blocks = 1 + len(body) // 18
        data = bytes([0, 2, 188, 1, 1, blocks, 0, 2, 188, 0, 3, 32, 0, 4, 0, 1, 0, n]) + body
        out.append(b"\n".join(data[i:i + 18].hex().upper().encode() for i in range(0, len(data), 18)) + b"\n\n")
    return b"".join(out)


def timed_capture(minutes):
    """Plain packets of every type group at the given time stamps."""
    out = []
    for n, stamp in enumerate(minutes):
        header = bytes([0, 2, 188, 1, 1, 2, 0, 2, 188, 0, 3, 32, 0, [1, 2, 3, 4, 77][n % 5]]) + stamp.to_bytes(3, "big")
        out.append((header + bytes([n % 256])).hex().upper() + "\n" + ("%036X" % n) + "\n\n")
    return "".join(out).encode()


def main():
    varnok = sys.argv[1]
    paths = sys.argv[2:]
    tmp = tempfile.NamedTemporaryFile("wb", suffix=".txt", delete=False)
    if paths[:1] == ["--random"]:
        tmp.write(json_agrees.random_capture(int(paths[1]), 2027))
        paths = [tmp.name]
    else:
        tmp.write(hostile_capture())
        paths.append(tmp.name)
    tmp.close()
    # Time charts by days (60 hours) and by months (60 days).
    day = 24 * 60
    extra = [timed_capture([9000000 + 60 * h + h % 7 for h in range(60)] * 2),
             timed_capture([9000000 + day * d for d in range(0, 120, 2)])]
    extra_files = []
    for data in extra:
        with tempfile.NamedTemporaryFile("wb", suffix=".txt", delete=False) as f:
            f.write(data)
        extra_files.append(f.name)
    paths += extra_files
    failures = 0
    try:
        for path in paths:
            selections = [[]]
            jsonl = run(varnok, ["--json", path]).stdout.splitlines()
            if jsonl:
                mans = [int(re.search(rb'"man":(\d+)', line).group(1)) for line in jsonl]
                man = random.Random(path).choice(mans)
                selections += [["-m", str(man)], ["--type=text,hp data", "--no-repeats"],
                               ["-m", str(man), "--body=dump", "--count=2"]]
            for selection in selections:
                try:
                    check_capture(varnok, path, selection)
                except Fault as e:
                    failures += 1
                    print("%s %s: %s" % (path, " ".join(selection), e))
    finally:
        for name in [tmp.name] + extra_files:
            os.unlink(name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
