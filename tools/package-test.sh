#!/usr/bin/env bash
# Builds the Debian packages (docs/packaging.md), checks them with lintian,
# installs them with apt-get as a user would, uses what they installed with
# nothing of the build tree on any path, upgrades to the same version rebuilt
# with a higher revision, then removes and purges them. The machine is left as
# it was found: whatever happens, a trap purges every package the test put
# there (ours and any dependency apt-get added) and puts the OpenNI registry
# back, and the test fails when the packages themselves did not.
#
#   tools/package-test.sh [BUILD]     (as root; BUILD defaults to build-package)
set -euo pipefail
# No `producer | grep -q`: grep stops reading at the first match, and the
# producer's SIGPIPE then fails the pipeline (pipefail). Here-strings instead.
cd "$(dirname "$0")/.."
source="$PWD"
build="$(realpath -m "${1:-build-package}")"

die() {
    echo "package-test.sh: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || die "installs packages: run as root"
command -v lintian >/dev/null || die "lintian is missing: tools/setup.sh installs it"

packages=(liborvo-openni0.1 liborvo-openni-dev orvo-openni orvo-openni-modules python3-orvo-openni)
registry=/var/lib/ni
state=/var/lib/orvo-openni-modules
installed_now() {
    dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 !~ /^u|^pn/ { print $2 }' | sort
}
for package in "${packages[@]}"; do
    if grep -qx "$package" <<<"$(installed_now)"; then
        die "$package is installed already: this test installs and purges it, so remove it first"
    fi
done

work="$(mktemp -d /tmp/orvo-package-test.XXXXXX)"
chmod 755 "$work"
# The machine as it was: the registry's files (or their absence), the packages.
mkdir "$work/original" "$work/before"
for file in modules.xml licenses.xml; do
    if [ -e "$registry/$file" ]; then cp -p "$registry/$file" "$work/original/$file"; fi
done
registry_existed=false
[ -d "$registry" ] && registry_existed=true
installed_now > "$work/packages.before"

# Our packages that dpkg still knows of (installed, or their configuration left).
present() {
    local package
    for package in "${packages[@]}"; do
        case "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)" in
            "" | un*) ;;
            *) echo "$package" ;;
        esac
    done
}

failed=""
fail() {
    echo "package-test.sh: FAILED: $*" >&2
    failed="${failed}$*"$'\n'
}

# Compares the registry with what it was before the install (or with
# another copy, $1); prints what differs.
registry_differs() {
    local file differs=1 copy="${1:-$work/before}"
    for file in modules.xml licenses.xml; do
        if [ -e "$copy/$file" ]; then
            if ! cmp -s "$copy/$file" "$registry/$file"; then
                echo "$registry/$file is not as it was before"
                differs=0
            fi
        elif [ -e "$registry/$file" ]; then
            echo "$registry/$file was not there before"
            differs=0
        fi
    done
    return $differs
}

