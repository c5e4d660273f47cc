# The two commands a newcomer needs: `make demo` and `make test`. Both install what is missing first.
PRESETS := linux64 linux64-asan linux32 win32
JOBS ?= $(shell nproc)
WINE_ENV := WINEDEBUG=-all WINEPREFIX=$(CURDIR)/build/win32/wineprefix

.PHONY: deps build test demo bench clean $(addprefix build-,$(PRESETS)) $(addprefix test-,$(PRESETS))

deps:
	@tools/install-deps.sh

$(addprefix build-,$(PRESETS)): build-%: deps
	cmake --preset $* >/dev/null
	cmake --build build/$* -j $(JOBS)

build: $(addprefix build-,$(PRESETS))

test-linux64 test-linux64-asan test-linux32: test-%: build-%
	ctest --preset $* -j $(JOBS)

# The Windows tests run under wine against the real DLLs. One persistent wine server keeps each test
# process start short; its streams go to /dev/null so that nothing waits on them.
test-win32: build-win32
	@mkdir -p build/win32/wineprefix
	$(WINE_ENV) wineserver -p </dev/null >/dev/null 2>&1; \
	$(WINE_ENV) wineboot -i </dev/null >/dev/null 2>&1; \
	$(WINE_ENV) ctest --preset win32 -j $(JOBS); rc=$$?; \
	$(WINE_ENV) wineserver -k </dev/null >/dev/null 2>&1; exit $$rc

test: $(addprefix test-,$(PRESETS))
	@echo "make test: every preset passed"

demo: build-linux64
	tools/render-examples.sh build/linux64 out

bench: build-linux64
	tools/run-benchmarks.sh build/linux64

clean:
	rm -rf build out
