#!/usr/bin/env bash
# A Debian 12 tree booted with systemd as its first process (systemd-nspawn -b
# on pure cgroup v2), for the tests that install the agent's package under a
# real service manager.
#
#   debian_container.sh start <package.deb> <state-folder> <owner-pid>
#     makes or reuses the tree, boots a container on a throw-away overlay of
#     it and prints the pid (seen from here) of the container's first process;
#     commands run inside through nsenter -t <pid> -a. The container ends
#     when the owner does, so that a test killed halfway leaves none behind.
#   debian_container.sh stop <state-folder>
#     powers the container off (or kills it) and removes the state folder.
#
# The tree is made with debootstrap from Debian's packages (OVIK_DEBIAN_MIRROR)
# with systemd, dbus and the package's dependencies, so that installing the
# package needs no network, and kept in OVIK_TEST_CACHE (/var/cache/ovik-tests)
# under a key of its list of packages: another list makes another tree, and a
# tree whose making was cut short or whose packages are not all installed is
# made again. The container's changes live on a tmpfs in a mount namespace of
# its own and vanish with it; it shares the machine's network, so the agent
# inside reaches a management server on the machine's loopback.
# Needs root.
set -euo pipefail

cache=${OVIK_TEST_CACHE:-/var/cache/ovik-tests}
mirror=${OVIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bookworm

fail() {
  echo "debian_container.sh: $*" >&2
  exit 1
}

# Prints the tree's root folder, made or checked.
tree_for() {
  local deb=$1 base=systemd,systemd-sysv,dbus,procps depends packages key folder started
  depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' |
    grep -v '^$' | sort -u | paste -sd, -)
  packages=$base,$depends
  key=$(printf '%s %s %s\n' "$suite" "$mirror" "$packages" | sha256sum | cut -c1-16)
  folder=$cache/debian12-$key
  mkdir -p "$cache"
  # One maker at a time; the others wait for its tree.
  exec 9>"$cache/.lock"
  flock 9
  if ! tree_is_whole "$folder" "$packages"; then
    rm -rf "$folder"
    mkdir -p "$folder"
    started=$SECONDS
    # debootstrap resolves the dependencies of what it includes only in part:
    # apt inside the new tree installs the package's.
    if ! debootstrap --variant=minbase --include="$base" "$suite" "$folder/root.new" "$mirror" \
      >"$folder/make.log" 2>&1 ||
      ! unshare --mount --propagation private sh -c 'mount -t proc proc "$1/proc" &&
        DEBIAN_FRONTEND=noninteractive chroot "$1" apt-get install -y -q --no-install-recommends $2' \
        sh "$folder/root.new" "${depends//,/ }" >>"$folder/make.log" 2>&1; then
      tail -n 20 "$folder/make.log" >&2
      rm -rf "$folder/root.new"
      fail "could not make the tree (log: $folder/make.log)"
    fi
    # Nothing of the tree's own downloads is needed again.
    rm -rf "$folder/root.new/var/cache/apt/archives/"*.deb
    mv "$folder/root.new" "$folder/root"
    # Written last: a tree without it was cut short.
    echo "$packages" >"$folder/packages"
    echo "debian_container.sh: made the tree in $((SECONDS - started)) s: $folder" >&2
  else
    echo "debian_container.sh: cached tree $folder" >&2
  fi
  flock -u 9
  exec 9>&-
  echo "$folder/root"
}

