"""The core's SHA-256 against hashlib on random messages, one-shot and fed in pieces.

Drives the `tool_sha256_cli` test tool built with the C++ tests.
"""

import hashlib
import os
import random
import subprocess

import pytest
from conftest import tool_path

@pytest.fixture(scope="module")
def cli():
    return str(tool_path("sha256_cli"))


def hash_with_cli(cli, requests):
    """requests: list of (piece size, message bytes); returns the CLI's hex digests."""
    text = "".join(f"{piece}:{message.hex()}\n" for piece, message in requests)
    done = subprocess.run([cli], input=text, capture_output=True, text=True, check=True)
    return done.stdout.split("\n")[: len(requests)]


def test_random_messages_match_hashlib(cli):
    rng = random.Random(20240531)
    requests = []
    # Every length up to three blocks, then longer messages, each fed whole or in random pieces.
    lengths = list(range(0, 200)) + [rng.randrange(200, 20000) for _ in range(60)]
    for length in lengths:
        message = rng.randbytes(length)
        requests.append((0, message))
        requests.append((rng.randrange(1, 130), message))
    digests = hash_with_cli(cli, requests)
    for (piece, message), got in zip(requests, digests):
        assert got == hashlib.sha256(message).hexdigest(), (piece, len(message))
