#!/bin/sh
# The Debian package, as an administrator meets it: built from a scratch copy
# of the tree with dpkg-buildpackage, clean for lintian, installed with dpkg,
# used, and purged without a file left behind. It installs into this system,
# so it runs apart from the test suite (CI runs it as root).
# Usage: check_package.sh     (exit 77: not root, or the packaging tools are missing)
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

skip() {
	echo "package test skipped: $*" >&2
	exit 77
}

[ "$(id -u)" -eq 0 ] || skip "it installs the package with dpkg -i, which needs root"
for tool in dpkg-buildpackage dpkg-checkbuilddeps dh lintian man cmake; do
	command -v "$tool" >/dev/null 2>&1 ||
		skip "$tool is not installed (as root: sh tools/install-deps.sh package)"
done
(cd "$top" && dpkg-checkbuilddeps) >/dev/null 2>&1 ||
	skip "build dependencies are missing: $(cd "$top" && dpkg-checkbuilddeps 2>&1 | sed 's/^dpkg-checkbuilddeps: [a-z]*: //')"
status=$(dpkg-query -W -f '${Status}' tovrin 2>/dev/null) || status=
case $status in
*" installed" | *" half-installed" | *" unpacked" | *" half-configured" | *" config-files")
	skip "a tovrin package is already on this system ($status); the test does not replace it" ;;
esac
[ ! -e /usr/sbin/tovrin ] || skip "/usr/sbin/tovrin exists outside any package; the test does not overwrite it"

