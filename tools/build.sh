#!/usr/bin/env bash
# Configures and builds VexoIF into build/ with all cores.
# VEXO_WERROR=ON (set by CI) turns compiler warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_WERROR="${VEXO_WERROR:-OFF}" >/dev/null
cmake --build build -j"$(nproc)"
