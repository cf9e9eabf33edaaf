#!/bin/sh
# Installs the build to a prefix of its own, builds the two clients beside
# this script against the installed copy (one through the CMake package, one
# through the pkg-config file; each with both forms of the include) and runs
# each on the virtual bench: each must open the instrument, read its serial
# number, and run with the installed library, not the build tree's.
#
# usage: run_install_test.sh CMAKE BUILD_DIR WORK_DIR GENERATOR MAKE_PROGRAM C_COMPILER LIBDIR
set -eu
cmake=$1 build=$2 work=$3 generator=$4 make_program=$5 cc=$6 libdir=$7
clients=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
serial=7391603000042

fail() {
    echo "install test: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" || fail "install failed (see $work/install.log)"

for client in find_package pkg_config; do
    dir=$work/$client
    PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig "$cmake" -S "$clients/$client" -B "$dir" -G "$generator" \
        -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
        > "$dir.configure.log" 2>&1 || fail "$client: configuring failed (see $dir.configure.log)"
    "$cmake" --build "$dir" > "$dir.build.log" 2>&1 || fail "$client: building failed (see $dir.build.log)"

    # Built with the header included as "orvel_api.h" and as <orvel/orvel_api.h>.
    for program in orvel_install_client orvel_install_client_dir; do
        output=$("$build/tools/orvel-virtual" --bench "$serial" "$dir/$program") ||
            fail "$client: $program failed: $output"
        echo "$output" | grep -qx "serial $serial" || fail "$client: $program: no serial $serial in: $output"
        library=$(echo "$output" | sed -n 's/^library //p')
        case "$library" in
            "$prefix"/*) ;;
            *) fail "$client: $program ran with $library, not the copy installed in $prefix" ;;
        esac
        echo "$client: $program: serial $serial, library $library"
    done
done

# The tools come with their manual page and bash completion, and run from the prefix.
version=$("$prefix/bin/orvel" --version) || fail "orvel --version failed"
echo "$version" | grep -q '^orvel [0-9]' || fail "orvel --version printed: $version"
[ -x "$prefix/bin/orvel-bench" ] || fail "orvel-bench not installed"
scan=$("$build/tools/orvel-virtual" --bench "$serial" "$prefix/bin/orvel" scan) || fail "installed orvel scan failed: $scan"
echo "$scan" | grep -q "^$serial " || fail "installed orvel scan did not list $serial: $scan"
head -n 1 "$prefix/share/man/man1/orvel.1" | grep -q '^\.TH ORVEL 1' || fail "no manual page orvel(1)"
completion=$prefix/share/bash-completion/completions/orvel
bash -n "$completion" || fail "the bash completion does not parse"
grep -q '^complete -F _orvel orvel$' "$completion" || fail "the bash completion does not complete orvel"
echo "tools: $version, manual page and bash completion installed"

# The udev rules go where udev reads them for the prefix /usr.
rules=$prefix/lib/udev/rules.d/60-orvel.rules
cmp -s "$rules" "$clients/../../udev/60-orvel.rules" || fail "the udev rules are not installed as $rules"
echo "udev rules: $rules"
