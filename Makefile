# make demo: build, then update a sample game folder from a local server.
# make test: install what is missing, build, and run every test.
BUILD ?= build
TEST_PORT ?= 47613
CMAKE_FLAGS ?=

.PHONY: all build test demo deps clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j2

test: deps
	@bash scripts/test-build.sh $(BUILD)-test $(TEST_PORT)
	cd $(BUILD)-test && ctest --output-on-failure

demo: deps
	@bash scripts/demo.sh $(ARGS)

clean:
	rm -rf $(BUILD) $(BUILD)-test
