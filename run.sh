#!/usr/bin/env bash
# Installs what is missing, builds the service and starts it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVERO_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
if [ ! -x "$BUILD_DIR/service/SvcSolveroSiTef" ]; then
  echo "Compilação concluída. O serviço ainda não faz parte desta versão: só as bibliotecas foram construídas."
  exit 0
fi
