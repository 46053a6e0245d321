#!/bin/sh
# What building, testing and packaging tovrin needs, by Debian package name:
# the one list of it. Installs what is missing (as root, with apt-get), or
# names it (as another user, then exits 1).
#
# Usage: sh tools/install-deps.sh [--list] [GROUP ...]
#   build     compiling the program
#   test      the test suite and the tools its tests use (default: build and test)
#   fuzz      the fuzzers (fuzz/run.sh)
#   analysis  clang-tidy and cppcheck
#   package   building, checking and installing the Debian package
#   ci        all of these, as continuous integration needs them
# --list prints the packages of the groups, one a line, and installs nothing.
set -eu

# The packages of one group.
group() {
	case $1 in
	build) echo cmake g++ make ;;
	# GoogleTest's CMake files name its mock library as well.
	test) echo libgtest-dev libgmock-dev passwd procps util-linux man-db \
		rsyslog logrotate mandoc bash-completion zsh s6 valgrind ;;
	fuzz) echo clang libclang-rt-14-dev ;;
	analysis) echo clang-tidy cppcheck ;;
	# systemd: systemd-analyze verifies the example units.
	package) echo build-essential debhelper dpkg-dev lintian man-db systemd ;;
	ci) for g in build test fuzz analysis package; do group "$g"; done ;;
	*)
		echo "install-deps: unknown group '$1' (build, test, fuzz, analysis, package, ci)" >&2
		exit 2
		;;
	esac
}

list_only=false
if [ "${1-}" = --list ]; then
	list_only=true
	shift
fi
[ $# -gt 0 ] || set -- build test

for g in "$@"; do group "$g" >/dev/null; done
wanted=$(for g in "$@"; do group "$g"; done | tr ' ' '\n' | awk 'NF && !seen[$0]++')
if $list_only; then
	echo "$wanted"
	exit 0
fi

missing=
for p in $wanted; do
	status=$(dpkg-query -W -f '${Status}' "$p" 2>/dev/null) || status=
	[ "$status" = "install ok installed" ] || missing="$missing $p"
done
if [ -z "$missing" ]; then
	echo "install-deps: all $(echo "$wanted" | wc -l) packages are installed"
	exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
	echo "install-deps: missing:$missing" >&2
	echo "install-deps: as root: apt-get install$missing" >&2
	exit 1
fi
echo "install-deps: installing$missing"
apt-get update -qq
# shellcheck disable=SC2086 # one word per package
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
