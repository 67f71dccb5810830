#!/usr/bin/env bash
# Installs what the tests need, builds the module and the C++ tests in one tree, runs both.
#   scripts/test.sh             release build
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build (slower)
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
cd "$(dirname "$0")/.."
python3 scripts/check_layers.py
bash scripts/deps.sh --test
python3 -m pip install -q "numpy>=2.0" "pytest>=7" "pytest-xdist>=3" "cmake>=3.24"

build=build/test; extra=(); pyenv=(); jobs=${QUORVEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The Python tests run in one process per processor, a file to a process: most fits there are
# small and run on one thread. Under the sanitizers they run in one process: there, beside slowed
# fits on every processor, a Ctrl-C test took 12.7 s to stop against its bound of 10.6 s.
par=(-n "$jobs" --dist loadfile)
if [ "${1:-}" = "--sanitize" ]; then
  par=()
  build=build/asan; extra=(-DQUORVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  pyenv=(env LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
         ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
fi
cmake -S . -B "$build" -DQUORVEL_BUILD_TESTS=ON -DPython_EXECUTABLE="$(command -v python3)" "${extra[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs")
# NumPy's BLAS runs on one thread, or its idle threads spin beside the fits.
"${pyenv[@]}" env PYTHONPATH="$PWD/$build${PYTHONPATH:+:$PYTHONPATH}" OPENBLAS_NUM_THREADS=1 \
  python3 -m pytest -q "${par[@]}" tests/python
