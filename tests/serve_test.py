#!/usr/bin/env python3
"""The served page, streams and metrics (--serve), through loopback only.

    serve_test.py VARNOK GEN_CAPTURE EXAMPLE_CAPTURE [unittest arguments]

Every route's bytes are held against the batch outputs of the same
packets; the streams, selections, security answers and stops against what
the manual promises; a real Prometheus server scrapes the metrics. Every
wait is bounded, and each server started here is stopped here.
"""

import base64
import hashlib
import http.client
import json
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

VARNOK, GEN_CAPTURE, EXAMPLE = sys.argv[1:4]
del sys.argv[1:4]

WORK = tempfile.mkdtemp(prefix="varnok-serve-")
MIXED = os.path.join(WORK, "mixed.txt")
with open(MIXED, "wb") as f:
    subprocess.run([GEN_CAPTURE, "3000", "mixed"], stdout=f, stderr=subprocess.DEVNULL, check=True)


def batch(args, stdin=None):
    """A run without the server: (status, stdout, stderr)."""
    r = subprocess.run([VARNOK] + args, input=stdin, capture_output=True, timeout=60)
    return r.returncode, r.stdout, r.stderr


def events_of(data):
    """Server-sent events as (fields, ...) dicts, the comments left out."""
    out = []
    for block in data.split(b"\n\n"):
        fields = {}
        for line in block.split(b"\n"):
            if not line or line.startswith(b":"):
                continue
            name, _, value = line.partition(b":")
            fields[name.decode()] = value[1:] if value.startswith(b" ") else value
        if "data" in fields or "event" in fields:
            out.append(fields)
    return out


