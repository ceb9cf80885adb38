"""Runs nimbrel on the bundled example payloads."""

import nimbrel

print("nimbrel imported:", nimbrel.__name__)
