# make demo: build, then update a sample game folder from a local server.
# make test: install what is missing, build, and run every test.
BUILD ?= build
TEST_PORT ?= 47613
CMAKE_FLAGS ?=

SANITIZE_PORT ?= 47681
FUZZ_SECONDS ?= 30

.PHONY: all build test demo deps clean test-sanitize fuzz

all: build

deps:
	@bash scripts/install-deps.sh

# Builds only: the packages it needs come from make deps (make demo and make test install
# what is missing themselves).
build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j2

test: deps
	@bash scripts/test-build.sh $(BUILD)-test $(TEST_PORT)
	cd $(BUILD)-test && ctest --output-on-failure

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer, but for
# the tests labelled build-independent, whose result does not depend on this build (the demo
# builds a plain updater of its own; the layering check reads the sources).
test-sanitize: deps
	@bash scripts/test-build.sh $(BUILD)-asan $(SANITIZE_PORT) -DQV_SANITIZE=ON
	cd $(BUILD)-asan && ctest --output-on-failure -LE build-independent

# Every libFuzzer target for FUZZ_SECONDS, starting from the seeds in tests/fuzz/corpus.
fuzz: deps
	@bash scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# The soak: the test build's updater run SOAK_RUNS times against a server that fails a random
# share of requests; SOAK_SEED replays a reported seed. ctest runs a 30-run version.
SOAK_RUNS ?= 200
SOAK_SEED ?=

.PHONY: soak
soak: deps
	@bash scripts/test-build.sh $(BUILD)-test $(TEST_PORT)
	python3 tests/soak/soak.py --build $(BUILD)-test --runs $(SOAK_RUNS) $(if $(SOAK_SEED),--seed $(SOAK_SEED))

demo: deps
	@DEMO_PORT=$(or $(DEMO_PORT),47672) DEMO_BUILD=$(or $(DEMO_BUILD),$(BUILD)-demo) bash scripts/demo.sh $(ARGS)

# Speed comparisons with the tools the updater must keep up with (OpenSSL's MD5, md5sum, curl,
# unzip -p), and interrupted downloads (a reset, a kill, a changed package), in a Release build
# of their own; prints a table of ratios. BENCH_ONLY names some of them (bench/README.md).
BENCH_BUILD ?= build-bench
BENCH_PORT ?= 47641
BENCH_RUNS ?= 7
BENCH_ONLY ?=
# BENCH_DISK=1: the files on the disk instead of tmpfs, so that syncs cost what they cost.
BENCH_DISK ?=

.PHONY: bench
bench: deps
	python3 bench/bench.py --build $(BENCH_BUILD) --port $(BENCH_PORT) --runs $(BENCH_RUNS) \
	  $(if $(BENCH_DISK),--disk) $(BENCH_ONLY)

# Every build folder the targets here make.
clean:
	rm -rf $(BUILD) $(BUILD)-test $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-demo $(BENCH_BUILD) \
	  $(WINDOWS_BUILD)

# The native Windows build, cross-compiled with MinGW-w64: qv_upd.exe and qv_publish.exe in
# WINDOWS_BUILD. The build settings pass through when given: make windows QV_UPDATE_HOST=...
WINDOWS_BUILD ?= build-win
WINDOWS_TEST_PORT ?= 47661
WINDOWS_SETTINGS = $(foreach v,QV_UPDATE_HOST QV_PUBLISHER_KEY QV_STALL_SECONDS QV_REQUIRE_MANIFEST \
  QV_UPDATE_SCHEME QV_CA_FILE,$(if $(value $(v)),'-D$(v)=$($(v))'))

.PHONY: windows test-windows

windows:
	@bash scripts/windows-build.sh $(WINDOWS_BUILD) $(WINDOWS_BUILD)/deps $(WINDOWS_SETTINGS)

# The end-to-end cases against the Windows build under a headless Wine.
test-windows: deps
	@bash scripts/windows-test.sh $(WINDOWS_BUILD) $(WINDOWS_TEST_PORT)
