"""Memory exhaustion and hostile expansion: under an address-space limit (RLIMIT_AS) the module
raises MemoryError instead of killing the interpreter, the command exits with a one-line message,
and decoding refuses inputs that would expand far beyond their size before building anything.

Each case runs in a child process that imports the module, then limits its own address space to
what it uses plus some headroom, so the limit does not depend on the machine. Skipped under the
sanitizer build, whose shadow memory needs terabytes of address space.
"""

import json
import os
import subprocess
import sys

import pytest

import nimbrel

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("NIMBREL_SANITIZED")) or not os.path.exists("/proc/self/status"),
    reason="needs /proc and a build without the sanitizers")

MB = 1 << 20
HEADROOM = 48 * MB

# Run in the child: read the payload, limit the address space, make one call, print the outcome.
CHILD = r"""
import json, resource, sys
import nimbrel
import nimbrel_cli.main

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

mode, path, headroom = sys.argv[1], sys.argv[2], int(sys.argv[3])
payload = open(path, "rb").read() if path != "-" else b""
limit = vm_size() + headroom
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
if mode == "cli":
    sys.argv = ["nimbrel"] + sys.argv[4:]
    sys.exit(nimbrel_cli.main.main())
try:
    if mode == "compress":
        nimbrel.compress(payload, format="json")
    else:
        nimbrel.decode(payload, from_format=mode)
    outcome = ["ok", ""]
except MemoryError:
    outcome = ["MemoryError", ""]
except nimbrel.NimbrelError as e:
    outcome = [type(e).__name__, str(e)]
print(json.dumps(outcome))
"""


def run_child(args, headroom=HEADROOM):
    return subprocess.run([sys.executable, "-c", CHILD, *args[:2], str(headroom), *args[2:]],
                          capture_output=True, timeout=300)


def folded_log(records, template_bytes):
    """Folded log text: one template of `template_bytes` bytes, used by `records` record lines."""
    template = "x" * (template_bytes - 1) + "\n"
    return b"__nb_logfold1__\n" + json.dumps([template]).encode() + b"\n0" * records


def toon_table(rows, name_bytes):
    """A TOON table whose one field name is `name_bytes` long, with `rows` one-digit rows."""
    return f"[{rows}]{{{'k' * name_bytes}}}:\n".encode() + b"  1\n" * rows


def big_json(size):
    item = {"id": 1, "name": "alpha beta gamma", "tags": ["a", "b"], "score": 1.5}
    text = json.dumps(item)
    return ("[" + ",".join([text] * (size // (len(text) + 1))) + "]").encode()


LIMIT_64_MIB = 64 * MB


@pytest.mark.parametrize("name,payload,mode,expected", [
    # 300 KB that would expand to 1.5 GB: refused by the expansion bound before anything is built.
    ("log", folded_log(150_000, 10_000), "text",
     ["InvalidInputError", f"folded log text expands beyond {LIMIT_64_MIB} bytes"]),
    ("log", folded_log(150_000, 10_000), "auto",
     ["InvalidInputError", f"folded log text expands beyond {LIMIT_64_MIB} bytes"]),
    ("toon", toon_table(75_000, 10_000), "toon",
     ["InvalidInputError",
      f"invalid TOON: table field names expand beyond {LIMIT_64_MIB} bytes at line 1"]),
    ("toon", toon_table(75_000, 10_000), "auto",
     ["InvalidInputError",
      f"invalid TOON: table field names expand beyond {LIMIT_64_MIB} bytes at line 1"]),
    # Within the bound (60 MB out of 1 MB) but beyond the memory limit.
    ("log-60mb", folded_log(6_000, 10_000), "text", ["MemoryError", ""]),
    # 15 MB of JSON: the parse trees of compression take several times the payload.
    ("json", big_json(15 * MB), "compress", ["MemoryError", ""]),
])
def test_allocation_failure_is_a_memory_error(tmp_path, name, payload, mode, expected):
    path = tmp_path / name
    path.write_bytes(payload)
    done = run_child([mode, str(path)])
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    assert json.loads(done.stdout) == expected


@pytest.fixture(scope="module")
def big_json_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "json"
    path.write_bytes(big_json(15 * MB))
    return path


# The first C++ exception of a thread needs the runtime's thread-local exception state, which is
# allocated on first use. Had the first exception been the allocation failure itself, that
# allocation would fail as well and end the process (exit status 127, "cannot allocate memory for
# thread-local data"), but only where the process's memory layout leaves no room at that moment.
# The layout shifts with the size of the environment, so the call runs under several sizes.
@pytest.mark.parametrize("padding", range(0, 1600, 100))
def test_first_exception_of_a_process_may_be_an_allocation_failure(big_json_file, padding,
                                                                    monkeypatch):
    monkeypatch.setenv("NIMBREL_TEST_PADDING", "x" * padding)
    done = run_child(["compress", str(big_json_file)])
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    assert json.loads(done.stdout) == ["MemoryError", ""]


def test_expansion_bounds_hold_without_a_memory_limit():
    log = folded_log(150_000, 10_000)
    with pytest.raises(nimbrel.InvalidInputError) as info:
        nimbrel.decode(log, from_format="text")
    assert str(info.value) == f"folded log text expands beyond {LIMIT_64_MIB} bytes"
    table = toon_table(75_000, 10_000)
    with pytest.raises(nimbrel.InvalidInputError) as info:
        nimbrel.decode(table, from_format="toon")
    assert str(info.value).startswith("invalid TOON: table field names expand beyond ")


@pytest.mark.parametrize("args,payload,status,message", [
    (["compress", "--format", "json"], big_json(15 * MB), 1,
     "nimbrel: out of memory: the payload needs more memory than this process may use"),
    (["decode", "--from", "text"], folded_log(150_000, 10_000), 3,
     f"nimbrel: invalid input: folded log text expands beyond {LIMIT_64_MIB} bytes"),
])
def test_command_exits_with_one_line(tmp_path, args, payload, status, message):
    path = tmp_path / "input"
    path.write_bytes(payload)
    done = run_child(["cli", "-", *args, str(path)])
    assert done.returncode == status, done.stderr.decode()[-2000:]
    assert done.stderr.decode() == message + "\n"
    assert done.stdout == b""
