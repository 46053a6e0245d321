#!/bin/sh
# Checks the contracts of the built program that no compiler enforces, on its
# objects and its binary:
#  - allocation: no object of the program (src/ and compat/) refers to an
#    allocation routine, except compat/setproctitle.cpp: it moves the
#    arguments and the environment out of the title's area once, at start-up,
#    and an environment has no size the program could reserve room for;
#  - starting a command: the only exec is the launch's execvp (the command's,
#    and -C's /bin/sh for a health check), and where the
#    host layer's queues block the signals they watch, the launch gives the
#    mask back before it (otherwise the command would start with the
#    supervisor's signals blocked);
#  - no C++ runtime library is needed (no call that may throw);
#  - the statics that an idle supervisor never touches: no writable static
#    larger than a page lies anywhere but in .lbss, whatever its name or
#    section (.data, .bss, .tbss ...), since an area that large is a buffer
#    that an idle supervisor does not need, and outside .lbss it would share
#    pages with the statics that it does write (src/cold.h: COLD_AREA);
#    .lbss follows every other static; the relay's and the sinks' buffers,
#    which are given back to the kernel after a burst, are there, each
#    page-aligned, so that an idle supervisor leaves their pages untouched;
#    and no static is initialised by code at start-up, which would write its
#    page before main wherever it lies.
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

# An awk function: a number as readelf gives it, in decimal or, from 100000 on, in hexadecimal after 0x.
awk_number='
	function number(text,    n, i) {
		if (text !~ /^0x/)
			return text + 0
		n = 0
		for (i = 3; i <= length(text); i++)
			n = n * 16 + index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
		return n
	}'

# Where a section starts and where it ends, in hexadecimal, or nothing when the binary has none.
section_range() {
	readelf -SW "$binary" | sed 's/^ *\[ *[0-9]*\] *//' | awk -v name="$1" '$1 == name {print $3, $5}'
}
lbss=$(section_range .lbss)
bss=$(section_range .bss)
if [ -z "$lbss" ] || [ -z "$bss" ]; then
	fail "$binary has no .lbss after its .bss: the areas an idle supervisor never touches are not apart"
else
	lbss_start=$((0x${lbss% *}))
	lbss_end=$((lbss_start + 0x${lbss#* }))
	bss_end=$((0x${bss% *} + 0x${bss#* }))
	[ "$lbss_start" -ge "$bss_end" ] || fail ".lbss of $binary does not follow its .bss"
	# Every area in .lbss larger than a page starts a page, so that its pages are its own and can be
	# given back whole after a burst, whatever the area is called.
	unaligned=$(readelf -sW "$binary" | awk -v start="$lbss_start" -v end="$lbss_end" '
		'"$awk_number"'
		$4 == "OBJECT" {
			address = number("0x" $2)
			if (address >= start && address < end && number($3) > 4096 && address % 4096 != 0)
				print $8
		}' | sort -u)
	if [ -n "$unaligned" ]; then
		command -v c++filt >/dev/null 2>&1 && unaligned=$(echo "$unaligned" | c++filt)
		fail "areas in .lbss larger than a page that do not start a page:
$unaligned"
	fi
	in_lbss=$(readelf -sW "$binary" | awk -v start="$lbss_start" -v end="$lbss_end" '
		'"$awk_number"'
		$4 == "OBJECT" && number("0x" $2) >= start && number("0x" $2) < end { n++ }
		END { print n + 0 }')
	[ "$in_lbss" -ge 5 ] || fail "$binary has only $in_lbss areas in .lbss: the relay's and the sinks' areas are not there"
fi

# Each writable section of the binary as "INDEX NAME".
writable_sections() {
	readelf -SW "$binary" | sed -n 's/^ *\[ *\([0-9][0-9]*\)\] */\1 /p' | awk '$8 ~ /W/ {print $1, $2}'
}
# "SECTION BYTES SYMBOL" for each object and thread-local object larger than a page in a writable
# section other than .lbss, by the section its symbol is in, whatever the object's name.
page=4096
sections=$(writable_sections)
echo "$sections" | grep -q ' \.bss$' || fail "no writable .bss found in $binary: the areas outside .lbss cannot be checked"
readelf -SW "$binary" | grep -q ' \.symtab ' || fail "$binary has no symbol table: its writable areas cannot be told apart"
large=$({
	echo "$sections"
	echo
	readelf -sW "$binary"
} | awk -v page="$page" '
	'"$awk_number"'
	!symbols && NF == 0 { symbols = 1; next }
	!symbols { section[$1] = $2; next }
	($4 == "OBJECT" || $4 == "TLS") && ($7 in section) && section[$7] != ".lbss" && number($3) > page {
		print section[$7], number($3), $8
	}' | sort -u)
if [ -n "$large" ]; then
	if command -v c++filt >/dev/null 2>&1; then
		large=$(echo "$large" | c++filt)
	fi
	fail "writable areas larger than a page outside .lbss (an area that an idle supervisor does not need is COLD_AREA, src/cold.h):
$large"
fi

initialised=$(for file in "$@"; do nm -A --defined-only "$file" 2>/dev/null; done | awk '$NF ~ /^_GLOBAL__sub_I_/ {print $1, $NF}')
[ -z "$initialised" ] || fail "statics initialised by code at start-up:
$initialised"

[ "$status" -eq 0 ] && echo "$# object files and $binary: no allocation, one way to start a command, no writable area larger than a page outside .lbss, the buffers an idle supervisor never touches page-aligned and apart, no static initialised by code"
exit "$status"
