#!/usr/bin/env bash
# Builds the filter as a WebAssembly module, web/fltiff.wasm, with Debian's
# Emscripten: the same CMakeLists and source list as the native library,
# configured with Emscripten's toolchain, the external codecs off.
#
#   scripts/build-wasm.sh [BUILD_DIR [cmake options...]]
#
# BUILD_DIR defaults to build-wasm.  Needs emscripten (emcmake, emcc) and,
# for its JavaScript optimiser, node with acorn (Debian's nodejs packages,
# found through NODE_PATH=/usr/share/nodejs).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build-wasm}"
[ $# -gt 0 ] && shift
export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"
mkdir -p "$BUILD"
emcmake cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DFLTIFF_BUILD_TESTS=OFF -DFLTIFF_BUILD_HOST=OFF \
  -DFLTIFF_WITH_DEFLATE=OFF -DFLTIFF_WITH_ZSTD=OFF -DFLTIFF_WITH_JPEG=OFF \
  -DFLTIFF_WASM_COPY_TO="$PWD/web/fltiff.wasm" "$@" >"$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j"${JOBS:-4}" --target fltiff_wasm
ls -l web/fltiff.wasm
