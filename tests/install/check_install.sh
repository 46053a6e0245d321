#!/bin/sh
# Installs the build into scratch staging directories, as a packager does, and
# checks that every file lands under the chosen prefix and works from there.
# Usage: check_install.sh BUILD_DIR CONFIGURED_PREFIX
set -eu
build=$1
configured_prefix=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

# Every installed file, relative to the staging directory.
listing() {
	(cd "$1" && find . -type f -o -type l | sed 's|^\./|/|' | sort)
}

examples=$(cd "$(dirname "$0")/../../examples" && pwd)

# check_tree STAGING PREFIX: the installed files are exactly these, with these modes.
check_tree() {
	staging=$1
	prefix=$2
	expected=$( (printf '%s\n' \
		"$prefix/sbin/tovrin" \
		"$prefix/share/bash-completion/completions/tovrin" \
		"$prefix/share/man/man8/tovrin.8" \
		"$prefix/share/zsh/site-functions/_tovrin"
		for f in "$examples"/*; do echo "$prefix/share/doc/tovrin/examples/$(basename "$f")"; done) |
		sed 's|//*|/|g' | sort)
	actual=$(listing "$staging")
	if [ "$actual" != "$expected" ]; then
		fail "installed files under $staging:"
		echo "$actual" >&2
		echo "expected:" >&2
		echo "$expected" >&2
		return
	fi
	[ "$(stat -c %a "$staging$prefix/sbin/tovrin")" = 755 ] || fail "program mode $(stat -c %a "$staging$prefix/sbin/tovrin")"
	for f in share/man/man8/tovrin.8 share/bash-completion/completions/tovrin share/zsh/site-functions/_tovrin; do
		[ "$(stat -c %a "$staging$prefix/$f")" = 644 ] || fail "$f mode $(stat -c %a "$staging$prefix/$f")"
	done
	check_examples "$staging$prefix/share/doc/tovrin/examples" "$prefix"
}

# check_examples DIR PREFIX: each installed example names the program where
# this install put it, and is otherwise the example of the tree, mode and all.
check_examples() {
	for f in "$examples"/*; do
		installed=$1/$(basename "$f")
		[ -f "$installed" ] || continue
		want=$(sed "s|/usr/local/sbin/tovrin|$2/sbin/tovrin|g" "$f" | sed 's|//*sbin/tovrin|/sbin/tovrin|g')
		[ "$(cat "$installed")" = "$want" ] || fail "$installed: $(diff "$f" "$installed" | head -n 6)"
		[ "$(stat -c %a "$installed")" = "$(stat -c %a "$f")" ] ||
			fail "$installed mode $(stat -c %a "$installed"), in the tree $(stat -c %a "$f")"
		if [ "$2" != /usr/local ] && grep -q /usr/local/sbin/tovrin "$installed"; then
			fail "$installed names /usr/local/sbin/tovrin, installed with the prefix $2"
		fi
	done
	grep -q "$2/sbin/tovrin" "$1/tovrin-example.service" ||
		fail "the installed unit does not start $2/sbin/tovrin: $(grep ExecStart= "$1/tovrin-example.service")"
}

# check_use STAGING PREFIX: the installed program runs, and its manual and completions are found.
check_use() {
	root=$1$2
	out=$scratch/out.$$
	# The installed program supervises a command and relays its line.
	"$root/sbin/tovrin" -P "$scratch/s.pid" -o "$out" -- echo installed || fail "installed program: status $?"
	i=0
	while [ -e "$scratch/s.pid" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done
	[ "$(cat "$out" 2>/dev/null)" = installed ] || fail "installed program relayed '$(cat "$out" 2>/dev/null)'"
	rm -f "$out"
	# The usage text from the installed program, status 0.
	"$root/sbin/tovrin" -h 2>"$scratch/usage" || fail "-h status $?"
	grep -q '^usage: tovrin' "$scratch/usage" || fail "-h printed: $(cat "$scratch/usage")"

	# man finds the page in the installed manual tree and renders it without complaint.
	page=$(man -M "$root/share/man" -w 8 tovrin 2>&1) || fail "man -w: $page"
	[ "$page" = "$root/share/man/man8/tovrin.8" ] || fail "man found '$page'"
	if ! MANWIDTH=80 man --warnings -M "$root/share/man" 8 tovrin >"$scratch/rendered" 2>"$scratch/man.err"; then
		fail "man could not render the page: $(cat "$scratch/man.err")"
	fi
	[ ! -s "$scratch/man.err" ] || fail "man warned: $(cat "$scratch/man.err")"
	grep -q 'EXIT STATUS' "$scratch/rendered" || fail "rendered page has no EXIT STATUS section"
	# The installed page carries the installed program's version.
	version=$("$root/sbin/tovrin" --version) || fail "--version status $?"
	grep -qF -- "$version" "$scratch/rendered" || fail "the installed page does not name '$version'"

	# bash-completion loads the completion on demand from the installed data directory.
	if [ -r /usr/share/bash-completion/bash_completion ]; then
		loaded=$(XDG_DATA_DIRS="$root/share" bash -c '
			. /usr/share/bash-completion/bash_completion
			__load_completion tovrin >/dev/null 2>&1 || _completion_loader tovrin >/dev/null 2>&1
			complete -p tovrin' 2>&1) || fail "bash did not load the completion: $loaded"
		case $loaded in
		complete*tovrin) ;;
		*) fail "bash completion for tovrin: '$loaded'" ;;
		esac
	else
		echo "bash-completion is not installed (Debian package bash-completion): the bash completion was not loaded" >&2
	fi

	# zsh's completion system picks the function up from the installed directory.
	if command -v zsh >/dev/null 2>&1; then
		found=$(HOME=$scratch zsh -f -c '
			fpath=("$1" $fpath)
			autoload -U compinit && compinit -u -d "$2/zcompdump"
			print -r -- ${_comps[tovrin]}' zsh "$root/share/zsh/site-functions" "$scratch" 2>&1) ||
			fail "zsh: $found"
		[ "$found" = _tovrin ] || fail "zsh completion for tovrin: '$found'"
	else
		echo "zsh is not installed (Debian package zsh): the zsh completion was not loaded" >&2
	fi
}

# The prefix chosen when the build was configured, under DESTDIR.
DESTDIR=$scratch/staged-default cmake --install "$build" >"$scratch/install.log" 2>&1 ||
	fail "install with the configured prefix: $(cat "$scratch/install.log")"
check_tree "$scratch/staged-default" "$configured_prefix"
check_use "$scratch/staged-default" "$configured_prefix"

# Another prefix given at install time, under another DESTDIR.
DESTDIR=$scratch/staged-usr cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
	fail "install with --prefix /usr: $(cat "$scratch/install.log")"
check_tree "$scratch/staged-usr" /usr
check_use "$scratch/staged-usr" /usr

# Nothing was written outside the staging directories.
[ ! -e "$configured_prefix/sbin/tovrin" ] || [ "$configured_prefix/sbin/tovrin" -ot "$scratch" ] ||
	fail "$configured_prefix/sbin/tovrin was written outside DESTDIR"

if [ "$failures" -ne 0 ]; then
	echo "$failures failures" >&2
	exit 1
fi
echo "installed under DESTDIR with prefixes $configured_prefix and /usr: program, manual page, completions and examples in place and working"