class Server:
    """varnok with --serve, its URL read from the start notice."""

    def __init__(self, args, stdin=None, expect_start=True):
        self.p = subprocess.Popen([VARNOK] + args, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.notice = b""
        self.port = None
        if not expect_start:
            return
        deadline = time.monotonic() + 10
        while b"serving the live page at" not in self.notice or not self.notice.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.p.poll() is not None and not self._readable(0):
                raise AssertionError("no start notice: " + self.notice.decode(errors="replace"))
            if self._readable(min(left, 0.2)):
                chunk = os.read(self.p.stderr.fileno(), 4096)
                if not chunk:
                    raise AssertionError("no start notice: " + self.notice.decode(errors="replace"))
                self.notice += chunk
        m = re.search(rb"http://(\S+):(\d+)/", self.notice)
        self.port = int(m.group(2))
        # The rest of standard error is read as it comes, so that the
        # server never waits on a full pipe.
        self.err = b""
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        if stdin is None and "--serve-token-file" not in args:
            self.wait_ended()

    def wait_ended(self):
        """Until the whole capture is read: a finished file's routes are complete."""
        deadline = time.monotonic() + 30
        while self.metrics().get("varnok_input_ended") != "1":
            assert time.monotonic() < deadline, "the capture was not read to its end"
            time.sleep(0.02)

    def _readable(self, timeout):
        sel = selectors.DefaultSelector()
        sel.register(self.p.stderr, selectors.EVENT_READ)
        ready = sel.select(timeout)
        sel.close()
        return bool(ready)

    def _drain(self):
        for chunk in iter(lambda: self.p.stderr.read1(65536), b""):
            self.err += chunk

    def request(self, path, method="GET", headers=None, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            c.putheader("Host", host if host is not None else "127.0.0.1:%d" % self.port)
            for k, v in (headers or {}).items():
                c.putheader(k, v)
            c.endheaders()
            r = c.getresponse()
            body = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, body
        finally:
            c.close()

    def get(self, path, **kw):
        status, headers, body = self.request(path, **kw)
        assert status == 200, (path, status, body[:300])
        return body

    def raw(self, data, timeout=5):
        """The bytes sent as they are; what comes back until the server closes."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            s.sendall(data)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got
                got += chunk
        finally:
            s.close()

    def events(self, path="/events", headers=None, until=None, timeout=10):
        """The events of a stream, read until until(events) holds."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            req = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (path, self.port)
            for k, v in (headers or {}).items():
                req += "%s: %s\r\n" % (k, v)
            s.sendall((req + "\r\n").encode())
            data = b""
            deadline = time.monotonic() + timeout
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            head, _, data = data.partition(b"\r\n\r\n")
            while True:
                got = events_of(data[: data.rfind(b"\n\n") + 2])
                if until(got):
                    return head, got
                if time.monotonic() > deadline:
                    raise AssertionError("stream stopped at %d events" % len(got))
                chunk = s.recv(65536)
                if not chunk:
                    return head, events_of(data)
                data += chunk
        finally:
            s.close()

    def metrics(self):
        values = {}
        for line in self.get("/metrics").decode().splitlines():
            if line and not line.startswith("#"):
                name, _, value = line.rpartition(" ")
                values[name] = value
        return values

    def stop(self, expect=0):
        self.p.send_signal(signal.SIGTERM)
        try:
            status = self.p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise AssertionError("the server did not stop on SIGTERM")
        assert status == expect, status
        return status

    def rss_kib(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.p.stderr.close()


def serve(*args, **kw):
    return Server(list(args) + ["--serve", "127.0.0.1:0"], **kw)


def json_lines(capture, *options):
    status, out, _ = batch(["--json"] + list(options) + [capture])
    assert status == 0
    return out


class RoutesAgainstBatchOutputs(unittest.TestCase):
    def test_each_route_is_the_batch_output_of_the_same_packets(self):
        for capture, options in ((EXAMPLE, []), (MIXED, []), (MIXED, ["--station=north-1"])):
            with self.subTest(capture=os.path.basename(capture), options=options):
                jsonl = json_lines(capture, *options)
                _, _, summary = batch(["--json", "--stats"] + options + [capture])
                _, page, _ = batch(["--html"] + options + [capture])
                with serve(*(options + [capture])) as s:
                    self.assertEqual(s.get("/packets.jsonl"), jsonl)
                    self.assertEqual(s.get("/summary.json"), summary)
                    # The served page is the written one with its live
                    # script and its settings after the page's own, allowed
                    # by its hash, and its own server allowed to fetch from.
                    served = s.get("/")
                    live = re.search(rb'<script type="application/json" id="varnok-live">\{"keep":100000,'
                                     rb'"reported":\d+,"ended":true\}</script>\n<script>(.*?)</script>\n(?=</body>)', served, re.S)
                    self.assertIsNotNone(live)
                    policy = re.search(rb'Content-Security-Policy" content="([^"]*)"', page).group(1)
                    scripts = policy.split(b"'; style-src")[0]
                    live_hash = base64.b64encode(hashlib.sha256(live.group(1)).digest())
                    served_policy = policy.replace(scripts, scripts + b"' 'sha256-" + live_hash, 1) + b"; connect-src 'self'"
                    self.assertEqual(served[:live.start()] + served[live.end():], page.replace(policy, served_policy, 1))
                    # Its summary section alone, for the live page to draw
                    # its totals and charts again: the number reported in
                    # place of the summary's object.
                    section = re.search(rb"<section id=\"varnok-summary\" data-summary='[^']*'>\n.*?</section>\n",
                                        page, re.S).group(0)
                    reported = json.loads(summary)["reported"]
                    self.assertEqual(s.get("/summary.html"),
                                     re.sub(rb"data-summary='[^']*'", b'data-reported="%d" data-ended="true"' % reported, section))
                    lines = jsonl.splitlines()
                    _, got = s.events(until=lambda e: len(e) >= len(lines))
                    self.assertEqual([e["data"] for e in got], lines)
                    self.assertEqual([e["id"] for e in got],
                                     [str(json.loads(l)["line"]).encode() for l in lines])
                    self.assertEqual(s.get("/healthz"), b"ok\n")
                    s.stop()

    def test_head_answers_as_get_without_a_body(self):
        with serve(EXAMPLE) as s:
            for path in ("/", "/packets.jsonl", "/summary.json", "/summary.html", "/metrics", "/healthz", "/events"):
                with self.subTest(path=path):
                    status, headers, body = s.request(path, method="HEAD")
                    g_status, g_headers, g_body = s.request(path) if path != "/events" else (200, headers, b"")
                    self.assertEqual((status, body), (g_status, b""))
                    self.assertEqual(headers.get("content-type"), g_headers.get("content-type"))
                    if "content-length" in g_headers:
                        self.assertEqual(headers.get("content-length"), str(len(g_body)))
            s.stop()


class Security(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = serve(EXAMPLE)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.s.__exit__()

    def test_every_answer_carries_the_policy_and_nosniff(self):
        cases = [
            ("GET", "/", 200), ("GET", "/nothing", 404), ("GET", "/packets.jsonl?party=x", 400),
            ("POST", "/", 405), ("PUT", "/packets.jsonl", 405), ("DELETE", "/", 405), ("OPTIONS", "*", 405),
            ("TRACE", "/", 405), ("PATCH", "/metrics", 405), ("BREW", "/", 405),
            # Nothing of the file system, however the path is written.
            ("GET", "/../../../../etc/passwd", 404), ("GET", "/%2e%2e/%2e%2e/etc/passwd", 404),
            ("GET", "//etc/passwd", 404), ("GET", "/events/../../etc/passwd", 404),
            ("GET", "/packets.jsonl/../../../etc/passwd", 404), ("GET", "/..%2f..%2fetc%2fpasswd", 404),
            ("GET", "/index.html", 404), ("GET", "/page.js", 404), ("GET", "/%00", 404),
        ]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                got, headers, body = self.s.request(path, method=method)
                self.assertEqual(got, status, body)
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                self.assertIn("default-src 'none'", headers.get("content-security-policy", ""))
                self.assertNotIn(b"root:", body)
                if status == 405:
                    self.assertEqual(headers.get("allow"), "GET, HEAD")
        # The page's policy is its own, with its stream allowed.
        _, headers, _ = self.s.request("/")
        self.assertIn("script-src 'sha256-", headers["content-security-policy"])
        self.assertIn("connect-src 'self'", headers["content-security-policy"])

    def test_loopback_names_only(self):
        port = self.s.port
        cases = [
            ("127.0.0.1:%d" % port, 200), ("localhost:%d" % port, 200), ("LocalHost", 200), ("127.9.8.7", 200),
            ("[::1]:%d" % port, 200), ("localhost.:%d" % port, 200),
            ("evil.example", 421), ("evil.example:%d" % port, 421), ("127.0.0.1.evil.example", 421),
            ("localhost.evil.example", 421), ("10.0.0.1:%d" % port, 421), ("[::2]", 421), ("[::1", 421),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                got, headers, _ = self.s.request("/healthz", host=host)
                self.assertEqual(got, status)
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
        # HTTP/1.1 without a Host at all.
        self.assertTrue(self.s.raw(b"GET /healthz HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 400"))
        self.assertTrue(self.s.raw(b"GET /healthz HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.1 421"))

    def test_limits_on_what_a_request_may_be(self):
        big = b"X-Filler: " + b"a" * 20000 + b"\r\n"
        cases = [
            ("headers too large", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big + b"\r\n", b"431"),
            ("request line too long", b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"431"),
            ("many small headers", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"A: b\r\n" * 3000 + b"\r\n", b"431"),
            ("a body", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", b"413"),
            ("not HTTP", b"HELLO THERE\r\n\r\n", b"400"),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                try:
                    got = self.s.raw(data)
                except ConnectionResetError:
                    got = b"reset"
                self.assertTrue(got.startswith(b"HTTP/1.1 " + status) or got == b"reset", got[:100])
        self.assertEqual(self.s.get("/healthz"), b"ok\n")


    def test_pages_and_lists_sent_at_once_are_few(self):
        """Each holds its packets until sent: slow readers cannot pile them up."""
        # Each list larger than the most a socket's send buffer may grow
        # to (4 MiB), so that none can be all on its way.
        larger = os.path.join(WORK, "larger.txt")
        with open(larger, "wb") as f:
            subprocess.run([GEN_CAPTURE, "12000", "mixed"], stdout=f, stderr=subprocess.DEVNULL, check=True)
        with serve(larger) as s:
            stalled = []
            for _ in range(8):
                c = socket.socket()
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c.connect(("127.0.0.1", s.port))
                c.sendall(b"GET /packets.jsonl HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                stalled.append(c)
            deadline = time.monotonic() + 10
            status = None
            while status != 503 and time.monotonic() < deadline:
                status, headers, _ = s.request("/")
                time.sleep(0.05)
            self.assertEqual(status, 503)
            self.assertEqual(headers.get("retry-after"), "1")
            self.assertEqual(s.request("/healthz")[0], 200)
            for c in stalled:
                c.close()
            deadline = time.monotonic() + 15
            while s.request("/packets.jsonl?count=1")[0] != 200:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            s.stop()


class Selections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = serve(MIXED)
        first = json.loads(json_lines(MIXED).splitlines()[0])
        cls.party = first["sender"]
        cls.man = first["man"]

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.s.__exit__()

    def test_queries_select_as_the_options(self):
        cases = [
            ("party=%d" % self.party, ["--party=%d" % self.party]),
            ("man=%d,%d" % (self.man, self.party), ["--man=%d,%d" % (self.man, self.party)]),
            ("type=text", ["--type=text"]),
            ("type=hp+data,3", ["--type=hp data,3"]),
            ("type=hp%20data", ["--type=hp data"]),
            ("body=email,icalendar", ["--body=email,icalendar"]),
            ("body=dump", ["--body=dump"]),
            ("since=2001-01-01T12:00", ["--since=2001-01-01T12:00"]),
            ("until=2001-01-01", ["--until=2001-01-01"]),
            ("no-repeats", ["--no-repeats"]),
            ("bad-crc", ["--bad-crc"]),
            ("leftover&type=text", ["--leftover", "--type=text"]),
            ("count=5", ["--count=5"]),
            ("count=3&count=2", ["--count=3", "--count=2"]),
            ("type=4&no-repeats&count=7", ["--type=4", "--no-repeats", "--count=7"]),
            ("party=%d&body=email" % self.party, ["--party=%d" % self.party, "--body=email"]),
            # The text, in any case, of the body as decoded again.
            ("grep=Re", ["--grep=Re"]),
            ("grep=rE", ["--grep=rE"]),
            ("grep=the&grep=Re", ["--grep=the", "--grep=Re"]),
            ("grep=%52e&type=text", ["--grep=Re", "--type=text"]),
            ("grep=a+b", ["--grep=a b"]),
            ("grep=Re&count=4", ["--grep=Re", "--count=4"]),
            ("grep=Re&leftover", ["--grep=Re", "--leftover"]),
        ]
        for query, options in cases:
            with self.subTest(query=query):
                self.assertEqual(self.s.get("/packets.jsonl?" + query), json_lines(MIXED, *options))
        # A stream selects the same way.
        want = json_lines(MIXED, "--type=text").splitlines()
        _, got = self.s.events("/events?type=text", until=lambda e: len(e) >= len(want))
        self.assertEqual([e["data"] for e in got], want)

    def test_a_bad_query_is_a_400_with_the_options_message(self):
        cases = [
            ("party=x", ["--party=x"]), ("party=", ["--party="]), ("party", ["--party="]),
            ("man=16777216", ["--man=16777216"]), ("type=nope", ["--type=nope"]), ("body=mp3", ["--body=mp3"]),
            ("since=2001-13-01", ["--since=2001-13-01"]), ("until=2001-02-29", ["--until=2001-02-29"]),
            ("count=0", ["--count=0"]), ("count=-1", ["--count=-1"]), ("type=text&party=1,,2", ["--party=1,,2"]),
            ("grep=", ["--grep="]), ("grep", ["--grep="]),
            ("since=2002&until=2001", ["--since=2002", "--until=2001"]),
            # The run's rules are what watch-only asks for: this run has none.
            ("watch-only", ["--watch-only"]),
        ]
        for query, options in cases:
            with self.subTest(query=query):
                status, headers, body = self.s.request("/packets.jsonl?" + query)
                self.assertEqual(status, 400)
                cli_status, _, err = batch(options + [MIXED])
                self.assertEqual(cli_status, 2)
                message = err.decode().strip().splitlines()[0]
                self.assertEqual(body.decode(), "400 Bad Request: " + message + "\n")
                self.assertEqual(self.s.request("/events?" + query)[0], 400)
        for query in ("colour=red", "no-repeats=yes", "bad-crc=1", "m=1", "path=/etc/passwd", "watch=x",
                      "watch-only=1", "on-watch=true", "json"):
            with self.subTest(query=query):
                self.assertEqual(self.s.request("/packets.jsonl?" + query)[0], 400)


    def test_watch_only_selects_what_the_runs_rules_matched(self):
        rules = os.path.join(WORK, "rules")
        with open(rules, "w") as f:
            f.write("texts: --type=text\nlate: --since=2005 --grep=Re\n")
        with Server([MIXED, "--watch", rules, "--serve", "127.0.0.1:0"]) as s:
            cases = [
                ("", ["--watch", rules]),
                ("watch-only", ["--watch", rules, "--watch-only"]),
                ("watch-only&type=status", ["--watch", rules, "--watch-only", "--type=status"]),
                ("watch-only&grep=Re", ["--watch", rules, "--watch-only", "--grep=Re"]),
            ]
            for query, options in cases:
                with self.subTest(query=query):
                    want = json_lines(MIXED, *options)
                    self.assertEqual(s.get("/packets.jsonl?" + query), want)
            s.stop()


class Streams(unittest.TestCase):
    def test_last_event_id_resumes_from_the_packets_kept(self):
        lines = json_lines(EXAMPLE).splitlines()
        ids = [json.loads(l)["line"] for l in lines]
        with serve(EXAMPLE) as s:
            cases = [(0, lines), (ids[2], lines[3:]), (ids[2] + 1, lines[3:]), (ids[-1] - 1, lines[-1:])]
            for last, want in cases:
                with self.subTest(last=last):
                    _, got = s.events(headers={"Last-Event-ID": str(last)}, until=lambda e: len(e) >= len(want))
                    self.assertEqual([e["data"] for e in got], want)
                    # As a parameter, for a new stream that cannot send the
                    # header; a selection beside it; the header, where a
                    # resumption sends it, before it.
                    _, got = s.events("/events?last-event-id=%d" % last, until=lambda e: len(e) >= len(want))
                    self.assertEqual([e["data"] for e in got], want)
                    _, got = s.events("/events?type=4&last-event-id=%d" % last,
                                      until=lambda e: len(e) >= sum(b'"type_code":4' in l for l in want))
                    self.assertEqual([e["data"] for e in got], [l for l in want if b'"type_code":4' in l])
                    _, got = s.events("/events?last-event-id=%d" % ids[-1], headers={"Last-Event-ID": str(last)},
                                      until=lambda e: len(e) >= len(want))
                    self.assertEqual([e["data"] for e in got], want)
            s.stop()
        # Kept: the last three; resuming before them is told how many it missed.
        with Server([EXAMPLE, "--serve", "127.0.0.1:0", "--serve-keep", "3"]) as s:
            _, got = s.events(headers={"Last-Event-ID": str(ids[0])}, until=lambda e: len(e) >= 4)
            self.assertEqual(got[0].get("event"), b"skipped")
            self.assertEqual(json.loads(got[0]["data"]), {"skipped": len(lines) - 1 - 3})
            self.assertEqual([e["data"] for e in got[1:]], lines[-3:])
            self.assertEqual(s.get("/packets.jsonl"), b"".join(l + b"\n" for l in lines[-3:]))
            self.assertIn(b"Only the last 3 of %d packets are shown" % len(lines), s.get("/"))
            s.stop()

    def test_live_input_reaches_a_stream_and_a_stop_ends_it(self):
        with open(EXAMPLE, "rb") as f:
            capture = f.read().splitlines(keepends=True)
        lines = json_lines(EXAMPLE).splitlines()
        with serve("--json", "-", stdin=subprocess.PIPE) as s:
            got = []
            sock = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            sock.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
            data = b""
            # The capture in halves: the packets of each half come before
            # the next is written.
            half = len(capture) // 2
            for part, enough in ((capture[:half], 1), (capture[half:], len(lines))):
                s.p.stdin.write(b"".join(part))
                s.p.stdin.flush()
                deadline = time.monotonic() + 10
                while True:
                    body = data.partition(b"\r\n\r\n")[2]
                    got = events_of(body[: body.rfind(b"\n\n") + 2])
                    if len(got) >= enough:
                        break
                    self.assertLess(time.monotonic(), deadline)
                    data += sock.recv(65536)
            s.p.stdin.close()
            # Live input stamps each packet with its time of arrival.
            unstamped = [dict(json.loads(l), received=None) for l in lines]
            self.assertEqual([dict(json.loads(e["data"]), received=None) for e in got], unstamped)
            # Standard input has ended: the server goes on until stopped.
            time.sleep(0.2)
            self.assertIsNone(s.p.poll())
            self.assertEqual(s.get("/healthz"), b"ok\n")
            started = time.monotonic()
            s.p.send_signal(signal.SIGTERM)
            sock.settimeout(5)
            while sock.recv(65536):
                pass
            self.assertEqual(s.p.wait(timeout=5), 0)
            self.assertLess(time.monotonic() - started, 5)
            sock.close()


    def test_a_stop_closes_the_listener_and_every_stream(self):
        """SIGINT and SIGTERM, of a finished file and of a follow: the status is the run's without --serve."""
        for sig in (signal.SIGINT, signal.SIGTERM):
            for follow in ([], ["--follow"]):
                with self.subTest(signal=sig.name, follow=follow):
                    plain = subprocess.Popen([VARNOK] + follow + [EXAMPLE], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
                    if follow:
                        time.sleep(0.3)
                        plain.send_signal(sig)
                    usual = plain.wait(timeout=10)
                    with serve(*(follow + [EXAMPLE]), stdin=subprocess.DEVNULL if follow else None) as s:
                        streams = open_streams(s.port, 3)
                        for c in streams:
                            c.settimeout(5)
                            while b"\r\n\r\n" not in c.recv(65536):
                                pass
                        idle = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                        half = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                        half.sendall(b"GET /healthz HTTP/1.1\r\nHo")
                        started = time.monotonic()
                        s.p.send_signal(sig)
                        for c in streams + [idle, half]:
                            while c.recv(65536):
                                pass
                        closed = time.monotonic() - started
                        self.assertLess(closed, 1.0)
                        self.assertEqual(s.p.wait(timeout=5), usual)
                        with self.assertRaises(OSError):
                            socket.create_connection(("127.0.0.1", s.port), timeout=1).close()
                        for c in streams + [idle, half]:
                            c.close()


class Tokens(unittest.TestCase):
    TOKEN = "s3cret-Token.123"

    def setUp(self):
        self.file = os.path.join(WORK, "token")
        with open(self.file, "w") as f:
            f.write(self.TOKEN + "\n")

    def test_a_token_is_asked_for_and_kept_by_a_cookie(self):
        with Server([EXAMPLE, "--serve", "127.0.0.1:0", "--serve-token-file", self.file]) as s:
            cases = [
                ("/healthz", {}, 401), ("/healthz", {"Authorization": "Bearer " + self.TOKEN}, 200),
                ("/healthz", {"Authorization": "bearer " + self.TOKEN}, 200),
                ("/healthz", {"Authorization": "Bearer " + self.TOKEN + "x"}, 401),
                ("/healthz", {"Authorization": "Bearer"}, 401), ("/healthz", {"Authorization": "Basic eDp5"}, 401),
                ("/healthz?token=" + self.TOKEN, {}, 200), ("/healthz?token=wrong", {}, 401),
                ("/healthz?token=", {}, 401),
                ("/healthz", {"Cookie": "varnok_token=" + self.TOKEN}, 200),
                ("/healthz", {"Cookie": "a=b; varnok_token=" + self.TOKEN}, 200),
                ("/healthz", {"Cookie": "varnok_token=nope"}, 401),
                ("/events", {}, 401), ("/metrics", {}, 401), ("/packets.jsonl", {}, 401), ("/", {}, 401),
            ]
            for path, headers, status in cases:
                with self.subTest(path=path, headers=headers):
                    got, answer, _ = s.request(path, headers=headers)
                    self.assertEqual(got, status)
                    if status == 401:
                        self.assertEqual(answer.get("www-authenticate"), "Bearer")
            # The page's link with the token: a cookie, and the address
            # without it.
            status, headers, _ = s.request("/?token=" + self.TOKEN + "&x=1")
            self.assertEqual(status, 303)
            self.assertEqual(headers["location"], "/?x=1")
            self.assertIn("varnok_token=" + self.TOKEN, headers["set-cookie"])
            self.assertIn("HttpOnly", headers["set-cookie"])
            self.assertIn("SameSite=Strict", headers["set-cookie"])
            s.stop()

    def test_off_loopback_a_token_is_needed(self):
        with Server([EXAMPLE, "--serve", "0.0.0.0:0"], expect_start=False) as s:
            s.p.wait(timeout=10)
            err = s.p.stderr.read()
            self.assertEqual(s.p.returncode, 2)
            self.assertIn(b"needs a token (--serve-token-file)", err)
        # With one, the notice says the page can be reached from the
        # network; the test still talks to loopback only.
        with Server([EXAMPLE, "--serve", "0.0.0.0:0", "--serve-token-file", self.file]) as s:
            self.assertIn(b"reached from the network", s.notice)
            self.assertEqual(s.request("/healthz", host="anything.example")[0], 401)
            self.assertEqual(s.request("/healthz", host="anything.example",
                                       headers={"Authorization": "Bearer " + self.TOKEN})[0], 200)
            s.stop()

    def test_refused_starts(self):
        empty = os.path.join(WORK, "empty-token")
        open(empty, "w").close()
        blank = os.path.join(WORK, "blank-token")
        with open(blank, "w") as f:
            f.write("two words\n")
        cases = [
            (["--serve", "localhost:0", "--serve-token-file", os.path.join(WORK, "missing")], 1, b"cannot read"),
            (["--serve", "127.0.0.1:0", "--serve-token-file", empty], 1, b"first line"),
            (["--serve", "127.0.0.1:0", "--serve-token-file", blank], 1, b"first line"),
            (["--serve", "300.1.2.3:0"], 2, b"not an IP address"),
            (["--serve", "99999"], 2, b"is not an address to serve on"),
            (["--serve", "[::1]8080"], 2, b"is not an address to serve on"),
            (["--serve-keep", "0", "--serve", "0"], 2, b"is not a number of packets"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = subprocess.run([VARNOK, EXAMPLE] + args, capture_output=True, timeout=10)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr)
        # A port already taken.
        with serve(EXAMPLE) as s:
            r = subprocess.run([VARNOK, EXAMPLE, "--serve", str(s.port)], capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"cannot serve on 127.0.0.1 port %d" % s.port, r.stderr)
            s.stop()


class Metrics(unittest.TestCase):
    def test_metrics_count_the_packets_and_pass_promtool(self):
        packets = [json.loads(l) for l in json_lines(MIXED).splitlines()]
        with serve(MIXED) as s:
            text = s.get("/metrics")
            check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            m = s.metrics()
            summary = json.loads(s.get("/summary.json"))
            self.assertEqual(m["varnok_packets_total"], str(len(packets)))
            for code in sorted({p["type_code"] for p in packets}):
                key = [k for k in m if k.startswith('varnok_type_packets_total{code="%d",' % code)]
                self.assertEqual([m[k] for k in key], [str(sum(p["type_code"] == code for p in packets))])
            self.assertEqual(m["varnok_bad_crc_packets_total"], str(sum(p["bad_crc"] for p in packets)))
            self.assertEqual(m["varnok_repeated_packets_total"], str(sum(p["repeat"] for p in packets)))
            self.assertEqual(m["varnok_leftover_packets_total"], str(sum(p["leftover_bytes"] != 0 for p in packets)))
            self.assertEqual(m["varnok_lines_read_total"], str(summary["lines"]))
            self.assertEqual(m["varnok_kept_packets"], str(len(packets)))
            self.assertEqual(int(m["varnok_http_clients"]), 1)  # this request's
            s.stop()

    def test_the_brokers_queue_and_drops_under_mqtt(self):
        """A broker that is not there: the queue fills, and the rest is dropped."""
        total = len(json_lines(MIXED).splitlines())
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        args = [MIXED, "--mqtt", "mqtt://127.0.0.1:%d" % port, "--mqtt-queue", "10", "--mqtt-timeout", "1",
                "--serve", "127.0.0.1:0"]
        with Server(args) as s:
            text = s.get("/metrics")
            check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            m = s.metrics()
            # At most ten, and fewer where their bytes fill the queue first.
            queued = int(m["varnok_broker_queued_packets"])
            self.assertTrue(0 < queued <= 10, queued)
            self.assertEqual(int(m["varnok_broker_dropped_packets_total"]), total - queued)
            s.stop(expect=1)
        # Without --mqtt there is no broker to tell of.
        with serve(EXAMPLE) as s:
            self.assertFalse([k for k in s.metrics() if k.startswith("varnok_broker_")])
            s.stop()

    def test_a_prometheus_server_scrapes_the_counter(self):
        packets = len(json_lines(EXAMPLE).splitlines())
        with serve(EXAMPLE) as s:
            ui = socket.socket()
            ui.bind(("127.0.0.1", 0))
            ui_port = ui.getsockname()[1]
            ui.close()
            config = os.path.join(WORK, "prometheus.yml")
            with open(config, "w") as f:
                f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                        "scrape_configs:\n  - job_name: varnok\n    static_configs:\n"
                        "      - targets: ['127.0.0.1:%d']\n" % s.port)
            data = tempfile.mkdtemp(dir=WORK)
            prom = subprocess.Popen(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + data,
                                     "--web.listen-address=127.0.0.1:%d" % ui_port],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                query = "/api/v1/query?query=" + urllib.parse.quote("varnok_packets_total")
                value = None
                deadline = time.monotonic() + 60
                while value is None and time.monotonic() < deadline:
                    time.sleep(0.5)
                    try:
                        c = http.client.HTTPConnection("127.0.0.1", ui_port, timeout=5)
                        c.request("GET", query)
                        answer = json.loads(c.getresponse().read())
                        c.close()
                    except (OSError, ValueError):
                        continue
                    result = answer.get("data", {}).get("result", [])
                    if result:
                        value = result[0]["value"][1]
                self.assertEqual(value, str(packets))
            finally:
                prom.terminate()
                prom.wait(timeout=30)
            s.stop()


def open_streams(port, count, path="/events"):
    socks = []
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        c.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
        socks.append(c)
    return socks


class Load(unittest.TestCase):
    def test_two_hundred_streams_while_a_capture_is_replayed(self):
        """Every client gets every packet, or is told what it skipped."""
        with open(MIXED, "rb") as f:
            capture = f.read()
        want = [json.loads(l)["line"] for l in json_lines(MIXED).splitlines()]
        with serve("-", stdin=subprocess.PIPE) as s:
            socks = open_streams(s.port, 200)
            sel = selectors.DefaultSelector()
            state = {}
            for c in socks:
                c.setblocking(False)
                sel.register(c, selectors.EVENT_READ)
                state[c] = {"data": b"", "ids": [], "skipped": 0}
            # All 200 are streaming before the capture comes.
            deadline = time.monotonic() + 30
            while int(s.metrics()["varnok_http_event_streams"]) < 200 and time.monotonic() < deadline:
                time.sleep(0.05)
            writer = threading.Thread(target=lambda: (s.p.stdin.write(capture), s.p.stdin.close()))
            writer.start()
            done = set()
            deadline = time.monotonic() + 60
            while len(done) < len(socks) and time.monotonic() < deadline:
                for key, _ in sel.select(0.5):
                    c = key.fileobj
                    st = state[c]
                    chunk = c.recv(1 << 20)
                    if not chunk:
                        sel.unregister(c)
                        done.add(c)
                        continue
                    st["data"] += chunk
                    body = st["data"].partition(b"\r\n\r\n")[2]
                    cut = body.rfind(b"\n\n")
                    if cut < 0:
                        continue
                    for e in events_of(body[: cut + 2]):
                        if e.get("event") == b"skipped":
                            st["skipped"] += json.loads(e["data"])["skipped"]
                        elif "id" in e:
                            st["ids"].append(int(e["id"]))
                    st["data"] = st["data"][: st["data"].find(b"\r\n\r\n") + 4] + body[cut + 2:]
                    if len(st["ids"]) + st["skipped"] >= len(want):
                        sel.unregister(c)
                        done.add(c)
            writer.join(timeout=10)
            self.assertEqual(len(done), len(socks))
            for c in socks:
                st = state[c]
                self.assertEqual(len(st["ids"]) + st["skipped"], len(want))
                self.assertEqual(st["ids"], sorted(st["ids"]))
                if st["skipped"] == 0:
                    self.assertEqual(st["ids"], want)
                c.close()
            s.stop()


class BadClients(unittest.TestCase):
    def test_the_server_survives_bad_clients_within_its_memory(self):
        big = os.path.join(WORK, "big.txt")
        with open(big, "wb") as f:
            subprocess.run([GEN_CAPTURE, "100000", "mixed"], stdout=f, stderr=subprocess.DEVNULL, check=True)
        json_bytes = len(json_lines(big))
        keep = 1000
        with Server(["-", "--serve", "127.0.0.1:0", "--serve-keep", str(keep)], stdin=subprocess.PIPE) as s:
            # A client that never reads, with a small window.
            never = socket.socket()
            never.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            never.connect(("127.0.0.1", s.port))
            never.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            # A client that sends a byte a second.
            slow = socket.create_connection(("127.0.0.1", s.port), timeout=20)
            slow_result = {}

            def trickle():
                started = time.monotonic()
                try:
                    for byte in b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n":
                        slow.send(bytes([byte]))
                        time.sleep(1)
                        if time.monotonic() - started > 20:
                            break
                    slow_result["answer"] = slow.recv(100)
                except OSError as e:
                    slow_result["answer"] = repr(e).encode()
                slow_result["after"] = time.monotonic() - started

            t = threading.Thread(target=trickle)
            t.start()
            # A thousand connections opened and dropped, some with half a
            # request.
            for i in range(1000):
                c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
                if i % 3 == 0:
                    c.sendall(b"GET /events HTTP/1.1\r\nHo")
                c.close()
            with open(big, "rb") as f:
                s.p.stdin.write(f.read())
            s.p.stdin.close()
            deadline = time.monotonic() + 60
            while s.metrics()["varnok_input_ended"] != "1" and time.monotonic() < deadline:
                time.sleep(0.1)
            # Still answering, at once.
            c = socket.create_connection(("127.0.0.1", s.port), timeout=1)
            c.settimeout(1)
            c.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            self.assertTrue(c.recv(100).startswith(b"HTTP/1.1 200"))
            c.close()
            # The packets kept and a client's share, not the client's
            # backlog: its JSON alone would be json_bytes.
            rss = s.rss_kib() * 1024
            self.assertLess(rss, 40 << 20, "resident %d bytes with %d bytes of JSON sent" % (rss, json_bytes))
            self.assertGreater(json_bytes, 64 << 20)
            t.join(timeout=30)
            # The slow client is dropped after its ten seconds.
            self.assertLess(slow_result["after"], 20)
            self.assertFalse(slow_result["answer"].startswith(b"HTTP/1.1 200"))
            never.close()
            slow.close()
            self.assertEqual(s.get("/healthz"), b"ok\n")
            s.stop()


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
