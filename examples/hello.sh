#!/bin/sh
# A small supervised run: the child's output is relayed into a log file.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
tovrin=${TOVRIN:-build/tovrin}
# Away from a build, the installed program (where its install put it).
[ -x "$tovrin" ] || tovrin=$(command -v tovrin || echo /usr/local/sbin/tovrin)
"$tovrin" -o "$dir/hello.log" -P "$dir/tovrin.pid" -- sh -c 'echo "hello from the child"; echo "and from its standard error" >&2; sleep 0.2'
echo "supervisor pid: $(cat "$dir/tovrin.pid" 2>/dev/null || echo 'already gone')"
# The supervisor removes its pid file when the child has ended and the output is relayed.
i=0
while [ -e "$dir/tovrin.pid" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done
echo "relayed output:"
cat "$dir/hello.log"