version=$(sed -n 's/^project(tovrin VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || { echo "FAIL: no project version in $top/CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)

scratch=$(mktemp -d)
installed=false
cleanup() {
	if $installed; then
		dpkg --purge tovrin >/dev/null 2>&1 || echo "could not purge tovrin: dpkg --purge tovrin" >&2
	fi
	rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
failures=0

fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

# Runs a step with its output in a log, shown only when it fails.
step() {
	name=$1
	shift
	if ! "$@" >"$scratch/$name.log" 2>&1; then
		echo "FAIL: $name:" >&2
		tail -n 40 "$scratch/$name.log" >&2
		exit 1
	fi
}

# A scratch copy of the tree, without version control and build directories.
src=$scratch/tovrin-$version
mkdir "$src"
(cd "$top" && tar --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./debian/tovrin \
	--exclude=./debian/tmp --exclude=./debian/.debhelper --exclude=./debian/files \
	--exclude='./debian/*.substvars' --exclude='./debian/*debhelper*' -cf - .) | (cd "$src" && tar -xf -)

jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
step source sh -c "cd '$src' && dpkg-source -b ."
step build sh -c "cd '$src' && DEB_BUILD_OPTIONS='parallel=$jobs ${DEB_BUILD_OPTIONS:-}' dpkg-buildpackage -us -uc -b"
deb=$scratch/tovrin_${version}_$arch.deb
[ -f "$deb" ] || { echo "FAIL: no $(basename "$deb"); built: $(cd "$scratch" && ls ./*.deb)" >&2; exit 1; }

# lintian: no error and no warning, for the source and for what was built.
for target in "$scratch/tovrin_$version.dsc" "$scratch/tovrin_${version}_$arch.changes"; do
	if ! lintian --fail-on error,warning "$target" >"$scratch/lintian.log" 2>&1; then
		fail "lintian on $(basename "$target"):"
		cat "$scratch/lintian.log" >&2
	fi
done

# The description names each way of use: plain, supervised, foreground, container.
description=$(dpkg-deb -f "$deb" Description)
for use in detached supervisor foreground container; do
	echo "$description" | grep -qi "$use" || fail "the package's description does not speak of $use use"
done

# The package holds exactly these files.
expected=$( (printf '%s\n' /usr/sbin/tovrin /usr/share/man/man8/tovrin.8.gz \
	/usr/share/bash-completion/completions/tovrin /usr/share/zsh/vendor-completions/_tovrin \
	/usr/share/doc/tovrin/changelog.gz /usr/share/doc/tovrin/copyright
	for f in "$top"/examples/*; do echo "/usr/share/doc/tovrin/examples/$(basename "$f")"; done) | sort)
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort)
[ "$actual" = "$expected" ] || fail "files in the package:
$actual
expected:
$expected"

# Installed, even where dpkg is told to leave out manual pages and documentation.
installed=true
step install dpkg --path-include='/usr/share/man/man8/tovrin.8.gz' --path-include='/usr/share/doc/tovrin/*' -i "$deb"
[ "$(dpkg-query -W -f '${Status}' tovrin)" = "install ok installed" ] || fail "dpkg status: $(dpkg-query -W -f '${Status}' tovrin)"

[ "$(command -v tovrin)" = /usr/sbin/tovrin ] || fail "tovrin found at '$(command -v tovrin)'"
for option in -V --version; do
	got=$(tovrin "$option") || fail "tovrin $option: status $?"
	[ "$got" = "tovrin $version" ] || fail "tovrin $option printed '$got', the project's version is $version"
done

# A supervised command from the installed program.
run=$scratch/run
mkdir "$run"
tovrin -P "$run/s.pid" -o "$run/out" -- echo "from the package" || fail "supervised run: status $?"
supervisor=$(cat "$run/s.pid" 2>/dev/null) || supervisor=
i=0
while [ -e "$run/s.pid" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done
if [ -e "$run/s.pid" ]; then
	fail "the supervisor (pid $supervisor) did not end after its command"
	[ -z "$supervisor" ] || kill "$supervisor" 2>/dev/null || true
fi
[ "$(cat "$run/out" 2>/dev/null)" = "from the package" ] || fail "the supervisor relayed '$(cat "$run/out" 2>/dev/null)'"

# The installed example runs the installed program, from wherever it is started.
example=$(cd "$run" && sh /usr/share/doc/tovrin/examples/hello.sh 2>&1) || fail "the installed example: status $?"
case $example in
*"hello from the child"*) ;;
*) fail "the installed example printed: $example" ;;
esac

# The installed examples name the program the package installed, and
# systemd takes both units as they are.
examples=/usr/share/doc/tovrin/examples
for f in "$examples"/*; do
	! grep -n /usr/local/sbin/tovrin "$f" >&2 || fail "$f names /usr/local/sbin/tovrin, not the package's /usr/sbin/tovrin"
done
for unit in tovrin-example.service tovrin-foreground.service; do
	grep -q '^ExecStart=/usr/sbin/tovrin ' "$examples/$unit" || fail "$unit: $(grep '^ExecStart=' "$examples/$unit")"
done
if ! command -v systemd-analyze >/dev/null 2>&1; then
	echo "systemd-analyze is not installed (Debian package systemd): the units were not verified" >&2
elif ! systemd-analyze --version >/dev/null 2>&1; then
	echo "systemd-analyze does not run here: the units were not verified" >&2
else
	for unit in tovrin-example.service tovrin-foreground.service; do
		if ! systemd-analyze verify --man=no "$examples/$unit" >"$scratch/verify.log" 2>&1; then
			fail "systemd-analyze verify $unit:
$(cat "$scratch/verify.log")"
		elif grep -F "$unit" "$scratch/verify.log" >&2; then
			fail "systemd-analyze verify warned about $unit"
		fi
	done
fi

# man finds the page, renders it without a warning, and its footer names the version.
page=$(man -w tovrin 2>&1) || fail "man -w tovrin: $page"
[ "$page" = /usr/share/man/man8/tovrin.8.gz ] || fail "man -w tovrin found '$page'"
rendered=$(MANWIDTH=80 man --warnings tovrin 2>"$scratch/man.err") || fail "man tovrin: $(cat "$scratch/man.err")"
[ ! -s "$scratch/man.err" ] || fail "man warned: $(cat "$scratch/man.err")"
echo "$rendered" | tail -n 1 | grep -qF "tovrin $version" || fail "the page's footer: $(echo "$rendered" | tail -n 1)"

# The shells find the completions where the package put them.
if [ -r /usr/share/bash-completion/bash_completion ]; then
	loaded=$(bash -c '. /usr/share/bash-completion/bash_completion
		__load_completion tovrin >/dev/null 2>&1 || _completion_loader tovrin >/dev/null 2>&1
		complete -p tovrin' 2>&1) || fail "bash did not load the completion: $loaded"
	case $loaded in complete*tovrin) ;; *) fail "bash completion for tovrin: '$loaded'" ;; esac
else
	echo "bash-completion is not installed (Debian package bash-completion): the bash completion was not loaded" >&2
fi
if command -v zsh >/dev/null 2>&1; then
	found=$(HOME=$scratch zsh -f -c 'autoload -U compinit && compinit -u -d "$1/zcompdump"
		print -r -- ${_comps[tovrin]}' zsh "$scratch" 2>&1) || fail "zsh: $found"
	[ "$found" = _tovrin ] || fail "zsh completion for tovrin from its default fpath: '$found'"
else
	echo "zsh is not installed (Debian package zsh): the zsh completion was not loaded" >&2
fi

# Purged, nothing of it is left: no file, and no directory that no other package owns.
dpkg -L tovrin >"$scratch/listing"
step purge dpkg --purge tovrin
installed=false
status=$(dpkg-query -W -f '${Status}' tovrin 2>/dev/null) || status=
case $status in "" | *" not-installed") ;; *) fail "after the purge, dpkg status: $status" ;; esac
while read -r path; do
	[ "$path" != /. ] || continue
	if [ -L "$path" ] || { [ -e "$path" ] && [ ! -d "$path" ]; }; then
		fail "left behind: $path"
	elif [ -d "$path" ] && [ -z "$(ls -A "$path")" ] && ! dpkg -S "$path" >/dev/null 2>&1; then
		fail "empty directory left behind, owned by no package: $path"
	fi
done <"$scratch/listing"

if [ "$failures" -ne 0 ]; then
	echo "$failures failures" >&2
	exit 1
fi
echo "package tovrin_${version}_$arch.deb: built, lintian-clean, installed, ran, manual and examples checked, purged clean"
