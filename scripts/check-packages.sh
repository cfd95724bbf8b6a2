#!/usr/bin/env bash
# Builds the four Debian packages of a build tree and checks them as a Debian administrator
# would: lintian reports no error and no warning beyond the ones below, and apt resolves each
# package's dependencies on this system (the client together with the SDK it depends on).
#   scripts/check-packages.sh [<build-dir>]      # build by default
# On two cores it takes 70 s of a recent machine (66 s of processor time: cpack a third, lintian
# two fifths, apt the rest) and up to 6 minutes of a slower, busier one.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
packages=$build_dir/packages

# The warnings the packages keep, each for a reason:
# - initial-upload-closes-no-bugs: the packages are built by a site, not uploaded to Debian, so
#   their first changelog entry has no bug to close;
# - package-name-doesnt-match-sonames, link-to-shared-library-in-wrong-package: the SDK is one
#   package holding its libraries with their headers and development links, as its users
#   install it;
# - maintainer-script-empty: the SDK's scripts only keep CPack from calling ldconfig, which the
#   package's ldconfig trigger does.
accepted='^W: [a-z-]+: (initial-upload-closes-no-bugs|package-name-doesnt-match-sonames|link-to-shared-library-in-wrong-package|maintainer-script-empty) '

command -v lintian >/dev/null || { echo "lintian is not installed (apt-get install lintian)" >&2; exit 2; }
rm -rf "$packages"
cpack --config "$build_dir/CPackConfig.cmake" >"$build_dir/cpack.log" 2>&1 ||
  { cat "$build_dir/cpack.log"; exit 1; }

failed=0
for deb in "$packages"/*.deb; do
  report=$(lintian "$deb" 2>&1 || true)
  # lintian says so on stderr when it runs as root; that is no finding.
  report=$(grep -v '^running with root privileges' <<<"$report" || true)
  unexpected=$(grep -Ev "$accepted" <<<"$report" | grep -v '^$' || true)
  echo "$(basename "$deb"):"
  [[ -n $report ]] && sed 's/^/  /' <<<"$report"
  if [[ -n $unexpected ]]; then
    echo "  not accepted:"
    sed 's/^/    /' <<<"$unexpected"
    failed=1
  fi
done

simulate() {
  local out
  if ! out=$(apt-get install --simulate "$@" 2>&1); then
    echo "apt cannot install $*:"
    echo "$out"
    failed=1
  fi
}
for name in server console sdk; do
  simulate "$packages"/tavrel-${name}_*.deb
done
simulate "$packages"/tavrel-sdk_*.deb "$packages"/tavrel-client_*.deb
[[ $failed -eq 0 ]] && echo "The packages pass: no lintian finding beyond the accepted ones, and apt resolves each."
exit $failed
