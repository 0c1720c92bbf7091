#!/usr/bin/env bash
# Installs the dependencies, builds, and runs VexoIF as the host program VexoAnalyser would:
# a batch job on the bundled example set, headless. The job opens the set, analyses it and
# writes the text protocol with its pictures and Zernike table, the DFTFringe .wft export,
# result.ini and status.ini into build/example-job/. A set file after the command replaces
# the example. Exit code: the job's (0 done, 1 analysis failed, 2 set not opened,
# 3 outputs not written, 4 stopped).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
set_file=${1:-}
if [ -z "$set_file" ]; then
  set_file=$(find examples -name '*.ifset' | sort | head -n 1)
fi
[ -n "$set_file" ] && [ -f "$set_file" ] || { echo "no set file (.ifset) found: ${set_file:-examples/}"; exit 2; }
out=build/example-job
rm -rf "$out"
# The program is a GUI program: without a display it runs on Qt's offscreen platform.
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export VEXO_CONFIG_DIR=${VEXO_CONFIG_DIR:-$PWD/build/example-config}
echo "Batch job: $set_file -> $out/"
code=0
timeout 600 ./build/app/VexoIF --job="$(realpath "$set_file")" --out="$PWD/$out" --batch 2>/dev/null || code=$?
echo "Exit code: $code"
echo "Outputs in $out/:"
ls -1 "$out" | sed 's/^/  /'
if [ -f "$out/result.ini" ]; then
  echo "result.ini:"
  grep -E '^(Status|Reliability|Warnings|WavelengthNm|DiameterMm|RmsNm|PvNm|Strehl|RmsUncNm)=' "$out/result.ini" |
    sed 's/^/  /'
fi
exit "$code"
