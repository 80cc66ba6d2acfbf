#!/usr/bin/env bash
# Builds the libFuzzer targets (every *_fuzz.cpp) with clang in a separate build folder, the
# libraries they call instrumented too, and runs them side by side within one total time
# budget shared evenly by all targets, so that a new target does not lengthen the step.
#
# Each target starts from its committed seed corpus, the folder fuzz_corpus/<name without
# _fuzz>/ anywhere in the tree (vault/fuzz_corpus/detect/ for detect_fuzz), and takes the
# libFuzzer flags its source names on a line "// libFuzzer flags: ..." (its -max_len above
# all). A crash, leak, timeout or sanitizer report in any target fails the script, after
# every target has had its turn; the input that did it is kept under <build>/artifacts/.
#
#   TOVREL_FUZZ_SECONDS     fuzzing time of all targets together (default 180; raise it for a
#                           long run); the step takes about that divided by the targets at a time
#   TOVREL_FUZZ_BUILD_DIR   build folder (default build-fuzz)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOVREL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
total="${TOVREL_FUZZ_SECONDS:-180}"
if ! [[ "$total" =~ ^[0-9]+$ ]] || ((total < 1)); then
  echo "fuzz: TOVREL_FUZZ_SECONDS must be a whole number of seconds, at least 1 (it is \"$total\")." >&2
  exit 2
fi

cc="$(command -v clang-16 || true)"
cxx="$(command -v clang++-16 || true)"
if [[ -z "$cc" || -z "$cxx" ]]; then
  echo "fuzz: clang-16 is not installed (scripts/bootstrap.sh installs it); no fuzzing was done." >&2
  exit 1
fi

# libstdc++ 12 offers <expected> only when the compiler announces C++20 concepts in full;
# clang 16 implements what <expected> needs but still announces the older value.
cxx_flags="-U__cpp_concepts -D__cpp_concepts=202002L"

# Line tables only: a crash report needs no more, and full debug information is much of
# clang's time on these units.
CC="$cc" CXX="$cxx" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVREL_FUZZ=ON -DTOVREL_TESTS=OFF -DTOVREL_SANITIZE=ON -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" >/dev/null

mapfile -t sources < <(cd "$root" && find . -name '*_fuzz.cpp' -not -path './build*' | sort)
targets=()
for src in "${sources[@]}"; do
  targets+=("$(basename "$src" .cpp)")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets found."
  exit 0
fi
build_start=$SECONDS
ninja -C "$build" "${targets[@]}"
run_start=$SECONDS
# scripts/test.sh lists the build and the run among its phase times.
if [[ -n "${TOVREL_PHASE_LOG:-}" ]]; then
  echo "fuzz build $((run_start - build_start))" >>"$TOVREL_PHASE_LOG"
  trap 'echo "fuzz $((SECONDS - run_start))" >>"$TOVREL_PHASE_LOG"' EXIT
fi

seconds=$((total / ${#targets[@]}))
((seconds < 1)) && seconds=1
# The targets are single-threaded: they run side by side, one per core and per 2 GiB of memory
# (their memory limit below), each for its share of the budget.
slots="$(awk '/^MemTotal:/ { print int($2 / (2 * 1024 * 1024)) }' /proc/meminfo)"
if ((slots < 1 || slots > $(nproc))); then slots="$(nproc)"; fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each (${total}s of fuzzing in all), ${slots} at a time"

mkdir -p "$build/artifacts" "$build/logs"
failed=()
declare -A running=()  # pid -> target
# Waits for one running target and notes its failure; its output is printed whole, so that
# side-by-side targets do not interleave their lines.
reap() {
  local pid
  wait -n -p pid "${!running[@]}" && status=0 || status=$?
  local name="${running[$pid]}"
  unset "running[$pid]"
  cat "$build/logs/$name.log"
  ((status == 0)) || failed+=("$name")
}
for i in "${!targets[@]}"; do
  name="${targets[$i]}"
  src="$root/${sources[$i]#./}"
  work="$build/corpus/$name"
  mkdir -p "$work"
  corpora=("$work")
  while IFS= read -r seeds; do
    corpora+=("$seeds")
  done < <(find "$root" -type d -path "*/fuzz_corpus/${name%_fuzz}" -not -path "$root/build*" | sort)
  if ((${#corpora[@]} == 1)); then
    echo "fuzz: $name has no seed corpus (fuzz_corpus/${name%_fuzz}/)." >&2
    failed+=("$name (no seeds)")
    continue
  fi
  read -r -a flags < <(sed -n 's|^// libFuzzer flags: ||p' "$src" | head -n 1) || flags=()
  while ((${#running[@]} >= slots)); do reap; done
  {
    echo "fuzz: running $name for ${seconds}s ${flags[*]}"
    exec "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "${flags[@]}" "${corpora[@]}"
  } >"$build/logs/$name.log" 2>&1 &
  running[$!]="$name"
done
while ((${#running[@]} > 0)); do reap; done

if ((${#failed[@]} > 0)); then
  echo "fuzz: failed: ${failed[*]} (inputs under $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: every target ran clean"
