#!/bin/sh
# The relay benchmark in one command: installs the peers and tools from
# Debian packages when they are missing, builds tovrin and the benchmark,
# runs it and draws bench/throughput.png from the throughput table.
#
#   sh bench/run.sh                      # the full run (about ten minutes)
#   sh bench/run.sh --quick              # seconds: tovrin, cat, dd and the minimal loops only
#   sh bench/run.sh --sections startup   # some sections only (see bench/README.md)
#
# BENCH_BUILD_DIR picks the build directory (default build-bench);
# BENCH_NO_INSTALL=1 skips the package step. Results are also kept in
# BUILD/bench/results.md.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BENCH_BUILD_DIR:-$root/build-bench}

# command:package pairs; start-stop-daemon, setsid, nohup, cat and dd come with every Debian system.
wanted="s6-log:s6 s6-supervise:s6 runsv:runit svlogd:runit multilog:daemontools supervise:daemontools
supervisord:supervisor gnuplot:gnuplot-nox strace:strace cmake:cmake g++:g++"
missing=""
for pair in $wanted; do
	command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
done
dpkg -s libgtest-dev >/dev/null 2>&1 || missing="$missing libgtest-dev"
if [ -n "$missing" ] && [ "${BENCH_NO_INSTALL:-0}" != 1 ]; then
	sudo=""
	[ "$(id -u)" -eq 0 ] || sudo=sudo
	echo "installing:$missing" >&2
	# Without recommends: runit would otherwise bring runit-init, which replaces the init system.
	$sudo apt-get update
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench-runner -j "$(nproc)" >/dev/null

status_file=$(mktemp)
trap 'rm -f "$status_file"' EXIT
plot_data="$build/bench/throughput.tsv"
rm -f "$plot_data"
{
	status=0
	"$build/bench/bench-runner" --tovrin "$build/tovrin" --producer "$build/bench/bench-producer" \
		--stamp "$build/bench/bench-stamp" --allocount "$build/bench/libbench-allocount.so" \
		--relay-loop "$build/bench/bench-relay-loop" \
		--plot-data "$plot_data" "$@" || status=$?
	echo "$status" >"$status_file"
} | tee "$build/bench/results.md"
status=$(cat "$status_file")

quick=0
for arg in "$@"; do
	[ "$arg" = --quick ] && quick=1
done
if [ "$quick" -eq 0 ] && [ -s "$plot_data" ] && command -v gnuplot >/dev/null 2>&1; then
	gnuplot -e "data='$plot_data'; out='$here/throughput.png'" "$here/throughput.gp"
	echo "plot: $here/throughput.png" >&2
fi
exit "$status"
