"""The functions' docstrings: every parameter documented, the exceptions named, and the example
of each runs as written (as a doctest, against a store of its own)."""

import builtins
import doctest
import inspect
import json
import re

import pytest

import nimbrel

FUNCTIONS = [nimbrel.compress, nimbrel.inspect, nimbrel.decode, nimbrel.retrieve]


def section(doc, title):
    """The lines of one section ("Parameters:", "Raises:", "Example:") of a docstring."""
    lines = doc.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    body = [lines[start][len(title):]]
    for line in lines[start + 1:]:
        if line and not line.startswith(" "):
            break
        body.append(line)
    return "\n".join(body)


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda fn: fn.__name__)
def test_every_parameter_is_documented(fn):
    documented = section(fn.__doc__, "Parameters:")
    for name in inspect.signature(fn).parameters:
        assert re.search(rf"^  (\w+, )*{name}(, \w+)*:", documented, re.M), (fn.__name__, name)


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda fn: fn.__name__)
def test_raised_exceptions_are_named(fn):
    raises = section(fn.__doc__, "Raises:")
    names = re.findall(r"\b([A-Z]\w*(?:Error|Exception))\b", raises)
    assert names, fn.__name__
    for name in names:
        assert isinstance(getattr(nimbrel, name, getattr(builtins, name, None)), type), name


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda fn: fn.__name__)
def test_example_runs(fn):
    example = section(fn.__doc__, "Example:")
    assert ">>> " in example
    test = doctest.DocTestParser().get_doctest(
        example, {"nimbrel": nimbrel, "json": json}, fn.__name__, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
