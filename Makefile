# The two commands a newcomer needs: `make demo` and `make test`. Both install what is missing first.
PRESETS := linux64 linux64-asan linux64-tsan linux32 win32
JOBS ?= $(shell nproc)
WINE_ENV := WINEDEBUG=-all WINEPREFIX=$(CURDIR)/build/win32/wineprefix

.PHONY: deps build test demo bench clean $(addprefix build-,$(PRESETS)) $(addprefix test-,$(PRESETS)) \
	fuzz fuzz-smoke build-fuzz deps-dist docs dist dist-check reproducible lv2 install-lv2

deps:
	@tools/install-deps.sh

$(addprefix build-,$(PRESETS)): build-%: deps
	cmake --preset $* >/dev/null
	cmake --build build/$* -j $(JOBS)

build: $(addprefix build-,$(PRESETS))

test-linux64 test-linux64-asan test-linux64-tsan test-linux32: test-%: build-%
	ctest --preset $* -j $(JOBS)

# The Windows tests run under wine against the real DLLs. One persistent wine server keeps each test
# process start short; its streams go to /dev/null so that nothing waits on them.
test-win32: build-win32
	@mkdir -p build/win32/wineprefix
	$(WINE_ENV) wineserver -p </dev/null >/dev/null 2>&1; \
	$(WINE_ENV) wineboot -i </dev/null >/dev/null 2>&1; \
	$(WINE_ENV) ctest --preset win32 -j $(JOBS); rc=$$?; \
	$(WINE_ENV) wineserver -k </dev/null >/dev/null 2>&1; exit $$rc

test: $(addprefix test-,$(PRESETS)) fuzz-smoke
	@echo "make test: every preset passed"

# libFuzzer targets (clang, a project of their own in fuzz/); the patch target loads the linux64
# plug-ins. `make fuzz` runs each for FUZZ_SECONDS with FUZZ_JOBS workers, `make fuzz-smoke` a short
# burst of each (part of `make test`). Findings go to build/fuzz/findings/.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1

build-fuzz: build-linux64
	cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DKELVANE_FUZZ_PLUGIN_DIR=$(CURDIR)/build/linux64/plugins >/dev/null
	cmake --build build/fuzz -j $(JOBS)

fuzz: build-fuzz
	JOBS=$(FUZZ_JOBS) fuzz/run.sh build/fuzz fuzz $(FUZZ_SECONDS)

fuzz-smoke: build-fuzz
	fuzz/run.sh build/fuzz smoke

demo: build-linux64
	tools/render-examples.sh build/linux64 out

# Every benchmark program on both architectures, then one table per architecture.
bench: build-linux64 build-linux32
	tools/run-benchmarks.sh build/linux64 build/linux32

# The release. `make dist` writes dist/kelvane-modules-VERSION-win32.zip (stripped DLLs, README.txt,
# LICENSE.txt, CHANGELOG.txt, the HTML manual, SHA256SUMS) and its -symbols.zip; `make dist-check` unpacks it into an empty folder and
# checks what users get: checksums, exports, version resources, the validator under wine on each
# DLL, and the manual in a headless browser. `make reproducible` builds the zip in two fresh clones
# and compares them. `make docs` regenerates the manual's pin tables and pictures from the modules.
deps-dist:
	@tools/install-deps.sh --dist

docs: build-linux64
	tools/make-docs.sh build/linux64

dist: deps deps-dist
	JOBS=$(JOBS) tools/make-dist.sh

dist-check: dist
	JOBS=$(JOBS) tools/dist-check.sh

reproducible: deps deps-dist
	JOBS=$(JOBS) tools/check-reproducible.sh

# The LV2 bundle for Linux music programs (see lv2/README.md): `make lv2` builds
# build/linux64/lv2/kelvane-modules.lv2; `make install-lv2` copies it to LV2_INSTALL_DIR (default
# ~/.lv2). An older copy of the bundle there is replaced whole; a file or folder of that name that
# is not this bundle is left alone and the install stops.
lv2: deps
	cmake --preset linux64 >/dev/null
	cmake --build build/linux64 -j $(JOBS) --target lv2_bundle

install-lv2: lv2
	@set -e; dest="$${LV2_INSTALL_DIR:-$$HOME/.lv2}"; target="$$dest/kelvane-modules.lv2"; \
	if [ -e "$$target" ] || [ -L "$$target" ]; then \
	  if [ -L "$$target" ] || [ ! -d "$$target" ] || ! grep -qs 'urn:kelvane-modules:' "$$target/manifest.ttl"; then \
	    echo "install-lv2: $$target exists and is not a copy of this bundle: left alone, nothing installed" >&2; exit 1; \
	  fi; \
	fi; \
	mkdir -p "$$dest"; \
	part=$$(mktemp -d "$$dest/.kelvane-modules.lv2.XXXXXX"); trap 'rm -rf "$$part"' EXIT; \
	cp -R build/linux64/lv2/kelvane-modules.lv2/. "$$part"; chmod 755 "$$part"; \
	rm -rf "$$target"; mv "$$part" "$$target"; trap - EXIT; \
	echo "install-lv2: installed $$target"

clean:
	rm -rf build out dist
