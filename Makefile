# Thin wrapper over CMake.  "make" builds, "make test" builds and runs every test.
BUILD    ?= build
SANITIZE ?= ON
JOBS     ?= $(shell nproc)

.PHONY: all configure test clean settings-doc

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	cmake -S . -B $(BUILD) -DVARNOK_SANITIZE=$(SANITIZE)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD)

settings-doc: configure
	cmake --build $(BUILD) --target settings-doc
