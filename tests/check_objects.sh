#!/bin/sh
# Checks the contracts of the built program that no compiler enforces, on its
# objects and its binary:
#  - allocation: no object of the program (src/ and compat/) refers to an
#    allocation routine, except compat/setproctitle.cpp: it moves the
#    arguments and the environment out of the title's area once, at start-up,
#    and an environment has no size the program could reserve room for;
#  - starting a command: the only exec is the launch's execvp, and where the
#    host layer's queues block the signals they watch, the launch gives the
#    mask back before it (otherwise the command would start with the
#    supervisor's signals blocked);
#  - no C++ runtime library is needed (no call that may throw);
#  - the line buffer: page-aligned, and followed only by the relay's and the
#    sinks' other buffers that an idle supervisor never touches, each
#    page-aligned, so that an idle supervisor leaves their pages untouched
#    and they can be given back to the kernel after a burst.
# Usage: check_objects.sh BINARY OBJECT_OR_ARCHIVE...
set -eu
binary=$1
shift
status=0
fail() {
	echo "$*"
	status=1
}

# "FILE SYMBOL" for each undefined symbol of each object (archive members named FILE:MEMBER).
undefined() {
	for file in "$@"; do
		nm -A -u "$file" 2>/dev/null | sed 's/: *U / /; s/:[[:space:]]*$//' | awk '{print $1, $NF}'
	done
}
refs=$(undefined "$@")

allocation='^(_Zn[wa]|_Zd[la]|malloc|calloc|realloc|reallocarray|free|aligned_alloc|posix_memalign|memalign|valloc|pvalloc|strdup|strndup|__strdup|asprintf|vasprintf)$'
found=$(echo "$refs" | awk -v re="$allocation" '$2 ~ re' | grep -v 'setproctitle\.cpp\.o ' || true)
[ -z "$found" ] || fail "allocation in the program:
$found"

exec_family='^(execl|execle|execlp|execv|execve|execvp|execvpe|execveat|fexecve|posix_spawn|posix_spawnp|system|popen)$'
execs=$(echo "$refs" | awk -v re="$exec_family" '$2 ~ re')
others=$(echo "$execs" | grep -v '^[^ ]*launch\.cpp\.o execvp$' || true)
[ -z "$others" ] || fail "a command started other than by the launch's execvp:
$others"
if echo "$refs" | grep -q 'kqueue\.cpp\.o '; then
	echo "$refs" | grep -q '^[^ ]*launch\.cpp\.o _Z[0-9]*unblock_queue_signals' ||
		fail "the launch does not give back the signal mask that the host layer's queues block"
fi
linked=$(nm -D --undefined-only "$binary" | awk '{print $NF}' | sed 's/@.*//' | grep -E "$exec_family" | sort -u || true)
[ "$linked" = execvp ] || fail "$binary links these ways to start a program: $linked"

# No C++ runtime: it would cost every supervisor the private pages of a library it does not need.
if readelf -d "$binary" | grep -q 'NEEDED.*libstdc++'; then
	fail "$binary needs the C++ runtime library: $(nm -D --undefined-only "$binary" | grep -E 'GLIBCXX|CXXABI' | awk '{print $NF}' | tr '\n' ' ')"
fi

# The statics by address; the linker's own markers (_end, __bss_start ...) are not statics.
# From the line buffer on come only the buffers that an idle supervisor leaves untouched
# (src/relay.h, src/sink.h), each on pages of its own.
untouched_when_idle='line_buffer read_area stamp_area sink_byte_area sink_log_area'
statics=$(nm -n --defined-only "$binary" | awk '$2 ~ /^[bBdD]$/ && $3 !~ /^(_end|_edata|__bss_start|__TMC_END__|__dso_handle|__data_start|data_start|_GLOBAL_OFFSET_TABLE_)$/ {print $1, $3}')
tail_statics=$(echo "$statics" | sed -n '/ line_buffer$/,$p')
if [ -z "$tail_statics" ]; then
	fail "$binary has no line_buffer"
else
	echo "$tail_statics" | while read -r address name; do
		case " $untouched_when_idle " in
		*" $name "*) ;;
		*) echo "after the line buffer of $binary: $name, which an idle supervisor may touch" ;;
		esac
		[ $((0x$address % 4096)) -eq 0 ] || echo "$name at 0x$address is not page-aligned"
	done >"${TMPDIR:-/tmp}/check_objects.$$"
	if [ -s "${TMPDIR:-/tmp}/check_objects.$$" ]; then
		fail "$(cat "${TMPDIR:-/tmp}/check_objects.$$")"
	fi
	rm -f "${TMPDIR:-/tmp}/check_objects.$$"
fi

[ "$status" -eq 0 ] && echo "$# object files and $binary: no allocation, one way to start a command, the line buffer and what follows it page-aligned and untouched when idle"
exit "$status"
