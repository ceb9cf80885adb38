# Everything a fresh machine needs: `make demo` and `make test` do their own set-up.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/cpp
SHELL := /bin/bash

.PHONY: all demo test test-cpp test-python install cpp bench deps gtest clean

all: install

$(VENV)/.deps: requirements-dev.txt
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

deps: $(VENV)/.deps

# GoogleTest comes from Debian's libgtest-dev.
gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null; \
	  else \
	    echo "GoogleTest is missing: install the Debian package libgtest-dev (as root: apt-get install libgtest-dev)"; exit 1; \
	  fi; \
	fi

cpp: deps gtest
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_MAKE_PROGRAM=$$(command -v ninja || echo $(VENV)/bin/ninja)
	cmake --build $(BUILD) -j2

install: deps
	$(PY) -m pip install -q --no-build-isolation .

test-cpp: cpp
	ctest --test-dir $(BUILD) --output-on-failure -j2

test-python: install
	$(PY) -m pytest -q tests/python

test: test-cpp test-python

demo: install
	$(PY) examples/demo.py

bench: install cpp
	$(PY) bench/run_all.py

clean:
	rm -rf build
