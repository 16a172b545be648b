#!/usr/bin/env bash
# The package's maintainer scripts with DPKG_ROOT naming another root (dpkg
# installing into a tree being built): they read, write and remove that
# root's files only, and leave this machine's service manager alone. They run
# in a copy-on-write view of this machine (an overlay of / whose upper layer
# is a tmpfs, in a mount namespace of its own, chrooted): whatever they would
# write or remove outside the root shows in that layer, and the machine's own
# files are never touched. Needs root.
#
# usage: maintainer_scripts_test.sh <source folder>
set -euo pipefail

if [[ $EUID -ne 0 ]]; then
  echo "maintainer_scripts_test.sh: needs root (a mount namespace of its own)" >&2
  exit 77
fi
if [[ ${1:-} != --inside ]]; then
  exec unshare --mount --propagation private "$0" --inside "$@"
fi
source=$2
scripts=$source/daemon
[[ "$(findmnt -n -o PROPAGATION /)" == private ]] || {
  echo "maintainer_scripts_test.sh: mounts would propagate to the machine" >&2
  exit 1
}

work=$(mktemp -d /tmp/ovik-scripts.XXXXXX)
trap 'umount -R "$work" 2>/dev/null || true; rmdir "$work"' EXIT
mount -t tmpfs -o mode=0700 ovik-scripts "$work"
mkdir "$work/upper" "$work/work" "$work/view"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/view"
mount -t proc proc "$work/view/proc"
mount --rbind /dev "$work/view/dev"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A command in the view, with the stand-in service manager first on the path.
in_view() {
  chroot "$work/view" env -i PATH=/ovik-stand-ins:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# What this machine has in the view (the root's folder aside), in the upper
# layer: what was written there, and what was removed (a whiteout).
machine_changes() {
  (cd "$work/upper" && find . -path ./ovik-roots -prune -o -path ./ovik-calls -prune -o \
    -printf '%y %m %p\n' | LC_ALL=C sort)
}

# This machine as the scripts find it: an agent's folders, a configuration,
# a running service manager. The root has the agent's folders too, empty, and
# the unit the package puts there; no configuration yet.
in_view sh -ec '
  rm -rf /etc/ovik /var/ovik /var/log/ovik
  mkdir -p /etc/ovik /var/ovik /var/log/ovik /run/systemd/system /ovik-stand-ins
  echo "<configuration/>" > /etc/ovik/config.xml
  printf "#!/bin/sh\necho \"\$0 \$*\" >> /ovik-calls\n" > /ovik-stand-ins/systemctl
  chmod 755 /ovik-stand-ins/systemctl
  cp /ovik-stand-ins/systemctl /ovik-stand-ins/deb-systemd-invoke
  root=/ovik-roots/configured
  mkdir -p $root/etc/ovik $root/var/ovik $root/var/log/ovik $root/etc/systemd/system
'
cp "$source/daemon/ovik.service" "$work/view/ovik-roots/configured/etc/systemd/system/ovik.service"
before=$(machine_changes)

run() {
  local script=$1
  shift
  in_view env DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=ovik sh "$scripts/$script" "$@" 2>&1 ||
    fail "$script $* failed"
}
link=etc/systemd/system/multi-user.target.wants/ovik.service

# A root without configuration: whatever the machine has, the install says
# what to write, and enables nothing.
cp -a "$work/view/ovik-roots/configured" "$work/view/ovik-roots/unconfigured"
root=/ovik-roots/unconfigured
said=$(run postinst configure "")
[[ $said == *"ovik: write /etc/ovik/config.xml"* ]] ||
  fail "postinst took the machine's configuration for the root's: $said"
[[ ! -e $work/view$root/$link ]] || fail "postinst enabled the unit of a root without configuration"

# A configured root's unit is enabled there; an upgrade's restart is the
# root's own business.
root=/ovik-roots/configured
echo "<configuration/>" >"$work/view$root/etc/ovik/config.xml"
said=$(run postinst configure "")
[[ $said != *"ovik: write"* ]] || fail "postinst did not see the root's configuration: $said"
[[ -L $work/view$root/$link ]] || fail "postinst did not enable the unit in the root"
run postinst configure "10.14" >/dev/null

run prerm upgrade "10.16" >/dev/null
run prerm remove >/dev/null
run postrm remove >/dev/null
# A purge removes the root's empty folders, keeps its configuration, and
# leaves the machine's folders, empty or not.
run postrm purge >/dev/null
for kept in etc/ovik var/ovik var/log/ovik; do
  [[ -d $work/view/$kept ]] || fail "postrm purge removed the machine's /$kept"
done
[[ -f $work/view$root/etc/ovik/config.xml ]] || fail "postrm purge removed the root's configuration"
for removed in var/ovik var/log/ovik; do
  [[ ! -e $work/view$root/$removed ]] || fail "postrm purge left the root's empty /$removed"
done

# Nothing of the machine was written or removed, and its service manager was
# never asked.
after=$(machine_changes)
[[ "$before" == "$after" ]] || fail "the scripts changed the machine:
$(diff <(echo "$before") <(echo "$after") || true)"
calls=$(cat "$work/view/ovik-calls" 2>/dev/null || true)
[[ -z $calls ]] || fail "the scripts asked the machine's service manager: $calls"
echo "maintainer_scripts_test.sh: the scripts acted on DPKG_ROOT alone"
