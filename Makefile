# Every target installs what is missing first and uses Debian's interpreter.
PYTHON ?= /usr/bin/python3
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
# The cross build for Linux on 64-bit ARM and the arm64 sysroot it builds against.
ARM64 ?= build-arm64
ARM64_SYSROOT = $(abspath $(ARM64))/sysroot
ARM64_TESTS ?= tests/python
# Emulated test processes run side by side (GoogleTest shards, pytest workers).
ARM64_WORKERS ?= 4
# Warnings in the project's own units fail the build (WERROR=OFF to relax).
WERROR ?= ON
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) -DQORVEX_WERROR=$(WERROR) >/dev/null

.PHONY: deps build test test-native test-python bench demo sim install clean
.PHONY: deps-arm64 build-arm64 test-arm64 clean-arm64

deps:
	@scripts/install-deps

build: deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	$(BUILD)/qorvex_native_tests --gtest_brief=1
	QORVEX_BUILD=$(BUILD) PYTHONPATH=$(BUILD)/package $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

# Linux on 64-bit ARM: the cross build against an arm64 sysroot, and its tests
# under qemu-user (GoogleTest, then pytest with the sysroot's arm64 interpreter).
deps-arm64:
	@scripts/install-deps --arm64 $(ARM64_SYSROOT)

build-arm64: deps-arm64
	@test -f $(ARM64)/build.ninja || cmake -S . -B $(ARM64) -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake -DCMAKE_SYSROOT=$(ARM64_SYSROOT) >/dev/null
	@cmake --build $(ARM64) -j $(JOBS)

test-arm64: build-arm64
	@scripts/test-arm64 $(ARM64) $(ARM64_SYSROOT) $(ARM64_WORKERS) $(ARM64_TESTS)

bench: build
	QORVEX_BUILD=$(BUILD) PYTHONPATH=$(BUILD)/package $(PYTHON) bench/run.py --build $(BUILD)

# Two paper sessions of the command-line runner on the local market simulator,
# on one fast clock from a weekday morning, then what they left on disk, read
# back (about a minute and a half; DEMO_SECONDS="first,second" in real seconds,
# default "45,10"). It runs the engine, the facade and the reader: the whole build.
demo: build
	@PYTHON=$(PYTHON) BUILD=$(BUILD) scripts/demo

# The local market simulator; pass options as SIM_ARGS="--speed 60 --port 8765".
sim: deps
	$(PYTHON) -m sim $(SIM_ARGS)

# Into the site folder $(PYTHON) reads for PREFIX; DESTDIR=<root> stages it there.
install: deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target qorvex_package
	$(PYTHON) scripts/install-package --package $(BUILD)/package --prefix $(PREFIX) --destdir "$(DESTDIR)"

clean:
	rm -rf $(BUILD)

clean-arm64:
	rm -rf $(ARM64)
