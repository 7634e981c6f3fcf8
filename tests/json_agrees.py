#!/usr/bin/env python3
"""The JSON Lines output agrees field by field with the text report.

    json_agrees.py VARNOK CAPTURE...     each capture, with and without -m
    json_agrees.py VARNOK --random N     a random capture of N packets

The text report is parsed here from its printed form and the JSON with
Python's own parser, so a field that one output gets wrong shows up as a
disagreement. The JSON's "line" is checked against the capture itself.
"""

import datetime
import json
import os
import random
import re
import subprocess
import sys
import tempfile

SEPARATOR = b"\n\n" + b"=" * 75 + b"\n"
BAD_CRC = b"\n\nMPAK contains bad CRC.\n"
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
          "Oct", "Nov", "Dec"]
TYPES = {1: "Text", 2: "Data", 3: "Status", 4: "HP Data"}
FULL_START = b"\nRadio Oriented Synchronous Information (ROSI) Header"
BODY_HEADING = b"\nMobitex Packet (MPAK) Body\n--------------------------"


class Disagree(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Disagree(what)


def dump_bytes(text):
    """The bytes of a dump: "\\n" and rows whose first 55 characters are hex."""
    check(text.startswith(b"\n"), "dump starts with a line feed")
    out = bytearray()
    if text == b"\n":
        return bytes(out)
    for row in text[1:].split(b"\n"):
        out += bytes.fromhex(row[:55].decode("ascii"))
    return bytes(out)


def iso(stamp):
    """ "Nov 23 17:42 2001" as "2001-11-23T17:42:00"."""
    m = re.fullmatch(rb"(\w{3}) (\d\d) (\d\d):(\d\d) (\d{4})", stamp)
    check(m is not None, "time stamp %r" % stamp)
    month = MONTHS.index(m.group(1).decode()) + 1
    year, day, hour, minute = (m.group(i).decode() for i in (5, 2, 3, 4))
    return "%s-%02d-%sT%s:%s:00" % (year, month, day, hour, minute)


def take(text, label):
    """The value after "\\nlabel: " up to the next line feed, and the rest."""
    head = b"\n" + label + b": "
    check(text.startswith(head), "expected %r in %r" % (head, text[:60]))
    text = text[len(head):]
    end = text.find(b"\n")
    if end < 0:
        return text, b""
    return text[:end], text[end:]


def parse_full(text):
    f = {}
    check(text.startswith(FULL_START), "full report heading")
    text = text[len(FULL_START) + 53:]
    for key, label in (("man", b"Mobitex Access Number (MAN)"),
                       ("frame_id", b"Frame ID"), ("sequence", b"Sequence Number"),
                       ("blocks", b"Data Blocks")):
        v, text = take(text, label)
        f[key] = int(v)
    check(text.startswith(b"\n\nMobitex Packet (MPAK) Header\n" + b"-" * 28),
          "MPAK heading")
    text = text[1 + 29 + 29:]
    v, text = take(text, b"Sender MAN")
    f["sender"] = int(v)
    v, text = take(text, b"Addressee MAN")
    f["addressee"] = int(v)
    v, text = take(text, b"Flags")
    if v == b"N/A":
        f["flags"] = None
    elif v == b"None":
        f["flags"] = []
    else:
        f["flags"] = [s for s in v.decode().split("; ") if s]
    v, text = take(text, b"Traffic State")
    f["traffic_state"] = None if v == b"N/A" else v.decode()
    v, text = take(text, b"Packet Type")
    f["type"] = v.decode()
    v, text = take(text, b"Time Stamp")
    f["time"] = None if v == b"N/A" else iso(v)
    v, text = take(text, b"Packet ID")
    f["packet_id"] = int(v)
    check(text.startswith(b"\n" + BODY_HEADING), "body heading")
    f["body"] = parse_body(text[1 + len(BODY_HEADING):])
    return f


def parse_body(text):
    if text.startswith(b"\nSource MAN: ") or (
            text.startswith(b"\nDestination MAN: ") and b"\nMessage Type: E-Mail" in text):
        b = {"kind": "email", "source": None}
        if text.startswith(b"\nSource MAN: "):
            v, text = take(text, b"Source MAN")
            b["source"] = v
        v, text = take(text, b"Destination MAN")
        b["destination"] = v
        if text.startswith(b"\nMessage Type: E-Mail Encrypted (MIME)\n"):
            b["message_type"] = "encrypted"
            b["hex"] = dump_bytes(text[len(b"\nMessage Type: E-Mail Encrypted (MIME)\n"):])
            return b
        v, text = take(text, b"Message Type")
        b["message_type"] = {b"E-Mail Original (MIME)": "original",
                             b"E-Mail Forwarded (MIME)": "forwarded"}[v]
        for key, label in (("to", b"To"), ("from", b"From"), ("subject", b"Subject")):
            v, text = take(text, label)
            b[key] = v
        check(text.startswith(b"\nBody: "), "Body line")
        b["text"] = text[len(b"\nBody: "):]
        return b
    if text.startswith(b"\nDestination MAN: "):
        b = {"kind": "icalendar"}
        v, text = take(text, b"Destination MAN")
        b["destination"] = v
        head = b"\nMessage Type: iCalendar (ICAL)\n"
        check(text.startswith(head), "calendar type line")
        b["hex"] = dump_bytes(text[len(head):])
        return b
    return {"kind": "dump", "hex": dump_bytes(text)}


def parse_text_report(out, filtered):
    check(out.endswith(b"\n"), "final line feed")
    chunks = out[:-1].split(SEPARATOR)
    prelude = chunks.pop(0)
    check(prelude.startswith(b"\nOnly parsing") if filtered else prelude == b"",
          "prelude %r" % prelude)
    packets = []
    for c in chunks:
        p = {"bad_crc": c.startswith(BAD_CRC)}
        if p["bad_crc"]:
            c = c[len(BAD_CRC):]
        if c.startswith(FULL_START):
            p["repeat"] = False
            p.update(parse_full(c))
        else:
            p["repeat"] = True
            p["dump"] = dump_bytes(c)
        packets.append(p)
    return packets


def latin1(s):
    return None if s is None else s.encode("latin-1")


def compare(text_pkt, obj, lines):
    keys = list(obj)
    check(keys[keys.index("time") + 1] == "received", "received right after time")
    check(obj["received"] is None, "no read time for a finished file")
    for key in ("repeat", "bad_crc"):
        check(obj[key] == text_pkt[key], key)
    # The header line's first 36 digits are the header block.
    line = lines[obj["line"] - 1]
    if re.fullmatch(rb"[0-9A-Fa-f]{36}", line[:36] or b""):
        block = bytes.fromhex(line[:36].decode())
        check(int.from_bytes(block[0:3], "big") == obj["man"], "line gives the MAN")
        check(block[17] == obj["packet_id"], "line gives the packet ID")
    body = obj["body"]
    if text_pkt["repeat"]:
        if body["kind"] == "dump":
            check(bytes.fromhex(body["hex"]) == text_pkt["dump"], "repeat's dump")
        return
    for key in ("man", "frame_id", "sequence", "blocks", "sender", "addressee",
                "flags", "traffic_state", "type", "time", "packet_id"):
        check(obj[key] == text_pkt[key], "%s: %r vs %r" % (key, obj[key], text_pkt[key]))
    check(TYPES.get(obj["type_code"], "Unknown") == obj["type"], "type_code")
    tb = text_pkt["body"]
    check(body["kind"] == tb["kind"], "body kind")
    if "hex" in tb:
        check(bytes.fromhex(body["hex"]) == tb["hex"], "body hex")
    if tb["kind"] == "email":
        check(body["message_type"] == tb["message_type"], "message_type")
        for key in ("source", "destination"):
            check(latin1(body[key]) == tb[key], key)
        if tb["message_type"] != "encrypted":
            for key in ("to", "from", "subject"):
                check(latin1(body[key]) == tb[key], key)
            want = tb["text"]
            got = b"N/A" if body["text"] is None else latin1(body["text"])
            check(got == want, "text")
    if tb["kind"] == "icalendar":
        check(latin1(body["destination"]) == tb["destination"], "destination")
        check(latin1(body["text"]) == tb["hex"], "calendar text")


# Every character that is not a hex digit counts as 0.
HEX_DIGITS = bytes(c if chr(c) in "0123456789abcdefABCDEF" else ord("0") for c in range(256))


def assembled(data):
    """The packets of a capture as the reader's rules put them together:
    for each, its header's line number, the packet buffer as it stood, and
    how many bytes of each stored block its own line gave."""
    data = data.split(b"\x1a")[0].replace(b"\r\n", b"\n")
    pieces = []
    for line in re.findall(rb"[^\n]*\n|[^\n]+$", data):
        pieces += [(i == 0, line[i:i + 99]) for i in range(0, len(line), 99)]
    buf = bytearray(255 * 18)
    area = bytearray(18)
    own, stored, header_line, line_no = [], 0, 0, 0
    packets = []
    for starts_line, piece in pieces:
        line_no += starts_line
        text = piece.split(b"\0")[0][:36]
        converted = len(text) // 2
        area[:converted] = bytes.fromhex(text[:2 * converted].translate(HEX_DIGITS).decode())
        if stored and stored >= buf[5]:
            packets.append((header_line, bytes(buf), own[:stored]))
            stored = 0
            continue
        if piece.startswith(b"\n"):
            continue
        buf[18 * stored:18 * stored + 18] = area
        del own[stored:]
        own.append(converted)
        if buf[5] < 2:
            stored = 0
            own = []
        else:
            if stored == 0:
                header_line = line_no
            stored += 1
    if stored:
        packets.append((header_line, bytes(buf), own[:stored]))
    return packets


def taken_ranges(buf):
    """The stretches of the buffer that the report of a packet reads: the
    header, the deciding tag, length and type bytes, each text field with
    the bytes it announces, and the dump."""
    B = lambda x: buf[18 + x]
    body_len = buf[5] * 18 - 18
    ranges = [(0, 18)]
    field = lambda x: ranges.append((18 + x, 18 + x + 1 + B(x)))
    searched = buf[18:18 + 521]
    mime, ical = searched.find(b"CMIME"), searched.find(b"CICAL")
    if mime >= 0:
        ranges.append((18 + mime, 18 + mime + 5))
        p = 9
        if buf[0:3] == buf[9:12]:
            field(9)
            p = B(9) + 11
        field(p)
        t = p + B(p) + 18
        ranges.append((18 + t, 18 + t + 1))
        kind = B(t)
        if kind in (0x54, 0x5C, 0x64, 0x6C):
            a = t + 11
            b = a + B(a) + 2
            c = b + B(b) + 8
            for x in (a, b, c, c + B(c) + (16 if kind == 0x54 else 31)):
                field(x)
        elif t + 1 < body_len:
            ranges.append((18 + t + 1, 18 + body_len))
    elif ical >= 0:
        ranges.append((18 + ical, 18 + ical + 5))
        field(9)
        if B(9) + 22 < body_len:
            ranges.append((18 + B(9) + 22, 18 + body_len))
    else:
        ranges.append((18, 18 + body_len))
    return ranges


def leftover(buf, own):
    taken = bytearray(len(buf))
    for a, e in taken_ranges(buf):
        taken[a:e] = b"\1" * (e - a)
    for k, n in enumerate(own):
        taken[18 * k:18 * k + n] = bytes(n)
    return sum(taken)


def capture_lines(path):
    data = open(path, "rb").read()
    data = data.split(b"\x1a")[0].replace(b"\r\n", b"\n")
    return data.split(b"\n")


def run(varnok, args):
    return subprocess.run([varnok] + args, capture_output=True, check=False)


def agree(varnok, path, man=None, options=()):
    """The text report and the JSON Lines of one capture agree, with -m
    and other options given alike; the number of packets reported."""
    extra = (["-m", str(man)] if man else []) + list(options)
    text = run(varnok, extra + [path])
    js = run(varnok, ["--json"] + extra + [path])
    check(text.returncode == js.returncode, "statuses")
    if text.returncode != 0:
        return 0
    objs = [json.loads(l) for l in js.stdout.decode("utf-8").splitlines()]
    check(js.stdout == b"" or js.stdout.endswith(b"\n"), "JSON ends with a line feed")
    pkts = parse_text_report(text.stdout, man is not None)
    check(len(objs) == len(pkts), "%d objects, %d packets" % (len(objs), len(pkts)))
    lines = capture_lines(path)
    for p, o in zip(pkts, objs):
        compare(p, o, lines)
    # Each object's line and leftover_bytes, from the packets as the
    # capture's lines make them: the objects are some of them, in order.
    packets = assembled(open(path, "rb").read())
    check(extra or len(packets) == len(objs), "%d objects, %d packets in the model" % (len(objs), len(packets)))
    model = iter((line, leftover(buf, own)) for line, buf, own in packets)
    for o in objs:
        for line, left in model:
            if line == o["line"]:
                check(left == o["leftover_bytes"],
                      "line %d: leftover_bytes %d, model %d" % (line, o["leftover_bytes"], left))
                break
        else:
            check(False, "line %d is no packet's header in the model" % o["line"])
    return len(objs)


def random_capture(count, seed, rough=False):
    """Random packets; rough ones also have short lines, tags left deep in
    bodies for later packets to find, and an input that ends mid-packet."""
    rnd = random.Random(seed)
    mans = [rnd.randrange(1, 1 << 24) for _ in range(400)]
    # Text fields carry what the air may: quotes, backslashes, controls and
    # high bytes, but no line feed, which the text report cannot delimit.
    alphabet = bytes(b for b in range(1, 256) if b != 0x0A)

    # A rough capture's later packets read stray bytes as text fields: no
    # line feed among them, which the text report could not delimit, not
    # even as a length byte.
    def field(n):
        n = 11 if rough and n == 10 else n
        return bytes([n]) + bytes(rnd.choice(alphabet) for _ in range(n))

    pick = (lambda: rnd.choice(alphabet)) if rough else (lambda: rnd.randrange(256))
    out = []
    for _ in range(count):
        frame = rnd.choice(mans)
        sender = frame if rnd.random() < 0.5 else rnd.choice(mans)
        addressee = frame if rnd.random() < 0.5 else rnd.choice(mans)
        kind = rnd.random()
        body = bytearray()
        if kind < 0.3:
            body += b"CMIME" + bytes(4)
            if addressee == frame:
                body += field(rnd.randrange(0, 12)) + bytes(1)
            body += field(rnd.randrange(0, 12)) + bytes(17)
            body.append(rnd.choice([0x54, 0x5C, 0x64, 0x6C, 0x00, 0x99]))
            body += bytes(10) + field(rnd.randrange(0, 20)) + bytes(1)
            body += field(rnd.randrange(0, 20)) + bytes(7) + field(rnd.randrange(0, 20))
            body += bytes(30) + field(rnd.randrange(0, 40))
        elif kind < 0.4:
            body += b"CICAL" + bytes(4) + field(rnd.randrange(0, 12)) + bytes(12)
            body += bytes(pick() for _ in range(rnd.randrange(0, 60)))
        else:
            body += bytes(pick() for _ in range(rnd.randrange(1, 200)))
            if rough and rnd.random() < 0.2:
                at = rnd.randrange(18, 400)
                body = body.ljust(at, b"\0") + rnd.choice([b"CMIME", b"CICAL"]) + bytes(rnd.randrange(40))
        blocks = min(30, 1 + (len(body) + 17) // 18)
        if rough and blocks == 10:
            blocks = 11
        body = bytes(body[:(blocks - 1) * 18]).ljust((blocks - 1) * 18, b"\0")
        # Plain bodies must not hold a tag by chance; zero bytes keep
        # later packets from reading one left behind.
        head = (frame.to_bytes(3, "big") + bytes([rnd.randrange(256), rnd.randrange(256), blocks])
                + sender.to_bytes(3, "big") + addressee.to_bytes(3, "big")
                + bytes([rnd.randrange(256), rnd.randrange(6)])
                + (0 if rnd.random() < 0.2 else rnd.randrange(1 << 24)).to_bytes(3, "big")
                + bytes([rnd.randrange(64)]))
        if rough:
            # Short lines carry header bytes into bodies.
            head = head.replace(b"\n", b"\x0b")
        rows = [head] + [body[i:i + 18] for i in range(0, len(body), 18)]
        for r in rows:
            line = r.hex().upper() if rnd.random() < 0.9 else r.hex()
            if rough and rnd.random() < 0.05:
                line = line[:rnd.randrange(1, 36)]
            if rnd.random() < 0.01:
                line += " BAD CRC"
            out.append(line + ("\r\n" if rnd.random() < 0.1 else "\n"))
        out.append("\n")
    if rough:
        out = out[:-rnd.randrange(2, 6)]
    return "".join(out).encode("ascii")


def main():
    varnok = sys.argv[1]
    failures = 0
    jobs = []
    if sys.argv[2] == "--random":
        count = int(sys.argv[3])
        tmp = tempfile.NamedTemporaryFile(suffix=".txt", delete=False)
        tmp.write(random_capture(count, 2026))
        tmp.close()
        jobs = [(tmp.name, None)]
        # Every line parses, also under a filter that keeps some packets.
        res = run(varnok, ["--json", tmp.name])
        lines = res.stdout.split(b"\n")
        check(lines[-1] == b"", "last JSON line ends")
        for l in lines[:-1]:
            json.loads(l.decode("utf-8"))
        check(len(lines) - 1 == count, "%d objects for %d packets" % (len(lines) - 1, count))
        first_man = json.loads(lines[0])["man"]
        jobs.append((tmp.name, first_man))
        rough = tempfile.NamedTemporaryFile(suffix=".txt", delete=False)
        rough.write(random_capture(count // 2, 2027, rough=True))
        rough.close()
        jobs.append((rough.name, None))
    else:
        for path in sys.argv[2:]:
            jobs.append((path, None))
            mans = sorted({int.from_bytes(bytes.fromhex(l[:6].decode()), "big")
                           for l in capture_lines(path) if re.match(rb"[0-9A-Fa-f]{36}", l)})
            mans = [m for m in mans if m != 0]
            if mans:
                jobs.append((path, mans[0]))
    for path, man in jobs:
        try:
            n = agree(varnok, path, man)
            print("ok   %s%s: %d packets" % (path.split("/")[-1], " -m %d" % man if man else "", n))
        except (Disagree, ValueError, KeyError) as e:
            failures += 1
            print("FAIL %s%s: %s" % (path, " -m %d" % man if man else "", e))
    if sys.argv[2] == "--random":
        os.unlink(jobs[0][0])
        os.unlink(jobs[-1][0])
    print("%d passed, %d failed" % (len(jobs) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
