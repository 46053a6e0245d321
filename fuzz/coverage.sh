#!/bin/sh
# The lines of the program's sources that each fuzzer runs, in the fuzzer's
# own profile: replays the seeds, the regression inputs and any corpus given
# through a build with clang's source-based coverage, then reports
# src/options.cpp for the options fuzzer, src/relay.cpp, src/output_file.cpp
# and src/sink.cpp for the relay fuzzer and the sink fuzzer, with the line
# counts of the relay's stamping, where the stamped lines of one read that
# overflow the stamp area are flushed. Not run by CI.
#
# Usage: sh fuzz/coverage.sh [CORPUS_TOP]
#   CORPUS_TOP holds options/, relay/ and sink/ (for example a corpus grown by
#   fuzz/run.sh: build-fuzz/corpus). Environment: FUZZ_COVERAGE_DIR
#   (default build-fuzz-coverage at the top of the tree).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_COVERAGE_DIR:-$top/build-fuzz-coverage}
grown=${1:-}

CXX=clang++ cmake -S "$top/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DTOVRIN_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$build" -j4 >/dev/null

for t in options relay sink; do
	case $t in
	options) source=src/options.cpp ;;
	*) source="src/relay.cpp src/output_file.cpp src/sink.cpp" ;;
	esac
	inputs="$top/fuzz/corpus/$t $top/fuzz/regressions/$t"
	if [ -n "$grown" ]; then
		inputs="$inputs $grown/$t"
	fi
	rm -f "$build/$t.profraw"
	# Every input is run once; a directory that does not exist is refused, so only those that do are given.
	set --
	for d in $inputs; do
		[ -d "$d" ] && set -- "$@" "$d"
	done
	LLVM_PROFILE_FILE="$build/$t.profraw" "$build/${t}_fuzzer" -runs=0 -max_len=20000 "$@" \
		>"$build/$t.replay.log" 2>&1
	llvm-profdata-14 merge -sparse "$build/$t.profraw" -o "$build/$t.profdata"
	echo "== $t fuzzer: $(sed -n 's/.*INITED.*corp: \([0-9]*\).*/\1/p' "$build/$t.replay.log" | tail -1) inputs kept of those replayed"
	set --
	for f in $source; do
		set -- "$@" "$top/$f"
	done
	llvm-cov-14 report "$build/${t}_fuzzer" -instr-profile="$build/$t.profdata" "$@"
done

echo "== the stamping in the relay fuzzer's profile (line: count)"
llvm-cov-14 show "$build/relay_fuzzer" -instr-profile="$build/relay.profdata" -name-regex='deliver_stamped|gather' \
	"$top/src/relay.cpp"