tree_is_whole() {
  local folder=$1 packages=$2
  [[ -f $folder/packages && "$(cat "$folder/packages")" == "$packages" ]] || return 1
  [[ -x $folder/root/usr/lib/systemd/systemd ]] || return 1
  local states
  states=$(dpkg-query --admindir="$folder/root/var/lib/dpkg" -W -f '${db:Status-Status}\n' \
    ${packages//,/ } 2>/dev/null) || return 1
  [[ -z "$(grep -vx installed <<<"$states")" ]]
}

# The cgroup v2 hierarchy and this process's group in it, if there is one.
own_cgroup() {
  local mount group
  mount=$(awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
  group=$(sed -n 's/^0:://p' /proc/self/cgroup)
  [[ -n $mount && -n $group ]] && echo "$mount${group%/}"
}

# In the container's own mount namespace: the overlay, then nspawn itself.
inside() {
  local lower=$1 state=$2 owner=$3 group nspawn
  [[ "$(findmnt -n -o PROPAGATION /)" == private ]] || fail "mounts would propagate to the machine"
  mount -t tmpfs -o mode=0700 ovik-container "$state/layers"
  mkdir "$state/layers/upper" "$state/layers/work" "$state/layers/root"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$state/layers/upper,workdir=$state/layers/work" \
    "$state/layers/root"
  # nspawn keeps its locks and propagation folders here: ours, not the machine's.
  mkdir -p /run/systemd/nspawn
  mount -t tmpfs -o mode=0755 ovik-nspawn /run/systemd/nspawn
  # A control group of the container's own, so that containers started side
  # by side do not share one (--keep-unit makes its groups below nspawn's).
  # nspawn alone goes there: the group it delegates holds no other process.
  group=$(own_cgroup) && mkdir "$group/ovik-container-$$" 2>/dev/null &&
    echo "$group/ovik-container-$$" >"$state/cgroup" || group=
  (
    [[ -n $group ]] && { echo "$BASHPID" >"$group/ovik-container-$$/cgroup.procs" || true; }
    exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -D "$state/layers/root" -b \
      --register=no --keep-unit -M ovik-test --console=read-only
  ) &
  nspawn=$!
  echo "$nspawn" >"$state/nspawn.pid"
  while kill -0 "$nspawn" 2>/dev/null; do
    if ! kill -0 "$owner" 2>/dev/null; then
      end "$state"
      break
    fi
    sleep 1
  done
}

leader_of() {
  local nspawn=$1 child
  for child in $(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null); do
    [[ "$(cat "/proc/$child/comm" 2>/dev/null)" == systemd ]] && echo "$child" && return 0
  done
  return 1
}

start() {
  local deb=$1 state=$2 owner=$3 tree watcher nspawn= leader
  [[ -f $deb ]] || fail "no package $deb"
  tree=$(tree_for "$deb")
  mkdir -p "$state/layers"
  setsid unshare --mount --propagation private "$0" inside "$tree" "$state" "$owner" \
    </dev/null >"$state/console.log" 2>&1 &
  watcher=$!
  for _ in $(seq 600); do
    [[ -z $nspawn ]] && nspawn=$(cat "$state/nspawn.pid" 2>/dev/null || true)
    [[ -n $nspawn ]] && leader=$(leader_of "$nspawn") && break
    kill -0 "$watcher" 2>/dev/null || { tail -n 20 "$state/console.log" >&2; fail "nspawn ended"; }
    sleep 0.1
  done
  [[ -n ${leader:-} ]] || fail "no container after 60 s"
  echo "$leader" >"$state/leader"
  # "degraded" is booted too: a unit that needs hardware may fail in a
  # container. Until the service manager listens, systemctl fails at once.
  local booted=
  for _ in $(seq 1200); do
    [[ "$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)" =~ ^(running|degraded)$ ]] &&
      booted=1 && break
    sleep 0.1
  done
  [[ -n $booted ]] || { tail -n 20 "$state/console.log" >&2; fail "the container did not boot in 120 s"; }
  echo "$leader"
}

# Powers the container off, or kills it.
end() {
  local state=$1 nspawn leader
  [[ -f $state/nspawn.pid ]] || return 0
  nspawn=$(cat "$state/nspawn.pid")
  leader=$(cat "$state/leader" 2>/dev/null || true)
  if [[ -n $leader ]] && kill -0 "$leader" 2>/dev/null; then
    nsenter -t "$leader" -a systemctl poweroff --no-block >/dev/null 2>&1 || true
  fi
  for _ in $(seq 300); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
  # A container that did not power off: its first process's end ends every
  # process of its namespace, and nspawn then ends too.
  if kill -0 "$nspawn" 2>/dev/null; then
    [[ -n $leader ]] && kill -KILL "$leader" 2>/dev/null || true
    sleep 1
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
}

stop() {
  local state=$1 group
  end "$state"
  if [[ -f $state/cgroup ]]; then
    group=$(cat "$state/cgroup")
    find "$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
  fi
  rm -rf "$state"
}

case "${1:-}" in
start) start "$2" "$3" "$4" ;;
stop) stop "$2" ;;
inside) inside "$2" "$3" "$4" ;;
*) fail "usage: $0 start <package.deb> <state-folder> <owner-pid> | stop <state-folder>" ;;
esac
