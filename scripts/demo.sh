#!/usr/bin/env bash
# The library's main job, shown end to end. Runs inside scripts/with-wine.sh.
set -euo pipefail
bin="$BUILD_DIR/bin"
wine "$bin/tandrelo-demo.exe" </dev/null
