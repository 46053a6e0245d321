#!/bin/sh
# Builds the fuzzers, replays every saved regression input, then fuzzes each
# target for a bounded time. Exits non-zero on any finding.
#
# Usage: sh fuzz/run.sh [SECONDS_PER_TARGET]    (default 60; 0 only replays)
# Environment: FUZZ_BUILD_DIR (default build-fuzz at the top of the tree).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
targets="options relay sink"

# clang 14 with its runtime libraries (libFuzzer, the sanitizers).
if ! command -v clang++ >/dev/null 2>&1 || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
	sh "$top/tools/install-deps.sh" fuzz
fi

CC=clang CXX=clang++ cmake -S "$top/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)"

# The flags of one target.
flags_of() {
	case $1 in
	options) echo "-dict=$top/fuzz/options.dict -max_len=512 -timeout=60" ;;
	relay) echo "-max_len=20000 -timeout=60" ;;
	sink) echo "-max_len=512 -timeout=60" ;;
	esac
}

failed=""

# Every input that once showed a fault is replayed first.
for t in $targets; do
	dir=$top/fuzz/regressions/$t
	set -- $(find "$dir" -type f ! -name '.*' ! -name '*.md' 2>/dev/null | sort)
	if [ $# -gt 0 ]; then
		echo "== $t: replaying $# regression inputs"
		if ! "$build/${t}_fuzzer" $(flags_of "$t") "$@"; then
			failed="$failed $t(regression)"
		fi
	fi
done

if [ "$seconds" -gt 0 ]; then
	for t in $targets; do
		work=$build/corpus/$t
		findings=$build/findings/$t
		mkdir -p "$work" "$findings"
		echo "== $t: fuzzing for $seconds s (new inputs in $work, findings in $findings)"
		# The work corpus comes first: new inputs go there, the seeds stay as they are.
		if ! "$build/${t}_fuzzer" $(flags_of "$t") -max_total_time="$seconds" -print_final_stats=1 \
			-artifact_prefix="$findings/" "$work" "$top/fuzz/corpus/$t"; then
			failed="$failed $t"
		fi
	done
fi

if [ -n "$failed" ]; then
	echo "fuzz: findings in:$failed (inputs under $build/findings/; add each to fuzz/regressions/<target>/)" >&2
	exit 1
fi
echo "fuzz: no findings"
