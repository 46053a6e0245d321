#!/bin/sh
# The manual page: clean for mandoc's linter, rendered by man without a
# warning, with a paragraph for every option that the program's own usage
# text lists, no quoted message hyphenated, a SYNOPSIS within 60 columns,
# and carrying the program's version.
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
# At 80 columns, as a pager shows the page, no word inside a quoted message
# is hyphenated: a search for the message finds it whole. In UTF-8, a hyphen
# that ends a line, after a letter, is the formatter's (a hyphen of the text
# is the ASCII one); quotes are the curly ones.
if command -v man >/dev/null 2>&1; then
	broken=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | sed 's/.\x08//g' | awk '
		{
			line = $0
			opened = gsub(/\xe2\x80\x9c/, "&", line)
			closed = gsub(/\xe2\x80\x9d/, "&", line)
			inside = inside + opened - closed > 0
			if (inside && $0 ~ /[A-Za-z]\xe2\x80\x90$/)
				print NR ": " $0
		}')
	if [ -n "$broken" ]; then
		echo "quoted messages hyphenated at 80 columns:" >&2
		echo "$broken" >&2
		failures=$((failures + 1))
	fi
fi
# The SYNOPSIS, as shown at 80 columns, fits within 60.
synopsis=$(echo "$shown" | awk '/^SYNOPSIS$/ { on = 1; next } on && /^$/ { exit } on')
[ -n "$synopsis" ] || { echo "no SYNOPSIS in the page as shown" >&2; failures=$((failures + 1)); }
wide=$(echo "$synopsis" | awk 'length($0) > 60 { print length($0) ": " $0 }')
if [ -n "$wide" ]; then
	echo "SYNOPSIS lines wider than 60 columns:" >&2
	echo "$wide" >&2
	failures=$((failures + 1))
fi
# The page's footer names the version the program prints.
rendered=$(mandoc -Tascii -O width=200 "$page" | sed 's/.\x08//g')
version=$("$program" --version)
if ! echo "$rendered" | tail -n 1 | grep -qF -- "$version"; then
	echo "the page's footer does not name '$version': $(echo "$rendered" | tail -n 1)" >&2
	failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "manual page clean; all $(echo "$options" | wc -l) options have a paragraph of their own; no quoted message hyphenated; SYNOPSIS within 60 columns; footer names $version"
