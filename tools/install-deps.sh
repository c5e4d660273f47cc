#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12 (the Markdown renderer
# among them: `patchhost serve` builds the manual into its page); with --dist also what `make dist`,
# `make dist-check` and `make docs` need (zip and unzip).
# Idempotent: packages already present are left alone, so a second run is quick.
set -euo pipefail

packages=(
  cmake make ninja-build g++ g++-multilib g++-mingw-w64-i686 binutils-mingw-w64-i686
  googletest libbenchmark-dev libsndfile1-dev nlohmann-json3-dev libcli11-dev
  pkg-config git ca-certificates gnuplot-nox fonts-dejavu-core libfftw3-dev
  clang libclang-rt-dev clang-format clang-tidy python3
  librtaudio-dev librtmidi-dev libjack-jackd2-dev libasound2-dev jackd2 jack-tools
  lv2-dev lilv-utils sordi jalv
  libboost-dev nodejs chromium cmark-gfm libcmark-gfm-dev libcmark-gfm-extensions-dev
)
wine_packages=(wine wine32:i386)
# The linux32 benchmarks: Google Benchmark and libsndfile for i686 (Multi-Arch: same, beside amd64).
i386_packages=(libbenchmark-dev:i386 libsndfile1-dev:i386)
if [ "${1:-}" = --dist ]; then
  packages+=(zip unzip)
fi

missing=()
for p in "${packages[@]}" "${wine_packages[@]}" "${i386_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=1
else
  need_i386=0
fi

# `patchhost serve`'s page and its browser tests: npm comes with some nodejs packages (and then
# conflicts with Debian's own npm package), so npm is installed only where nodejs brought none.
need_npm=0
if ! command -v npm >/dev/null 2>&1; then
  need_npm=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_i386 -eq 0 ] && [ $need_npm -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root once:  sudo tools/install-deps.sh" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ $need_i386 -eq 1 ]; then
  dpkg --add-architecture i386
fi
apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if ! command -v npm >/dev/null 2>&1; then
  apt-get install -y -q --no-install-recommends npm
fi
