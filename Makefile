# make test: set up the machine, build the module and the C++ tests in one build, run both suites.
VENV := $(CURDIR)/.venv
BUILD := $(CURDIR)/build
export PATH := $(VENV)/bin:$(PATH)
JOBS ?= $(shell nproc)

.PHONY: setup configure build test test-cpp test-python demo bench clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DKORVO_BUILD_TESTS=ON -DKORVO_BUILD_BENCH=ON \
	  -DPython_EXECUTABLE=$(VENV)/bin/python

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(BUILD)/python $(VENV)/bin/python -m pytest tests/python -q

test: test-cpp test-python

# A small agent (examples/quickstart.py): a real endpoint when its API key is set, else the fake
# LLM server of the tests.
demo: build
	PYTHONPATH=$(BUILD)/python $(VENV)/bin/python examples/quickstart.py

clean:
	rm -rf $(BUILD)
