#!/usr/bin/env python3
"""Writes examples/capture.txt: one evening's traffic of a small fleet.

It holds one packet of every kind the report knows: a plain text message,
an original, a forwarded and an encrypted e-mail, a calendar invitation, a
retransmission (a repeat) and a packet received with a bad CRC.

    python3 examples/make_capture.py > examples/capture.txt
"""

import datetime
import random
import sys

BLOCK = 18
EPOCH = datetime.datetime(1984, 1, 1)

# The fleet: two vans, the depot's terminal and the operator's mail gateway.
VAN_14 = 2101234
VAN_22 = 2101242
DEPOT = 3300411
GATEWAY = 2105678

TEXT, DATA, STATUS, HP_DATA = 1, 2, 3, 4
STORE_AND_FORWARD, DELIVERY_CONFIRMATION, ADDRESS_LIST = 0x01, 0x02, 0x04
DELIVERED_FROM_MAILBOX = 1 << 5


def minutes(when):
    return int((when - EPOCH).total_seconds()) // 60


def man(value):
    return value.to_bytes(3, "big")


def header(rosi, frame_id, seq, blocks, sender, addressee, state, ptype,
           when, packet_id):
    return (man(rosi) + bytes([frame_id, seq, blocks]) + man(sender)
            + man(addressee) + bytes([state, ptype])
            + minutes(when).to_bytes(3, "big") + bytes([packet_id]))


def field(text):
    raw = text.encode("ascii")
    return bytes([len(raw)]) + raw


def gap(count):
    return bytes(count)


def mime(source, destination, msg_type, to, sender, subject, text):
    body = b"CMIME" + gap(4)
    if source is not None:
        body += field(source) + gap(1)
    body += field(destination) + gap(17) + bytes([msg_type]) + gap(10)
    body += field(to) + gap(1) + field(sender) + gap(7) + field(subject)
    forwarded = msg_type in (0x5C, 0x64, 0x6C)
    body += gap(30 if forwarded else 15) + field(text)
    return body


def packet(rosi, frame_id, seq, sender, addressee, state, ptype, when,
           packet_id, body, bad_crc_line=None):
    body += bytes(-len(body) % BLOCK)
    blocks = 1 + len(body) // BLOCK
    data = header(rosi, frame_id, seq, blocks, sender, addressee, state,
                  ptype, when, packet_id) + body
    lines = []
    for i in range(blocks):
        block = bytearray(data[i * BLOCK:(i + 1) * BLOCK])
        if i == bad_crc_line:
            block[5] ^= 0x10  # the damage that the receiver's check caught
        line = block.hex().upper()
        if i == bad_crc_line:
            line += "  BAD CRC"
        lines.append(line)
    return "\n".join(lines) + "\n\n"


def main():
    day = datetime.datetime(2001, 11, 23)
    out = []

    # A van's driver reports in; the frame is the sender's, so the flags show.
    def van_report(seq):
        return packet(VAN_14, 1, seq, VAN_14, DEPOT,
                      STORE_AND_FORWARD | DELIVERY_CONFIRMATION, TEXT,
                      day.replace(hour=17, minute=42), 17,
                      b"Van 14 at Harbour Rd gate 3, unloading. "
                      b"ETA depot 18:30.")
    out.append(van_report(4))

    # Mail from the gateway to van 22: the frame is the addressee's.
    out.append(packet(VAN_22, 1, 9, GATEWAY, VAN_22, DELIVERED_FROM_MAILBOX,
                      HP_DATA, day.replace(hour=17, minute=45), 88,
                      mime(str(GATEWAY), str(VAN_22), 0x54,
                           "van22@fleet.example", "dispatch@fleet.example",
                           "Pickup moved", "Collect at dock 7, not 5.")))

    # The base station sends van 14's report again: same MAN, same packet ID.
    out.append(van_report(5))

    # Van 14 passes a mail on through the gateway.
    out.append(packet(VAN_14, 2, 5, VAN_14, GATEWAY, STORE_AND_FORWARD,
                      HP_DATA, day.replace(hour=17, minute=51), 18,
                      mime(None, str(GATEWAY), 0x5C,
                           "office@fleet.example", "van14@fleet.example",
                           "Fwd: Harbour gate codes", "Gate 3 code is 4471.")))

    # The depot's status, damaged on the air: one line failed its check.
    out.append(packet(DEPOT, 3, 1, DEPOT, VAN_14, 0, STATUS,
                      day.replace(hour=17, minute=58), 201,
                      b"DEPOT OPEN TIL 2200 - BAY 2 FREE", bad_crc_line=1))

    # An encrypted mail for the depot; what follows the type byte is noise.
    rng = random.Random(2002)
    noise = bytes(rng.randrange(256) for _ in range(46))
    encrypted = (b"CMIME" + gap(4) + field(str(GATEWAY)) + gap(1)
                 + field(str(DEPOT)) + gap(17) + bytes([0x4C]) + noise)
    out.append(packet(DEPOT, 3, 2, GATEWAY, DEPOT, 0, HP_DATA,
                      day.replace(hour=18, minute=3), 202, encrypted))

    # A calendar invitation for van 14's driver.
    calendar = ("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n"
                "DTSTART:20011124T0700\r\nSUMMARY:Ferry run\r\n"
                "END:VEVENT\r\nEND:VCALENDAR\r\n").encode("ascii")
    out.append(packet(VAN_14, 1, 6, GATEWAY, VAN_14, 0, HP_DATA,
                      day.replace(hour=18, minute=10), 19,
                      b"CICAL" + gap(4) + field(str(VAN_14)) + gap(12)
                      + calendar))

    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
