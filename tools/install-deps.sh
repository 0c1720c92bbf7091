#!/usr/bin/env bash
# Installs what VexoIF needs to build and test on Debian 12 (run as root).
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config
      qt6-base-dev qt6-image-formats-plugins libgl-dev
      libfftw3-dev libraw-dev zlib1g-dev libtiff-dev
      libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers glslc
      libgtest-dev libbenchmark-dev
      fonts-dejavu fonts-liberation2 xvfb poppler-utils
      python3-astropy python3-numpy locales clang-format)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# A comma-decimal locale for the tests that check invariant number text.
if ! locale -a 2>/dev/null | grep -qi '^de_DE.utf8$'; then
  if [ -f /etc/locale.gen ]; then
    sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null 2>&1 || true
  fi
fi
