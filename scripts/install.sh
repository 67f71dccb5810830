#!/usr/bin/env bash
# Installs quorvel and its dependencies, then runs the quick-start example.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
cd "$(dirname "$0")/.."
bash scripts/deps.sh
python3 -m pip install -q .
python3 examples/quickstart.py
