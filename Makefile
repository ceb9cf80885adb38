# Everything a fresh machine needs: `make demo` and `make test` do their own set-up.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/cpp
SHELL := /bin/bash

ASAN_BUILD := build/asan
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 600
SMOKE_SECONDS ?= 10
SMOKE_SEED ?= 1

# CMake, CTest and Ninja come with the venv (requirements-dev.txt installs them); a system copy
# serves where the venv has none. The lookup runs inside each recipe, so after the venv step.
tool = $$(if [ -x $(VENV)/bin/$(1) ]; then echo $(CURDIR)/$(VENV)/bin/$(1); else command -v $(1); fi)
CMAKE = $(call tool,cmake)
CTEST = $(call tool,ctest)
NINJA = $(call tool,ninja)
# Configures the build folder $(1) for Ninja with the further cache settings $(2).
configure = $(CMAKE) -S . -B $(1) -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) $(2)

.PHONY: all demo test test-cpp test-python test-asan install cpp bench deps gtest chromium clang fuzz-build fuzz fuzz-smoke clean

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

# The token map's browser test renders pages in Debian's chromium; without it that test is skipped.
chromium:
	@if ! command -v chromium >/dev/null; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null; \
	  else \
	    echo "chromium is missing: the map's browser test will be skipped (as root: apt-get install chromium)"; \
	  fi; \
	fi

cpp: deps gtest
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	$(CMAKE) --build $(BUILD) -j2

install: deps
	$(PY) -m pip install -q --no-build-isolation .

test-cpp: cpp
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j2

test-python: install
	$(PY) -m pytest -q tests/python

# The C++ tests and the pytest suite once more against an AddressSanitizer + UBSan build of the
# engine and the extension module.
test-asan: deps gtest
	$(call configure,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_SANITIZE=ON -DNIMBREL_BUILD_PYTHON=ON)
	$(CMAKE) --build $(ASAN_BUILD) -j2
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST) --test-dir $(ASAN_BUILD) --output-on-failure -j2
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(ASAN_BUILD)/python:python NIMBREL_TOOLS_DIR=$(ASAN_BUILD)/tests NIMBREL_SANITIZED=1 \
	  $(PY) -m pytest -q -p no:cacheprovider tests/python

# libFuzzer needs clang; Debian's clang-16 with its runtime.
clang:
	@if ! command -v clang++-16 >/dev/null || [ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null; \
	  else \
	    echo "libFuzzer needs clang: install the Debian packages clang-16 and libclang-rt-16-dev"; exit 1; \
	  fi; \
	fi

fuzz-build: deps clang
	$(call configure,$(FUZZ_BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DNIMBREL_FUZZ=ON)
	$(CMAKE) --build $(FUZZ_BUILD) -j2

# A target's dictionary (fuzz/dict/<name>.dict: tokens its form gives meaning to), when it has one;
# used inside the loops below, where $$n is the target's name.
fuzz_dict = $$(d=fuzz/dict/$${n\#fuzz_}.dict; [ -f $$d ] && echo -dict=$$d)

# Long runs: FUZZ_SECONDS per target (default 600), new inputs kept in build/fuzz/corpus.
fuzz: fuzz-build
	@for t in $(FUZZ_BUILD)/fuzz/fuzz_*; do n=$$(basename $$t); mkdir -p $(FUZZ_BUILD)/corpus/$$n; \
	  echo "== $$n"; $$t -max_total_time=$(FUZZ_SECONDS) -max_len=65536 $(fuzz_dict) \
	    $(FUZZ_BUILD)/corpus/$$n fuzz/corpus/$${n#fuzz_} || exit 1; done

# A short bounded run of every target, for CI. The seed is fixed so that a failure is repeatable
# (the same inputs in the same order on every machine); `make fuzz` explores with fresh seeds. A
# failing input is kept as build/fuzz/artifacts/<target>-crash-<sha1>, and the broken invariant or
# sanitizer report is printed.
fuzz-smoke: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/artifacts; \
	for t in $(FUZZ_BUILD)/fuzz/fuzz_*; do n=$$(basename $$t); rm -rf $(FUZZ_BUILD)/smoke/$$n; mkdir -p $(FUZZ_BUILD)/smoke/$$n; \
	  $$t -seed=$(SMOKE_SEED) -max_total_time=$(SMOKE_SECONDS) -max_len=16384 -print_final_stats=1 $(fuzz_dict) \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$n- $(FUZZ_BUILD)/smoke/$$n fuzz/corpus/$${n#fuzz_} 2>&1 \
	    | grep -E "^stat::number_of_executed_units|ERROR|SUMMARY|invariant violated|^  detail: |terminate called|runtime error|written to" \
	    | cut -c1-400 | sed "s/^/$$n: /"; \
	  test $${PIPESTATUS[0]} -eq 0 || exit 1; done

test: chromium test-cpp test-python test-asan fuzz-smoke

demo: install
	$(PY) examples/demo.py

bench: install cpp
	$(PY) bench/run_all.py

clean:
	rm -rf build
