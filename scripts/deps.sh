#!/usr/bin/env bash
# System packages the build needs: a C++20 compiler, oneTBB, and GoogleTest for the C++ tests.
set -euo pipefail
pkgs=(g++ libtbb-dev)
[ "${1:-}" = "--test" ] && pkgs+=(libgtest-dev)
missing=()
for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
