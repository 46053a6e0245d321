#!/bin/bash
# Runs the supervisor through its main paths under Valgrind's memcheck:
# relaying, restarts, SIGHUP reopen, SIGTERM stop, a failing command.
# Any memcheck error makes the process exit 97 and the run fail.
set -u
tovrin=$1
if ! command -v valgrind >/dev/null; then
	echo "valgrind is not installed (Debian package valgrind)"
	exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
vg=(valgrind --quiet --error-exitcode=97 --leak-check=full --errors-for-leak-kinds=definite
    --trace-children=no --child-silent-after-fork=no --log-file="$dir/vg.%p")
failures=0
scenarios=0

# Polls until the file is gone, at most $2 seconds.
wait_gone() {
	local i=0
	while [ -e "$1" ] && [ $i -lt $(($2 * 50)) ]; do sleep 0.02; i=$((i + 1)); done
	[ ! -e "$1" ]
}

# The supervisor's own status, taken from the memcheck log of its pid.
check_logs() {
	local name=$1
	scenarios=$((scenarios + 1))
	if grep -l -E 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]|Invalid (read|write)|uninitialised' "$dir"/vg.* >/dev/null 2>&1; then
		echo "FAIL $name: memcheck reported errors"
		cat "$dir"/vg.*
		failures=$((failures + 1))
	else
		echo "ok   $name"
	fi
	rm -f "$dir"/vg.*
}

# 1. Relay of mixed lines into a file, then the normal end.
seq 1 20000 | awk '{ printf "%s %0*d\n", $1, ($1 % 50) * 20, 0 }' > "$dir/expected"
"${vg[@]}" "$tovrin" -o "$dir/out" -P "$dir/s.pid" -- cat "$dir/expected"
wait_gone "$dir/s.pid" 120 || { echo "FAIL relay: supervisor did not end"; failures=$((failures + 1)); }
cmp -s "$dir/expected" "$dir/out" || { echo "FAIL relay: output differs"; failures=$((failures + 1)); }
check_logs relay

# 2. Restarts of a failing command, then SIGTERM during the delay. The command removes
# itself: the first child runs it, every later one fails to.
printf '#!/bin/sh\nrm -f "$0"\n' > "$dir/vanishing"
chmod 755 "$dir/vanishing"
"${vg[@]}" "$tovrin" -R 1 -o "$dir/restarts" -P "$dir/r.pid" -p "$dir/rc.pid" -- "$dir/vanishing"
sleep 3.5
kill -TERM "$(cat "$dir/r.pid")"
wait_gone "$dir/r.pid" 60 || { echo "FAIL restarts: supervisor did not stop"; failures=$((failures + 1)); }
[ "$(grep -c 'No such file or directory' "$dir/restarts")" -ge 2 ] || { echo "FAIL restarts: too few restarts"; failures=$((failures + 1)); }
check_logs restarts

# 3. SIGHUP reopen under -H, then SIGTERM while the child runs.
"${vg[@]}" "$tovrin" -H -o "$dir/hup" -P "$dir/h.pid" -- sh -c 'trap "exit 0" TERM; while :; do echo tick; sleep 0.05; done'
sleep 1
mv "$dir/hup" "$dir/hup.old"
kill -HUP "$(cat "$dir/h.pid")"
sleep 1
kill -TERM "$(cat "$dir/h.pid")"
wait_gone "$dir/h.pid" 60 || { echo "FAIL reopen: supervisor did not stop"; failures=$((failures + 1)); }
[ -s "$dir/hup" ] && [ -s "$dir/hup.old" ] || { echo "FAIL reopen: output not in both files"; failures=$((failures + 1)); }
check_logs reopen

echo "$((scenarios)) scenarios run, $failures failures"
[ "$failures" -eq 0 ]
