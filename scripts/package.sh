#!/usr/bin/env bash
# Builds the Debian packages from a clean build directory and checks them with lintian:
#   ostragate_<version>_<arch>.deb          the filter, the Apache and nginx host modules, ostractl
#   ostragate-signin_<version>_<arch>.deb   the sign-in service
#   ostragate-panel_<version>_<arch>.deb    the desktop configuration program
#   ostragate-samples_<version>_<arch>.deb  the sample login pages
#
#   bash scripts/package.sh [build directory]      (default: build-package)
# The packages land in <build directory>/packages/. Needs the packages of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-package}

rm -rf "$build_dir"
# Debian's build flags, with every hardening feature (as debhelper would pass them), but without
# debug information: the packages' binaries are stripped and no debug-symbol package is made, so
# it would be compiled only to be thrown away (a quarter of the build's time). The optimisation
# is Debian's (-O2); the build type adds only NDEBUG, as RelWithDebInfo did.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g \
  dpkg-buildflags --export=sh)"
export CXXFLAGS="$CPPFLAGS $CXXFLAGS" CFLAGS="$CPPFLAGS $CFLAGS" # CMake reads no CPPFLAGS
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DOSTRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target ostra_installed
(cd "$build_dir" && cpack -G DEB --config CPackConfig.cmake >/dev/null)

debs=("$build_dir"/packages/*.deb)
echo "package: built ${debs[*]}"
# No error allowed; warnings are printed (their reasons: docs/install.md, "Package checks").
lintian --fail-on error --tag-display-limit 0 "${debs[@]}"
