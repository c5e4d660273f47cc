#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12; with --dist also what
# `make dist`, `make dist-check` and `make docs` need (the Markdown renderer, zip and a headless
# browser for checking the HTML manual).
# Idempotent: packages already present are left alone, so a second run is quick.
set -euo pipefail

packages=(
  cmake make g++ g++-multilib g++-mingw-w64-i686 binutils-mingw-w64-i686
  googletest libbenchmark-dev libsndfile1-dev nlohmann-json3-dev libcli11-dev
  pkg-config git ca-certificates gnuplot-nox fonts-dejavu-core libfftw3-dev
  clang libclang-rt-dev python3
  librtaudio-dev librtmidi-dev libjack-jackd2-dev libasound2-dev jackd2 jack-tools
  lv2-dev lilv-utils sordi jalv
)
wine_packages=(wine wine32:i386)
# The linux32 benchmarks: Google Benchmark and libsndfile for i686 (Multi-Arch: same, beside amd64).
i386_packages=(libbenchmark-dev:i386 libsndfile1-dev:i386)
if [ "${1:-}" = --dist ]; then
  packages+=(cmark-gfm zip unzip chromium)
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

if [ ${#missing[@]} -eq 0 ] && [ $need_i386 -eq 0 ]; then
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
apt-get install -y -q --no-install-recommends "${missing[@]}"
