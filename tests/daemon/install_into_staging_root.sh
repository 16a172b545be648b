#!/usr/bin/env bash
# Installs the build into a staging root (DESTDIR) with the prefix a package
# uses, and checks that every file lands where the agent, the updater and the
# README expect it. Touches nothing outside the staging root.
#
# usage: install_into_staging_root.sh <build folder> <source folder>
set -euo pipefail

build=$1
source=$2
stage=$(mktemp -d /tmp/ovik-install.XXXXXX)
trap 'rm -rf "$stage"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DESTDIR=$stage cmake --install "$build" --prefix /usr >"$stage.log" 2>&1 || {
  cat "$stage.log" >&2
  rm -f "$stage.log"
  fail "cmake --install failed"
}
rm -f "$stage.log"

expected="./etc/systemd/system/ovik.service
./usr/libexec/ovik/ovik-start
./usr/sbin/ovik
./usr/sbin/ovik-update
./usr/share/doc/ovik/changelog.gz
./usr/share/doc/ovik/config.xml.sample
./usr/share/doc/ovik/copyright
./usr/share/lintian/overrides/ovik"
actual=$(cd "$stage" && find . -type f | LC_ALL=C sort)
if [[ "$actual" != "$expected" ]]; then
  echo "--- expected:" >&2
  echo "$expected" >&2
  echo "--- installed:" >&2
  echo "$actual" >&2
  fail "installed files differ"
fi

# The updater replaces and patches the unit at this very path.
grep -q 'daemonUnitFile = "/etc/systemd/system/ovik.service"' "$source/updater/Updater.h" ||
  fail "the updater no longer works on /etc/systemd/system/ovik.service"
cmp -s "$stage/etc/systemd/system/ovik.service" "$source/daemon/ovik.service" || fail "unit file differs"
# In the foreground, so that the service manager knows the agent's process.
grep -qx 'ExecStart=/usr/sbin/ovik --no-daemonize' "$stage/etc/systemd/system/ovik.service" ||
  fail "the unit does not start the installed agent in the foreground"
grep -qx 'Type=exec' "$stage/etc/systemd/system/ovik.service" || fail "the unit does not say the agent stays in the foreground"
[[ -x "$stage/usr/sbin/ovik" && -x "$stage/usr/sbin/ovik-update" && -x "$stage/usr/libexec/ovik/ovik-start" ]] ||
  fail "programs are not executable"
# The README shows the sample to copy; it must be the one installed.
sed -n '/^<config>/,/^<\/config>/p' "$stage/usr/share/doc/ovik/config.xml.sample" | while IFS= read -r line; do
  grep -qxF "    $line" "$source/README.md" || fail "the README's sample lacks: $line"
done
# Debian's changelog, compressed without a name or time in its header, with
# this version's entry at its top.
[[ "$(gzip -dc "$stage/usr/share/doc/ovik/changelog.gz" | head -n 1)" == "ovik ($(sed -n 's/^project(ovik VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")) "* ]] ||
  fail "the changelog's first entry is not this version's"
# No time (bytes 4-7) and no name (flag 0x08) in the gzip header: the package
# is the same whenever it is made.
[[ "$(od -An -tx1 -j3 -N5 "$stage/usr/share/doc/ovik/changelog.gz" | tr -d ' ')" == 0000000000 ]] ||
  fail "the changelog's gzip header carries a name or a time"
echo "installed as expected"
