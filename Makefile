# Two entry points: `make run` and `make test`. Each installs what is missing first.
JOBS ?= $(shell nproc)

.PHONY: run test deps build-release build-test clean server

deps:
	./scripts/install-deps

build-release: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPELVARIX_BUILD_TESTS=OFF -DPELVARIX_BUILD_BENCH=OFF -DPELVARIX_WERROR=OFF
	cmake --build build/release -j $(JOBS)

build-test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELVARIX_BUILD_TESTS=ON
	cmake --build build/test -j $(JOBS)

run: build-release
	./build/release/app/pelvarix

# The sync server; options in SERVER_ARGS (see pelvarix-server --help).
SERVER_ARGS ?=
server: deps ui-dist
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPELVARIX_BUILD_TESTS=OFF -DPELVARIX_BUILD_BENCH=OFF -DPELVARIX_WERROR=OFF
	cmake --build build/release -j $(JOBS) --target pelvarix-server
	./build/release/server/pelvarix-server $(SERVER_ARGS)

test: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build

# The page: packages installed when needed, ui/dist built before the program
# (the build embeds it) and before the tests.
.PHONY: ui-dist
ui-dist: deps
	./ui/scripts/ensure-dist.sh
build-release: ui-dist
build-test: ui-dist
