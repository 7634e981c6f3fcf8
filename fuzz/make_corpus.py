#!/usr/bin/env python3
"""Writes fuzz/corpus: each golden capture behind a few control headers
(see fuzz_run_core.cpp), so the fuzzer starts from real packets in every mode."""
import glob
import os

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
heads = {
    "plain": bytes(8),
    "filter": bytes([1, 0, 1, 2, 0, 0, 0, 0]),        # -m 258
    "filter-other": bytes([1, 0, 2, 0xBC, 0, 0, 0, 0]),  # -m 700
    "dribble": bytes([16, 0, 0, 0, 0, 0, 0, 0]),      # one byte a read
    "noseek": bytes([5, 0, 1, 2, 0, 0, 0, 0]),
    "fullout": bytes([8, 0, 0, 0, 0, 3, 0, 0]),       # output fails after 291 bytes
    "readfail": bytes([32, 0, 0, 0, 0, 0, 0, 1]),     # read fails after 50 bytes
}
for cap in sorted(glob.glob(os.path.join(root, "tests/golden/*.txt"))):
    name = os.path.basename(cap)[:-4]
    with open(cap, "rb") as f:
        data = f.read()
    for kind, head in heads.items():
        with open(os.path.join(root, "fuzz/corpus", f"{name}-{kind}"), "wb") as f:
            f.write(head + data)
