#!/usr/bin/env python3
"""Runs every example command of the README and the manual page on the
example capture and compares what it prints with the answer worked out
here from the capture (examples/make_capture.py describes its packets).

    doc_examples.py VARNOK README MANUAL_PAGE EXAMPLE_CAPTURE EXAMPLE_REPORT [MOSQUITTO]

An example is a line of a README shell block, or a "$ " line of a manual
page example, that starts with varnok, receiver, sqlite3 or duckdb; a
here-document goes with the line that opens it. Each runs in one scratch
folder per document, in order, with capture.txt the example capture,
"receiver" writing it and "less" passing it on. Every example must have an
answer here, so a new one cannot go untested. The examples need jq and
sqlite3; without them the test is skipped (status 77), and CI installs
them. The DuckDB examples run only where duckdb is installed. A
mosquitto_sub example runs against the mosquitto broker MOSQUITTO, started
on a free loopback port (which "localhost" then stands for), while the
example capture is published to it; it is skipped when the tool is built
without its broker client (no MOSQUITTO given).
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77

SUBJECTS = "Pickup moved\nFwd: Harbour gate codes\n"
# time, sender -> addressee, body kind of the 7 packets, in capture order
PACKETS = [
    ("2001-11-23T17:42:00", 2101234, 3300411, "dump"),
    ("2001-11-23T17:45:00", 2105678, 2101242, "email"),
    ("2001-11-23T17:42:00", 2101234, 3300411, "dump"),
    ("2001-11-23T17:51:00", 2101234, 2105678, "email"),
    ("2001-11-23T17:58:00", 3300411, 2101234, "dump"),
    ("2001-11-23T18:03:00", 2105678, 3300411, "email"),
    ("2001-11-23T18:10:00", 2105678, 2101234, "icalendar"),
]
CONVERSATIONS = (
    "2101234|3300411|2|2001-11-23T17:42:00|2001-11-23T17:42:00\n"
    "2101234|2105678|1|2001-11-23T17:51:00|2001-11-23T17:51:00\n"
    "2105678|2101234|1|2001-11-23T18:10:00|2001-11-23T18:10:00\n"
    "2105678|2101242|1|2001-11-23T17:45:00|2001-11-23T17:45:00\n"
    "2105678|3300411|1|2001-11-23T18:03:00|2001-11-23T18:03:00\n"
    "3300411|2101234|1|2001-11-23T17:58:00|2001-11-23T17:58:00\n")
PER_HOUR = "2001-11-23 17:00|5\n2001-11-23 18:00|2\n"
SEPARATOR = "\n\n" + "=" * 75 + "\n"
REPORT = object()  # the example's whole text report


class packets_of_report:
    """The packets (0 to 6, in capture order) of the example's report, as
    a selection of them writes it."""

    def __init__(self, *picked):
        self.picked = picked
WAITS = object()   # a follow: it waits for more input until stopped


class subscribed:
    """A subscriber example: run while `publish` sends the example capture
    to the broker, then its output checked against `want`."""

    def __init__(self, publish, want):
        self.publish, self.want = publish, want


def filtered_report(out):
    """-m 2101234: the filter line, then its four packets (one a repeat)."""
    return (out.startswith("\nOnly parsing Mobitex Access Number (MAN): 2101234" + SEPARATOR)
            and out.count(SEPARATOR) == 4 and out.endswith("\n"))


def json_lines_at(*lines):
    """JSON Lines of the packets whose header blocks stand at these lines."""
    def check(out):
        try:
            return [json.loads(l)["line"] for l in out.splitlines()] == list(lines)
        except ValueError:
            return False
    return check


def duckdb_conversations(out):
    # DuckDB draws its own table; the counts and the first pair are what
    # matter here.
    return "2101234" in out and "3300411" in out and "2001-11-23 17:42:00" in out


def duckdb_per_hour(out):
    return "2001-11-23 17:00:00" in out and "2001-11-23 18:00:00" in out


ANSWERS = {
    "varnok capture.txt": REPORT,
    "varnok capture.txt | less": REPORT,
    "varnok -m 2101234 capture.txt | less": filtered_report,
    "varnok -m 2101234 capture.txt > van14.report": "",
    "receiver | varnok -": REPORT,
    "receiver | varnok --json - | jq -r '.body.subject // empty'": SUBJECTS,
    "varnok --follow capture.txt": WAITS,
    "varnok --follow --json -m 2101234 capture.txt >> van14.jsonl": WAITS,
    'varnok --follow --watch=watch.txt --on-watch=\'jq -r .sender | mail -s "$VARNOK_WATCH" me\' capture.txt': WAITS,
    "varnok --json capture.txt | jq -r '.body.subject // empty'": SUBJECTS,
    "varnok --json capture.txt | jq -r '\"\\(.time // \"no time\")  \\(.sender) -> \\(.addressee)  \\(.body.kind)\"'":
        "".join("%s  %d -> %d  %s\n" % p for p in PACKETS),
    "varnok --json --stats capture.txt | jq -r 'select(.body.kind == \"email\") | "
    "\"\\(.sender) \\(.body.message_type) \\(.body.subject // \"\")\"'":
        "2105678 original Pickup moved\n2101234 forwarded Fwd: Harbour gate codes\n2105678 encrypted \n",
    "varnok --json capture.txt > capture.jsonl": "",
    # Text and status packets of 2101234's from 17:00 on: the text message,
    # its repeat and the status packet; the first e-mails; the first packet
    # of 3300411's, after which the follow ends.
    "varnok --party=2101234 --type=text,status --since=2001-11-23T17:00 capture.txt": packets_of_report(0, 2, 4),
    "varnok --json --body=email --no-repeats capture.txt | jq -r '.body.subject // \"(encrypted)\"'":
        SUBJECTS + "(encrypted)\n",
    "varnok --follow --count=1 --man=3300411 capture.txt": packets_of_report(4),
    # The conversations of the summary, the most first, ties by sender
    # then addressee.
    "varnok --json --stats capture.txt 2>&1 >/dev/null | jq -r '.conversations[] | "
    "\"\\(.sender) -> \\(.addressee): \\(.packets)\"'": "".join(
        "%d -> %d: %d\n" % t for t in [(2101234, 3300411, 2), (2101234, 2105678, 1), (2105678, 2101234, 1),
                                       (2105678, 2101242, 1), (2105678, 3300411, 1), (3300411, 2101234, 1)]),
    # Of the three e-mails only the forwarded one (line 24) is 2101234's.
    "varnok --json --body=email --party=2101234 --since=2001-11-23 --until=2001-11-23 --count=3 capture.txt":
        json_lines_at(24),
    "varnok --threads=0 --party=2101234 capture.txt > van14.report": "",
    "varnok --threads=8 --json capture.txt | jq -r '.body.subject // empty'": SUBJECTS,
    "varnok --follow --station north --mqtt mqtt://localhost capture.txt > /dev/null": WAITS,
    "mosquitto_sub -h localhost -t 'varnok/+/packets' -C 7 | jq -r '\"\\(.station)  \\(.time // \"no time\")  "
    "\\(.sender) -> \\(.addressee)  \\(.body.kind)\"'": subscribed(
        "varnok --station north --mqtt mqtt://localhost capture.txt > /dev/null",
        "".join("north  %s  %d -> %d  %s\n" % p for p in PACKETS)),
    "varnok --html capture.txt > capture.html": "",
    "varnok --csv capture.txt > capture.csv": "",
    "sqlite3 packets.db '.import --csv capture.csv packets' \"SELECT sender, count(*) FROM packets "
    "GROUP BY sender ORDER BY 2 DESC, 1\"": "2101234|3\n2105678|3\n3300411|1\n",
    "varnok --output=text:day.report --output=json:day.jsonl --output=html:day.html "
    "--output=stats:day-summary.json capture.txt": "",
    "varnok --html -m 2101234 capture.txt > van14.html": "",
    "receiver | varnok --html - > tonight.html": "",
    "sqlite3 traffic.db <<'EOF'": "",
    "sqlite3 traffic.db \"SELECT sender, addressee, count(*), min(time), max(time) FROM packets "
    "GROUP BY 1, 2 ORDER BY 3 DESC, 1, 2\"": CONVERSATIONS,
    "sqlite3 traffic.db \"SELECT strftime('%Y-%m-%d %H:00', time) AS hour, count(*) FROM packets "
    "GROUP BY hour\"": PER_HOUR,
    "sqlite3 traffic.db '.mode ascii' '.separator \"\\037\" \"\\n\"' 'CREATE TABLE raw(line TEXT)' "
    "'.import capture.jsonl raw'": "",
    "sqlite3 traffic.db \"SELECT strftime('%Y-%m-%d %H:00', json_extract(line, '$.time')) AS hour, "
    "count(*) FROM raw GROUP BY hour\"": PER_HOUR,
    "duckdb -c \"SELECT sender, addressee, count(*) AS packets, min(time), max(time) FROM "
    "read_json_auto('capture.jsonl') GROUP BY ALL ORDER BY packets DESC, sender, addressee\"": duckdb_conversations,
    "duckdb -c \"SELECT date_trunc('hour', time) AS hour, count(*) AS packets FROM "
    "read_json_auto('capture.jsonl') GROUP BY hour ORDER BY hour\"": duckdb_per_hour,
}

STARTS = ("varnok ", "receiver |", "sqlite3 ", "duckdb ", "mosquitto_sub ")
# The example capture is too small to be read on several threads.
SMALL_FOR_THREADS = b"\nvarnok: --threads: the capture is smaller than 4 MiB, on one thread\n"


def with_here_documents(lines):
    """Commands: lines that start an example, each with its here-document."""
    out, i = [], 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not line.startswith(STARTS):
            continue
        body = []
        m = re.search(r"<<'(\w+)'", line)
        if m:
            while i < len(lines) and lines[i] != m.group(1):
                body.append(lines[i])
                i += 1
            i += 1
        out.append((line, body))
    return out


def readme_examples(text):
    blocks = re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M)
    return [c for b in blocks for c in with_here_documents(b.splitlines())]


def manual_examples(text):
    out = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE", text, re.S | re.M):
        lines = [l[2:] for l in block.splitlines() if l.startswith("$ ")]
        for escape, char in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\")):
            lines = [l.replace(escape, char) for l in lines]
        out += with_here_documents(lines)
    return out


class test_broker:
    """mosquitto on a free loopback port, logging what it receives, so that
    a subscription can be waited for."""

    def __init__(self, program):
        self.dir = tempfile.mkdtemp()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = os.path.join(self.dir, "mosquitto.conf")
        self.log = os.path.join(self.dir, "log")
        with open(conf, "w") as f:
            f.write("user root\nlistener %d 127.0.0.1\nallow_anonymous true\nlog_type all\nlog_dest file %s\n"
                    % (self.port, self.log))
        open(self.log, "w").close()
        self.proc = subprocess.Popen([program, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for(lambda: self.accepts())

    def accepts(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def subscriptions(self):
        return open(self.log, errors="replace").read().count("Received SUBSCRIBE")

    def wait_for(self, done, seconds=10):
        until = time.monotonic() + seconds
        while not done():
            if time.monotonic() > until or self.proc.poll() is not None:
                raise RuntimeError("the broker did not get there: " + open(self.log, errors="replace").read())
            time.sleep(0.02)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir)


def run_subscribed(script, want, scratch, env, broker):
    """The subscriber in the background, the capture published once it has
    subscribed; its output and status."""
    here = "localhost:%d" % broker.port
    # -W: the subscriber gives up by itself, should the test be cut short.
    functions = ("mosquitto_sub() { command mosquitto_sub -p %d -W 60 \"$@\"; }\n" % broker.port)
    seen = broker.subscriptions()
    sub = subprocess.Popen(["bash", "-c", functions + script], cwd=scratch, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    broker.wait_for(lambda: broker.subscriptions() > seen)
    pub = subprocess.run(["bash", "-c", want.publish.replace("mqtt://localhost", "mqtt://" + here)],
                         cwd=scratch, env=env, capture_output=True, timeout=60)
    try:
        out, err = sub.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        sub.kill()
        out, err = sub.communicate()
    if pub.returncode != 0:
        err += b"publisher: " + pub.stderr
    return subprocess.CompletedProcess(script, sub.returncode if pub.returncode == 0 else 1, out, err)


def run_examples(name, examples, varnok, capture, report, has_duckdb, broker):
    """The failures and the skipped examples."""
    failures = skipped = 0
    scratch = tempfile.mkdtemp()
    try:
        shutil.copy(capture, os.path.join(scratch, "capture.txt"))
        env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(varnok)) + os.pathsep + os.environ["PATH"])
        for command, here in examples:
            want = ANSWERS.get(command)
            if want is None:
                print("FAIL %s: no answer for the example %r" % (name, command))
                failures += 1
                continue
            if (want is WAITS or (command.startswith("duckdb ") and not has_duckdb) or
                    (isinstance(want, subscribed) and broker is None)):
                print("skip %s: %s" % (name, command))
                skipped += 1
                continue
            script = "receiver() { cat capture.txt; }\nless() { cat; }\n" + command + "\n"
            if here:
                script += "\n".join(here) + "\nEOF\n"
            if isinstance(want, subscribed):
                res = run_subscribed(script, want, scratch, env, broker)
            else:
                res = subprocess.run(["bash", "-c", script], cwd=scratch, env=env, capture_output=True, timeout=60)
            out = res.stdout.decode("utf-8", "replace")
            if isinstance(want, subscribed):
                ok = out == want.want
            elif want is REPORT:
                ok = res.stdout == report
            elif isinstance(want, packets_of_report):
                parts = report.decode()[:-1].split(SEPARATOR)[1:]
                ok = out == "".join(SEPARATOR + parts[i] for i in want.picked) + "\n"
            elif callable(want):
                ok = want(out)
            else:
                ok = out == want
            ok = ok and res.returncode == 0 and (res.stderr == b"" or "--stats" in command or
                                                 ("--threads" in command and res.stderr == SMALL_FOR_THREADS))
            print("%s %s: %s" % ("ok  " if ok else "FAIL", name, command))
            if not ok:
                failures += 1
                print("   status %d, out %r, err %r" % (res.returncode, out[:300], res.stderr[:300]))
    finally:
        shutil.rmtree(scratch)
    return failures, skipped


def main():
    varnok, readme, manual, capture, report_path = sys.argv[1:6]
    mosquitto = sys.argv[6] if len(sys.argv) > 6 else None
    missing = [tool for tool in ("jq", "sqlite3") if shutil.which(tool) is None]
    if missing:
        print("skipped: %s not installed" % ", ".join(missing))
        return SKIP
    report = open(report_path, "rb").read()
    has_duckdb = shutil.which("duckdb") is not None
    docs = [("README", readme_examples(open(readme, encoding="utf-8").read())),
            ("manual", manual_examples(open(manual, encoding="utf-8").read()))]
    broker = test_broker(mosquitto) if mosquitto else None
    try:
        results = [run_examples(name, ex, varnok, capture, report, has_duckdb, broker) for name, ex in docs]
    finally:
        if broker:
            broker.close()
    failures, skipped = sum(r[0] for r in results), sum(r[1] for r in results)
    total = sum(len(ex) for _, ex in docs)
    print("%d passed, %d failed, %d skipped" % (total - failures - skipped, failures, skipped))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
