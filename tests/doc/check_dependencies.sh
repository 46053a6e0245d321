#!/bin/sh
# The README's table of what building and testing needs and the list that
# tools/install-deps.sh installs name the same Debian packages, group by group.
# Usage: check_dependencies.sh SOURCE_DIR
set -eu
top=$1
failures=0
# The README's rows of one group: a row that names a group starts it, rows with an
# empty first cell continue it.
readme_group() {
	# shellcheck disable=SC2016 # the backquotes are the README's
	awk -v g="$1" '
		/^## / { inside = ($0 == "## What it needs") }
		inside && /^\|/ {
			split($0, cell, "|")
			first = cell[2]; gsub(/[ `]/, "", first)
			if (first != "") current = first
			if (current == g) print cell[3]
		}' "$top/README.md" | grep -o '`[^`]*`' | tr -d '`' | sort -u
}
for group in build test fuzz analysis package; do
	listed=$(sh "$top/tools/install-deps.sh" --list "$group" | sort -u)
	documented=$(readme_group "$group")
	if [ "$listed" != "$documented" ]; then
		echo "group $group: tools/install-deps.sh installs $(echo "$listed" | tr '\n' ' ')but the README names" \
			"$(echo "$documented" | tr '\n' ' ')" >&2
		failures=$((failures + 1))
	fi
done
[ "$failures" -eq 0 ] || exit 1
echo "the README and tools/install-deps.sh name the same packages"
