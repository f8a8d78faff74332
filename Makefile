# make test: set up the machine, build the module and the C++ tests in one build, run both suites.
# make demo: set up the machine, build the module alone, run the small agent of examples/.
# Both build into build/ (build-werror/ with KORVO_WERROR=ON).
# make sanitize / tsan / fuzz: the checks by sanitizers and the fuzzer, each in a build tree of its
# own (build-asan/, build-tsan/, build-fuzz/).
# Each recipe line runs under scripts/recipe-shell.sh, so that a TERM, HUP or INT sent to make's
# own process alone (`kill <pid>`, a supervisor) stops the work the line started, as Ctrl-C does.
SHELL := /bin/bash $(CURDIR)/scripts/recipe-shell.sh
VENV := $(CURDIR)/.venv
export PATH := $(VENV)/bin:$(PATH)
JOBS ?= $(shell nproc)
# ON turns compiler warnings in korvo's own code into errors; CI sets it (.ci/run). Its flags
# differ from the usual build's, so it builds in a tree of its own: sharing one, every switch
# between the two rebuilt everything.
KORVO_WERROR ?= OFF
BUILD := $(CURDIR)/build$(if $(filter ON On on YES Yes yes TRUE True true 1,$(KORVO_WERROR)),-werror)

CTEST := ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
# pytest's arguments, e.g. PYTEST_ARGS='-m "not real_model"' to leave out the tests of the local
# model. Without them the real-model tests run beside the others (scripts/test-python.sh).
PYTEST_ARGS ?=
PYTEST := bash scripts/test-python.sh $(BUILD) $(VENV)/bin/python $(PYTEST_ARGS)

# Folders of tests/cpp that `make sanitize` runs (empty: every test program), and those that
# `make tsan` runs: the runtime (in platform), the agent loop, the harness, sub-agents and workflows.
SANITIZE_SUITES ?=
TSAN_SUITES ?= platform tessel_loop tessel_agent tessel_runtime
FUZZ_SECONDS ?= 60
FUZZ_BUILD := $(CURDIR)/build-fuzz

.PHONY: setup configure build module test test-cpp test-python demo bench bench-peers bench-workflow clean sanitize tsan fuzz

# Two makes at once (a demo beside a test run) take turns at the set-up step and at each step on
# one build tree: run together, they install into the same .venv and write the same files of the
# tree, and one fails. The set-up script is its own lock file.
IN_TREE = mkdir -p $(BUILD) && flock $(BUILD)/.make.lock

setup:
	flock scripts/setup.sh bash scripts/setup.sh

configure: setup
	$(IN_TREE) cmake -S . -B $(BUILD) -G Ninja -DKORVO_BUILD_TESTS=ON -DKORVO_BUILD_BENCH=ON \
	  -DPython_EXECUTABLE=$(VENV)/bin/python -DKORVO_WERROR=$(KORVO_WERROR)

build: configure
	$(IN_TREE) cmake --build $(BUILD) -j $(JOBS)

# The Python module alone (build/python/korvo*.so), without the C++ tests and the benchmarks.
module: configure
	$(IN_TREE) cmake --build $(BUILD) -j $(JOBS) --target korvo_module

# Builds everything, then measures korvo against its peers (installed into a virtual environment
# of the benchmarks' own) and prints one table.
bench: build
	bash scripts/bench.sh $(BUILD) $(VENV)/bin/python

# Builds the module, then measures the agent road from Python against the Python agent frameworks
# (installed into a virtual environment of their own) and prints one table. AGENTS sets case 4's size.
AGENTS ?= 1000
bench-peers: module
	bash scripts/bench-peers.sh $(BUILD) $(VENV)/bin/python --agents $(AGENTS)

# Builds the module, then measures the workflow engine's cost per step as a run grows against
# LangGraph's (the peers' environment of bench-peers) and prints one table.
bench-workflow: module
	bash scripts/bench-peers.sh $(BUILD) $(VENV)/bin/python --workflow

test-cpp: build
	$(CTEST)

test-python: build
	$(PYTEST)

# Both suites run even when the first one fails, so a C++ failure hides no Python failure; the
# target fails afterwards if either did.
test: build
	@cpp=0; python=0; \
	echo "$(CTEST)"; $(CTEST) || cpp=1; \
	$(PYTEST) || python=1; \
	if [ $$cpp = 1 ]; then echo "make test: the C++ tests failed"; fi; \
	if [ $$python = 1 ]; then echo "make test: the Python tests failed"; fi; \
	[ $$cpp = 0 ] && [ $$python = 0 ]

# A small agent (examples/quickstart.py): a real endpoint when its API key is set, else a small
# model served on loopback by scripts/local-model.sh, else the fake LLM server of the tests (a
# Python script). It needs the module alone, so it builds no test or benchmark program.
demo: module
	PYTHONPATH=$(BUILD)/python $(VENV)/bin/python examples/quickstart.py

sanitize: setup
	JOBS=$(JOBS) PYTHON=$(VENV)/bin/python bash scripts/sanitize.sh address $(SANITIZE_SUITES)

tsan: setup
	JOBS=$(JOBS) PYTHON=$(VENV)/bin/python bash scripts/sanitize.sh thread $(TSAN_SUITES)

fuzz:
	bash scripts/setup.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DKORVO_BUILD_FUZZ=ON \
	  -DKORVO_SANITIZE=address,undefined -DPython_EXECUTABLE=$(VENV)/bin/python
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target korvo_fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh $(FUZZ_BUILD)

clean:
	rm -rf build build-werror build-asan build-tsan $(FUZZ_BUILD)
