# SPDX-License-Identifier: BSD-3-Clause
# make demo   - install what is missing, build, run the headless demos (the pair, the whiteboard,
#               a short run of the scale-out example)
# make test   - install what is missing, build, run every test under CTest but the slow ones
# make test-slow - the tests labelled slow (the probe that waits out the real frame deadline)
# make deps   - install the missing Debian packages; no other target but demo,
#               demo-gui, test and bench installs any
# make install [PREFIX=<dir>] [STRIP=1] [DESTDIR=<dir>] - build, then install
#               (into /usr/local by default; unstripped unless STRIP=1)
# make bench  - build and run the benchmarks (CALLGRIND=1: instructions per message too)
# make test-sanitize - the tests again, built with AddressSanitizer and UBSan
# make test-clang     - the whole tree built with clang and -Werror (build-clang), its tests run
# make fuzz-short     - the fuzz targets of build-clang, a short run each on the seeds
# make clazy          - the whole tree compiled with clazy (build-clazy); any finding fails
# make format-check   - fail on unformatted C++ or a source file without its SPDX line
# make tidy           - clang-tidy over the library's sources; fail on any finding
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# The sub-makes that CMake runs would otherwise announce every directory.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test test-slow test-sanitize clang-build test-clang fuzz-short clazy demo demo-gui \
	bench install clean format format-check tidy

all: build

deps:
	@sh tools/install-deps

# PREFIX=<dir> configures the install prefix (kept in the build tree, like
# any CMake cache entry); the default is CMake's, /usr/local.
PREFIX ?=
configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)$(if $(PREFIX), -DCMAKE_INSTALL_PREFIX=$(PREFIX)) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The two commands of the README may install what is missing; the others only
# build with what is there, so that a packager's build never runs apt-get.
# CTest labels (docs/contributing.md, "Test labels"): slow is left out here
# and run by test-slow, so that CI runs everything.
test: deps
	@$(MAKE) build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) -LE slow

test-slow: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) -L slow

# The same tests built with AddressSanitizer and UBSan, in their own tree.
SANITIZE_BUILD ?= build-sanitize
# The load suite measures the real build; under the sanitizers it would only be slow.
SANITIZE_CTEST_FLAGS ?= -LE load
test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && QT_QPA_PLATFORM=offscreen UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) $(SANITIZE_CTEST_FLAGS)

# A second compiler over the same sources, warnings fatal, with the fuzz
# targets beside the tests (they link an instrumented core of their own).
CLANG_BUILD ?= build-clang
clang-build: deps
	CXX=clang++ cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DMORVANE_WERROR=ON \
		-DMORVANE_BUILD_FUZZERS=ON $(CMAKE_FLAGS)
	cmake --build $(CLANG_BUILD) -j $(JOBS)

# The slow probe measures the element, not the compiler: once, in the GCC tree, is enough.
test-clang: clang-build
	cd $(CLANG_BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) -LE 'fuzz|slow'

# Each target runs for 15 s on fuzz/seeds and a corpus of its own.
fuzz-short: clang-build
	cd $(CLANG_BUILD) && ctest --output-on-failure -j 2 -L fuzz

# clazy's checks as compiler warnings, fatal with -Werror; the checks, and
# the reason for each one left out, are in tools/clazy-checks.txt. Neither
# moc's output nor the tests are checked (see there).
CLAZY_BUILD ?= build-clazy
CLAZY_CHECKS = $(shell grep -v -e '^\#' -e '^$$' tools/clazy-checks.txt | paste -sd, -)
clazy: deps
	CXX=clazy cmake -S . -B $(CLAZY_BUILD) -DCMAKE_BUILD_TYPE=Debug -DMORVANE_WERROR=ON \
		"-DCMAKE_CXX_FLAGS=-Xclang -plugin-arg-clazy -Xclang $(CLAZY_CHECKS)" $(CMAKE_FLAGS)
	CLAZY_IGNORE_DIRS='.*_autogen.*|.*/tests/.*' cmake --build $(CLAZY_BUILD) -j $(JOBS)

# Only what the demos run: the host program and the plugin module.
DEMO_TARGETS = morvane-qml-host morvaneqmlplugin morvane-relay

demo: deps
	@$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	sh tools/run-demo $(BUILD)
	sh tools/run-scale-out $(BUILD) 4

demo-gui: deps
	@$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	sh tools/run-demo-gui $(BUILD)

BENCH_BUILD ?= build-bench

# CALLGRIND=1 adds instructions per message to the comparison of stacks.
CALLGRIND ?=

# Qt Remote Objects and valgrind are installed for this target only.
bench:
	@sh tools/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DMORVANE_BUILD_BENCHMARKS=ON -DMORVANE_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	MORVANE_BENCH_CALLGRIND=$(if $(CALLGRIND),1,0) sh tools/run-benchmarks $(BENCH_BUILD)

# Into the configured prefix, with DESTDIR in front of it when that is set.
# The prefix is a configure-time choice so that GNUInstallDirs picks the
# library directory for it (lib/<multiarch> under /usr). Only STRIP=1 strips:
# a cross build's environment holds STRIP as the name of a program.
install: build
	cmake --install $(BUILD)$(if $(filter 1,$(STRIP)), --strip)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')
	sh tools/check-spdx

tidy: configure
	sh tools/run-tidy $(BUILD)

clean:
	rm -rf $(BUILD)
