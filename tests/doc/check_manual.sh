#!/bin/sh
# The manual page: clean for mandoc's linter, rendered by man without a
# warning, with a paragraph for every option that the program's own usage
# text lists, and carrying the program's version.
# Usage: check_manual.sh PAGE PROGRAM     (exit 77: mandoc is not installed)
set -eu
page=$1
program=$2
if ! command -v mandoc >/dev/null 2>&1; then
	echo "mandoc is not installed (Debian package mandoc)" >&2
	exit 77
fi
failures=0
lint=$(mandoc -Tlint -W all "$page" 2>&1) || true
if [ -n "$lint" ]; then
	echo "mandoc -Tlint:" >&2
	echo "$lint" >&2
	failures=$((failures + 1))
fi
if command -v man >/dev/null 2>&1; then
	warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || true
	if [ -n "$warnings" ]; then
		echo "man -l:" >&2
		echo "$warnings" >&2
		failures=$((failures + 1))
	fi
fi
# Each option of the usage text, short and long, starts a paragraph of its
# own in the page as man shows it: its tag at the start of a line, after a
# blank line. Finding the names anywhere is not enough: a tag line without
# its .TP runs into the paragraph before it.
if command -v man >/dev/null 2>&1; then
	shown=$(MANWIDTH=80 man -l "$page" 2>/dev/null | sed 's/.\x08//g')
else
	shown=$(mandoc -Tascii -O width=80 "$page" | sed 's/.\x08//g')
fi
options=$("$program" -h 2>&1 | sed -n 's/^  \(--[a-z-]*\) *\(-[a-zA-Z]\).*/\1 \2/p')
[ -n "$options" ] || { echo "no options in the usage text" >&2; exit 1; }
tags=$(echo "$shown" | awk 'prev == "" && /^       -[a-zA-Z], --/ { print $1, $2 } { prev = $0 }')
echo "$options" | while read -r long short; do
	if ! echo "$tags" | grep -qx -- "$short, $long"; then
		if echo "$shown" | grep -q -- "$short, $long"; then
			echo "the page names $short, $long but not at the start of a paragraph of its own:" >&2
			echo "$shown" | grep -- "$short, $long" >&2
		else
			echo "the page does not describe $short, $long" >&2
		fi
		exit 1
	fi
done || failures=$((failures + 1))
# The page's footer names the version the program prints.
rendered=$(mandoc -Tascii -O width=200 "$page" | sed 's/.\x08//g')
version=$("$program" --version)
if ! echo "$rendered" | tail -n 1 | grep -qF -- "$version"; then
	echo "the page's footer does not name '$version': $(echo "$rendered" | tail -n 1)" >&2
	failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "manual page clean; all $(echo "$options" | wc -l) options have a paragraph of their own; footer names $version"
