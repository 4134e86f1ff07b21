#!/usr/bin/env bash
# One command for a fresh Debian 12 machine: installs what is missing, builds, and
#   ./build.sh test   the quality gates: the three programs compile in a Release
#                     build; the whole test suite (ctest; needs root for its
#                     private mount namespaces and throwaway MariaDB servers) runs
#                     with the suite and the programs it starts built under
#                     AddressSanitizer and UndefinedBehaviorSanitizer; each fuzz
#                     target runs a short, fixed number of executions
#                     (before the suite: both packages build and pass
#                     tests/system/package_check.sh; the suite's
#                     system/rpm_package_test installs the RPM just built)
#   ./build.sh fuzz [SECONDS] [TARGET...]
#                     runs the fuzz targets side by side for SECONDS each (default
#                     300; 0: until interrupted), keeping what they find in build-fuzz/
#   ./build.sh run    the main job: the three daemons at work on a throwaway
#                     MariaDB of their own, and what they did
#   ./build.sh package
#                     the Debian package and the RPM, into build-package/
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake make pkgconf libmariadb-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev mariadb-server mariadb-client openssl util-linux
          systemd
          # systemd-nspawn: the test that runs the daemons under a booted systemd
          systemd-container
          # the Galera cluster that tests start on loopback, with its state transfer
          galera-4 rsync
          # the packages: ./build.sh package, and their checks in `test`
          git dpkg-dev debhelper lintian rpm
          # the manual pages are read back with man in the packaging test
          man-db
          # the tests read the status files back with a YAML parser
          libyaml-cpp-dev
          # the metrics file's tests read it through a real node_exporter; the
          # alerting rules are tested with prometheus's promtool
          prometheus-node-exporter prometheus
          # the sanitizers' runtimes for g++, and clang with libFuzzer for fuzz/
          libasan8 libubsan1 clang libclang-rt-14-dev)

fuzz_targets=(config_fuzz tamsry_request_fuzz statements_fuzz)
# Executions of each fuzz target in `test`: a few seconds each, fixed so that a run
# is repeatable (with the fixed seed).
smoke_fuzz_runs=50000

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The build a user makes: warnings are not errors here. The main job builds only
# what it runs (the three programs and the demonstration), not the test suite.
build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target quenlow orvendel tamsry velmoor_demo
}

# g++ warns about other things at -O3; the programs must build there too.
release_compile() {
  echo "== the three programs in a Release build (warnings are errors)"
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQZ_WERROR=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build build-release -j "$(nproc)" --target quenlow orvendel tamsry
}

