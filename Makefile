# Every target installs what is missing first and uses Debian's interpreter.
PYTHON ?= /usr/bin/python3
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

.PHONY: deps build test test-native test-python bench demo sim install clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	$(BUILD)/qorvex_native_tests --gtest_brief=1
	QORVEX_BUILD=$(BUILD) PYTHONPATH=$(BUILD)/package $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

bench: build
	QORVEX_BUILD=$(BUILD) PYTHONPATH=$(BUILD)/package $(PYTHON) bench/run.py --build $(BUILD)

# The stream client's demonstration against the local market simulator
# (about 15 seconds; DEMO_SECONDS=N changes it).
demo: build
	@PYTHON=$(PYTHON) BUILD=$(BUILD) scripts/demo

# The local market simulator; pass options as SIM_ARGS="--speed 60 --port 8765".
sim: deps
	$(PYTHON) -m sim $(SIM_ARGS)

install: build
	$(PYTHON) scripts/install-package --package $(BUILD)/package --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
