#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the program on the bundled example.
# With a display the main window opens on the example; without one the window is driven
# headless: it opens the example, analyses it, prints its status lines and saves a picture
# of itself to build/example-window.png. Names after the command replace the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  set_file=$(ls examples/*.ifset 2>/dev/null | head -n 1 || true)
  files=("${set_file:-examples/interferogram-synthetic.png}")
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec ./build/app/VexoIF "${files[@]}"
fi
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
./build/app/VexoIFDrive --analyze --page=1 --shot=build/example-window.png "${files[@]}" || true
echo "Picture of the window: build/example-window.png"
