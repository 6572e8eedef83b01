#!/usr/bin/env bash
# Builds the Debian package of lumora-tovelin with CPack, from a Release build tree of its own
# (build-package, or $PACKAGE_BUILD_DIR) without the tests, and prints the .deb's path as the
# only line on standard output. Its Depends line is computed by dpkg-shlibdeps (dpkg-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PACKAGE_BUILD_DIR:-build-package}
case $build in /*) ;; *) build=$PWD/$build ;; esac
jobs=${JOBS:-2}

# The build time in the version line is the last commit's, so that rebuilding the same commit
# gives the same program.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch=$(git log -1 --format=%ct 2>/dev/null); then
  export SOURCE_DATE_EPOCH=$epoch
fi

# Debian's build flags with every hardening feature (stack protector, fortified calls, full
# RELRO); without -g, since the packaged program is stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

{
  # Installing needs only what is installed, not everything the tree can build (the sandbox).
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTOVELIN_BUILD_TESTS=OFF \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "${launcher[@]}"
  cmake --build "$build" -j "$jobs" --target lumora-tovelin
  rm -f "$build"/lumora-tovelin_*.deb
  (cd "$build" && cpack -G DEB)
} >&2

debs=("$build"/lumora-tovelin_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package.sh: expected one lumora-tovelin_*.deb in $build" >&2
  exit 1
fi
echo "${debs[0]}"
