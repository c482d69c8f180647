#!/usr/bin/env bash
# Fuzzes one target, or every target in turn, for a given time each:
#   fuzz/run.sh <name|all> <seconds> [libFuzzer options...]
# Builds the targets with clang first (the build test.sh uses, unless FUZZ_BUILD_DIR says another).
# New inputs go to <build>/work/<name>/ (the seed corpus fuzz/corpus/<name>/ is only read), a
# finding to <build>/artifacts/<name>/; the exit code is not zero when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "uso: fuzz/run.sh <alvo|all> <segundos> [opções do libFuzzer...]" >&2
  echo "alvos: $(ls fuzz/*.cpp | xargs -n1 basename | sed 's/\.cpp$//' | tr '\n' ' ')" >&2
  exit 2
fi
alvo=$1
segundos=$2
shift 2

BUILD="${FUZZ_BUILD_DIR:-build-test/fuzz-clang}"
cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" >/dev/null

if [ "$alvo" = all ]; then
  alvos=()
  for fonte in fuzz/*.cpp; do
    nome=$(basename "$fonte" .cpp)
    [ -x "$BUILD/$nome" ] && alvos+=("$nome")
  done
else
  [ -x "$BUILD/$alvo" ] || { echo "alvo desconhecido: $alvo" >&2; exit 2; }
  alvos=("$alvo")
fi

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
falhas=()
for nome in "${alvos[@]}"; do
  trabalho="$BUILD/work/$nome"
  achados="$BUILD/artifacts/$nome"
  mkdir -p "$trabalho" "$achados"
  opcoes=(-max_total_time="$segundos" -timeout=10 -print_final_stats=1 -artifact_prefix="$achados/")
  [ -f "fuzz/$nome.dict" ] && opcoes+=(-dict="fuzz/$nome.dict")
  echo "== $nome: ${segundos} s" >&2
  if ! "$BUILD/$nome" "${opcoes[@]}" "$@" "$trabalho" "fuzz/corpus/$nome"; then
    falhas+=("$nome")
  fi
done

if [ ${#falhas[@]} -gt 0 ]; then
  echo "achados em: ${falhas[*]} (veja $BUILD/artifacts/)" >&2
  exit 1
fi