# Every AddressSanitizer and leak report goes to a file in this folder, from the
# test binaries and from every daemon they start alike, so that a report fails the
# run even in a child whose exit status a test expects to be non-zero. g++'s
# UndefinedBehaviorSanitizer runtime cannot write to that folder (it is a library
# of its own, and the address sanitizer's takes over the setting), so it ends the
# process with SIGABRT instead: a daemon never exits that way by itself.
sanitized_suite() {
  echo "== the test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
  # Debug: with the sanitizers, g++ 12's optimiser raises false "may be used
  # uninitialized" warnings in the standard library's <regex>.
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON -DQZ_WERROR=ON >/dev/null
  cmake --build build-asan -j "$(nproc)"
  local reports="$PWD/build-asan/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/report" \
  UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1" \
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)" || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports:" >&2
    for report in "$reports"/*; do
      echo "--- $report" >&2
      cat "$report" >&2
    done
    return 1
  fi
  return "$status"
}

fuzz_build() {
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DQZ_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build build-fuzz -j "$(nproc)" --target "${fuzz_targets[@]}"
}

# Runs one fuzz target over its seed corpus; new inputs go to `corpus`, never into
# the repository's seeds, and an input that breaks a rule to build-fuzz/artifacts/.
run_fuzz_target() {
  local target=$1 corpus=$2
  shift 2
  mkdir -p "$corpus" build-fuzz/artifacts
  "build-fuzz/fuzz/$target" -dict="fuzz/$target.dict" \
    -artifact_prefix="build-fuzz/artifacts/$target-" "$@" "$corpus" "fuzz/corpus/$target"
}

fuzz_smoke() {
  echo "== each fuzz target for $smoke_fuzz_runs executions"
  fuzz_build
  for target in "${fuzz_targets[@]}"; do
    rm -rf "build-fuzz/smoke-corpus/$target"
    run_fuzz_target "$target" "build-fuzz/smoke-corpus/$target" \
      -seed=1 -runs="$smoke_fuzz_runs" -print_final_stats=1 2>"build-fuzz/$target-smoke.log" || {
      tail -n 40 "build-fuzz/$target-smoke.log" >&2
      return 1
    }
    grep -E '^stat::number_of_executed_units' "build-fuzz/$target-smoke.log" | sed "s/^/$target /"
  done
}

fuzz_long() {
  local seconds=${1:-300}
  shift || true
  local targets=("$@")
  [ ${#targets[@]} -eq 0 ] && targets=("${fuzz_targets[@]}")
  fuzz_build
  local pids=() status=0
  for target in "${targets[@]}"; do
    echo "fuzzing $target (log: build-fuzz/$target.log)"
    run_fuzz_target "$target" "build-fuzz/corpus/$target" -max_total_time="$seconds" \
      -print_final_stats=1 2>"build-fuzz/$target.log" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { status=1; echo "${targets[$i]} FOUND A FAULT: see build-fuzz/${targets[$i]}.log" >&2; }
    grep -E '^stat::number_of_executed_units' "build-fuzz/${targets[$i]}.log" | sed "s/^/${targets[$i]} /" || true
  done
  return "$status"
}

# Both packages from the checkout as it stands (uncommitted changes to tracked
# files included), built the way an operator's build farm would: the
# distribution's flags, warnings left as warnings, no test suite, two jobs.
package_dir=build-package
build_packages() {
  echo "== the Debian package and the RPM"
  local version upstream tree sources="$PWD/$package_dir/sources"
  version=$(dpkg-parsechangelog -S Version)
  upstream=${version%-*}
  rm -rf "$package_dir"
  mkdir -p "$sources" "$package_dir/deb"
  tree=$(git stash create)
  git archive --prefix="velmoor-daemons-$upstream/" -o "$sources/velmoor-daemons-$upstream.tar.gz" \
    "${tree:-HEAD}"
  cp debian/changelog "$sources/changelog"

  tar -xzf "$sources/velmoor-daemons-$upstream.tar.gz" -C "$package_dir/deb"
  (cd "$package_dir/deb/velmoor-daemons-$upstream" &&
    DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=2" dpkg-buildpackage -b -us -uc) \
    >"$package_dir/deb.log" 2>&1 || { tail -n 40 "$package_dir/deb.log" >&2; return 1; }
  mv "$package_dir/deb/velmoor-daemons_${version}_"*.deb "$package_dir/"

  # --nodeps: the build dependencies are Debian packages here, unknown to rpm,
  # whose database is one of the build's own, never the machine's.
  rpmbuild -bb --nodeps --define "_topdir $PWD/$package_dir/rpmbuild" --define "_sourcedir $sources" \
    --define "_dbpath $PWD/$package_dir/rpmdb" \
    --define "_smp_mflags -j2" packaging/rpm/velmoor-daemons.rpmbuild \
    >"$package_dir/rpm.log" 2>&1 || { tail -n 40 "$package_dir/rpm.log" >&2; return 1; }
  mv "$package_dir"/rpmbuild/RPMS/*/velmoor-daemons-"$version".*.rpm "$package_dir/"
  ls -1 "$PWD/$package_dir"/*.deb "$PWD/$package_dir"/*.rpm
}

case "${1:-}" in
  test)
    install_missing
    release_compile
    build_packages
    echo "== the packages' checks"
    bash tests/system/package_check.sh "$package_dir"
    # The suite's system/rpm_package_test installs this RPM in a throwaway root,
    # and system/under_systemd_test this Debian package in a container.
    QZ_RPM_PACKAGE=$(ls "$PWD/$package_dir"/velmoor-daemons-*.rpm)
    QZ_DEB_PACKAGE=$(ls "$PWD/$package_dir"/velmoor-daemons_*.deb)
    export QZ_RPM_PACKAGE QZ_DEB_PACKAGE
    sanitized_suite
    fuzz_smoke
    ;;
  package)
    install_missing
    build_packages
    ;;
  fuzz)
    install_missing
    shift
    fuzz_long "$@"
    ;;
  run)
    install_missing
    build
    # Needs root: a throwaway MariaDB and private mount namespaces, as in the tests.
    build/tools/velmoor_demo
    ;;
  *)
    echo "usage: $0 test | fuzz [SECONDS] [TARGET...] | run | package" >&2
    exit 2
    ;;
esac
