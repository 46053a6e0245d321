#!/bin/sh
# Fails when an object of the program refers to an allocation routine.
# Usage: check_no_allocation.sh OBJECT_OR_ARCHIVE...
set -eu
status=0
for file in "$@"; do
	found=$(nm -u "$file" 2>/dev/null | awk '{print $NF}' |
		grep -E '^(_Zn[wa]|_Zd[la]|malloc$|calloc$|realloc$|reallocarray$|free$|aligned_alloc$|posix_memalign$|memalign$|valloc$|pvalloc$|strdup$|strndup$|asprintf$|vasprintf$|__strdup$)' || true)
	if [ -n "$found" ]; then
		echo "$file refers to allocation: $found"
		status=1
	fi
done
[ "$status" -eq 0 ] && echo "no allocation in $# object files"
exit "$status"
