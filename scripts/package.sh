#!/usr/bin/env bash
# Builds the Debian packages tolvek-cli and tolvek-server into build/packages/
# from the normal build in build/ (brought up to date first), then checks them
# with lintian when it is installed: an error fails, warnings are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)} ./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
rm -rf build/packages
cpack --config build/CPackConfig.cmake -B build/packages > build/cpack.log 2>&1 || {
  cat build/cpack.log >&2
  exit 1
}
rm -rf build/packages/_CPack_Packages
ls -1 build/packages/*.deb
if command -v lintian > /dev/null; then
  lintian --fail-on error --tag-display-limit 0 build/packages/*.deb
  echo "package: lintian found no error"
else
  echo "package: lintian is not installed; the packages were not checked"
fi