cleanup() {
    local status=$?
    set +e
    trap - EXIT INT TERM
    local ours=()
    mapfile -t ours < <(present)
    if [ ${#ours[@]} -gt 0 ]; then
        echo "package-test.sh: purging ${ours[*]}" >&2
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${ours[@]}" >/dev/null 2>&1 ||
            dpkg --purge --force-all "${ours[@]}" >/dev/null 2>&1
    fi
    # Dependencies apt-get brought in for the test go too.
    local added
    added="$(installed_now | comm -13 "$work/packages.before" -)"
    if [ -n "$added" ]; then
        echo "package-test.sh: purging what the install added: $(echo $added)" >&2
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >/dev/null 2>&1
    fi
    # The licenses file the test took away comes back; anything else that
    # differs is the packages' fault.
    if registry_differs "$work/before" >/dev/null; then
        [ $status -ne 0 ] || status=1
    fi
    if registry_differs "$work/original" >/dev/null; then
        local file
        for file in modules.xml licenses.xml; do
            if [ -e "$work/original/$file" ]; then
                cp -p "$work/original/$file" "$registry/$file"
            else
                rm -f "$registry/$file"
            fi
        done
        $registry_existed || rmdir "$registry" 2>/dev/null
    fi
    rm -rf "$state" "$work"
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The packaging build: Release, shared, installing into /usr, with Debian's
# build flags (hardening), less -g (the packages are stripped).
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$source" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
without_g() { dpkg-buildflags --get "$1" | sed -E 's/(^| )-g( |$)/ /g'; }
configure() {
    CFLAGS="$(without_g CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
        CXXFLAGS="$(without_g CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
        LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
        cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF -DORVO_OPENNI_BENCHMARKS=OFF -DORVO_OPENNI_PYTHON=ON \
        -DPython_EXECUTABLE=/usr/bin/python3 "${launcher[@]}" "$@" >/dev/null
}
# The same version twice, the second with a higher revision, for the upgrade.
for revision in 1 2; do
    configure -DORVO_OPENNI_PACKAGE_REVISION=$revision
    rm -rf "$build/packages"
    cmake --build "$build" -j "$(nproc)" --target package > "$work/build.log" 2>&1 || {
        cat "$work/build.log"
        die "the packages do not build"
    }
    mkdir "$work/$revision"
    cp "$build"/packages/*.deb "$work/$revision/"
done
debs=("$work"/1/*.deb)
[ ${#debs[@]} -eq ${#packages[@]} ] || die "expected ${#packages[@]} packages, built: $(ls "$work/1")"

# lintian: no error in any package; the warnings are listed in docs/packaging.md.
echo "== lintian"
lintian --fail-on error --no-tag-display-limit "${debs[@]}" || fail "lintian reports errors"

# The registry before the install is the machine's without its licenses
# file (the trap puts it back), so that removal must also take away the
# empty one that running OpenNI programs writes (docs/packaging.md).
if [ -e "$work/original/modules.xml" ]; then cp -p "$work/original/modules.xml" "$work/before/modules.xml"; fi
if [ -e "$work/original/licenses.xml" ]; then
    if [ "$(cat "$work/original/licenses.xml")" = "<Licenses />" ]; then
        rm -f "$registry/licenses.xml"
    else
        cp -p "$work/original/licenses.xml" "$work/before/licenses.xml"  # licenses: left alone
    fi
fi

# Install as a user would: apt-get, from the files.
echo "== apt-get install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
for package in "${packages[@]}"; do
    grep -qx '.*-1' <<<"$(dpkg-query -W -f='${Version}' "$package")" || fail "$package is not installed"
done
# Every file and folder the packages hold, and which of them were there before.
for package in "${packages[@]}"; do dpkg -L "$package"; done | sort -u > "$work/paths"
grep -q "^$state" "$work/paths" && fail "the packages ship their own registration state"

# Nothing of the build tree or the source on any path: a fresh folder, a
# plain environment.
mkdir "$work/user"
as_user() {
    (cd "$work/user" && env -i PATH=/usr/bin:/bin HOME="$work/user" LANG=C.UTF-8 "$@")
}
check_registered() {
    grep -q "orvo-openni/libOrvoVirtualSensor.so" "$registry/modules.xml" || fail "$1: the virtual sensor is not registered"
    as_user orvo-openni info > "$work/info.txt" 2>&1 || { cat "$work/info.txt"; fail "$1: orvo-openni info"; }
    grep -q "^User node" "$work/info.txt" || { cat "$work/info.txt"; fail "$1: orvo-openni info shows no user node"; }
}
echo "== as a user"
check_registered "installed"
[ -f "$registry/licenses.xml" ] || fail "running orvo-openni wrote no licenses file"  # which removal must take
as_user orvo-openni track --seconds 2 > "$work/track.txt" 2>&1 || { cat "$work/track.txt"; fail "orvo-openni track"; }
as_user /usr/bin/python3 -c '
import orvo_openni
with orvo_openni.Context("/usr/share/orvo-openni/VirtualSensor.xml") as context:
    depth = orvo_openni.DepthGenerator.find(context)
    context.start()
    ids = []
    for _ in range(5):
        context.wait_and_update_all()
        frame = depth.frame()
        assert frame.shape == (480, 640) and int(frame.max()) > 0, frame.shape
        ids.append(frame.frame_id)
    assert ids == sorted(set(ids)), ids
    assert orvo_openni.__file__.startswith("/usr/lib/python3/dist-packages/"), orvo_openni.__file__
    print("python: frames", ids)
' || fail "python3 -c 'import orvo_openni' with updates"
[ -f /usr/lib/python3/dist-packages/orvo_openni/__init__.pyi ] || fail "the Python package has no type stub"
# A consumer project through the CMake package and through pkg-config.
cp -r "$source/tests/consumer" "$work/user/consumer"
if as_user cmake -S consumer -B consumer-build -G Ninja >"$work/consumer.txt" 2>&1 &&
    as_user cmake --build consumer-build >>"$work/consumer.txt" 2>&1; then
    for program in consumer_cmake consumer_pkgconfig; do
        output="$(as_user "consumer-build/$program" /usr/share/orvo-openni/VirtualSensor.xml 2>&1)" ||
            fail "$program failed: $output"
        echo "$program: $output"
        grep -Eq "liborvo-openni.so.0.1 => (/usr)?/lib/x86_64-linux-gnu/" <<<"$(ldd "$work/user/consumer-build/$program")" ||
            fail "$program does not use the installed shared library"
    done
else
    cat "$work/consumer.txt"
    fail "the consumer project does not build against the installed packages"
fi

# Upgrade to the same version rebuilt with a higher revision: the
# registration stays.
echo "== upgrade"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$work"/2/*.deb >/dev/null
for package in "${packages[@]}"; do
    grep -qx '.*-2' <<<"$(dpkg-query -W -f='${Version}' "$package")" || fail "$package was not upgraded"
done
check_registered "upgraded"

# Removal gives the registry back as it was; purge leaves nothing behind.
echo "== remove, purge"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "${packages[@]}" >/dev/null
registry_differs && fail "removal left the registry changed"
# Those with nothing left after removal are gone already.
mapfile -t left < <(present)
[ ${#left[@]} -eq 0 ] || DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${left[@]}" >/dev/null
registry_differs && fail "purge left the registry changed"
while read -r path; do
    case "$path" in /usr/* | /etc/* | /var/*) ;; *) continue ;; esac
    # A folder other packages share stays; anything of ours may not.
    if [ -e "$path" ] && ! { [ -d "$path" ] && dpkg -S "$path" >/dev/null 2>&1; }; then
        fail "left behind: $path"
    fi
done < "$work/paths"
[ -e "$state" ] && fail "left behind: $state"
[ -e /usr/lib/python3/dist-packages/orvo_openni ] && fail "left behind: /usr/lib/python3/dist-packages/orvo_openni"

if [ -n "$failed" ]; then
    printf '%s' "$failed" >&2
    exit 1
fi
echo "package-test.sh: the packages install, work, upgrade and go without a trace"
