#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a separate build folder and runs each one for
# a bounded time on its committed seed corpus (broker/fuzz_corpus/<name without _fuzz>/).
#   FUZZ_SECONDS   time per target (default 60)
#   TOVREL_FUZZ_BUILD_DIR   build folder (default build-fuzz)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOVREL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"

cc="$(command -v clang-16 || true)"
cxx="$(command -v clang++-16 || true)"
if [[ -z "$cc" || -z "$cxx" ]]; then
  echo "fuzz: clang-16 is not installed (scripts/bootstrap.sh installs it); no fuzzing was done." >&2
  exit 1
fi

# libstdc++ 12 offers <expected> only when the compiler announces C++20 concepts in full;
# clang 16 implements what <expected> needs but still announces the older value.
cxx_flags="-U__cpp_concepts -D__cpp_concepts=202002L"

CC="$cc" CXX="$cxx" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVREL_FUZZ=ON -DTOVREL_TESTS=OFF -DTOVREL_SANITIZE=ON -DCMAKE_CXX_FLAGS="$cxx_flags" >/dev/null

mapfile -t sources < <(cd "$root" && find . -name '*_fuzz.cpp' -not -path './build*' | sort)
targets=()
for src in "${sources[@]}"; do
  targets+=("$(basename "$src" .cpp)")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets found."
  exit 0
fi
ninja -C "$build" "${targets[@]}"

for i in "${!targets[@]}"; do
  name="${targets[$i]}"
  folder="$(dirname "${sources[$i]}")"
  seeds="$root/$folder/fuzz_corpus/${name%_fuzz}"
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/artifacts"
  corpora=("$work")
  [[ -d "$seeds" ]] && corpora+=("$seeds")
  echo "fuzz: running $name for ${seconds}s"
  "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "${corpora[@]}"
done
