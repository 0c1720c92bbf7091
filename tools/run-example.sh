#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the program on the bundled example set.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
./build/app/VexoIF "$@"
