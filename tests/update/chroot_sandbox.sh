#!/usr/bin/env bash
# Runs a test program as the first process of new PID and mount namespaces,
# chrooted into an overlay of "/" whose upper layer is a tmpfs, so that the real
# agent and the real updater can install programs at their fixed paths
# (/usr/sbin, /etc, /var) without touching the machine. The agent's own folders
# (/etc/ovik, /var/ovik, /var/log/ovik), /run and /tmp are fresh tmpfs folders;
# /run holds no systemd, so the updater stops and starts the agent itself.
# The test program and the checkout it belongs to stay reachable wherever they
# are.
# Everything vanishes with the namespaces. Needs root (CI is root).
#
# usage: chroot_sandbox.sh <program> [arguments...]
set -euo pipefail

fail() {
  echo "chroot_sandbox.sh: $*" >&2
  exit 1
}

if [[ "${1:-}" != "--inside" ]]; then
  [[ $EUID -eq 0 ]] || fail "the chroot sandbox needs root"
  scratch=$(mktemp -d /tmp/ovik-chroot.XXXXXX)
  trap 'rmdir "$scratch" 2>/dev/null || true' EXIT
  status=0
  OVIK_HOST_MNT_NS=$(readlink /proc/self/ns/mnt) \
    unshare --pid --fork --kill-child --mount --propagation private "$0" --inside "$scratch" "$@" || status=$?
  exit $status
fi

scratch=$2
shift 2
# Nothing below runs unless the namespaces are really our own.
[[ $$ -eq 1 ]] || fail "not the first process of a new PID namespace"
[[ -n "${OVIK_HOST_MNT_NS:-}" ]] || fail "started without the outer step"
[[ "$(readlink /proc/self/ns/mnt)" != "$OVIK_HOST_MNT_NS" ]] || fail "not in a new mount namespace"
[[ "$(findmnt -n -o PROPAGATION /)" == private ]] || fail "mounts would propagate to the machine"
unset OVIK_HOST_MNT_NS

mount -t tmpfs -o mode=0700 ovik-chroot "$scratch"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
root=$scratch/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
[[ "$(findmnt -n -o FSTYPE "$root")" == overlay ]] || fail "no overlay at $root"

mount -t proc proc "$root/proc"
mount --rbind -o ro /sys "$root/sys"
# A /dev of its own, so nothing here reaches the machine's devices or its
# system log socket.
mount -t tmpfs -o mode=0755 dev "$root/dev"
for node in null zero full random urandom; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mkdir "$root/dev/shm"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
mount -t tmpfs -o mode=0755 run "$root/run"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
for dir in /etc/ovik /var/ovik /var/log/ovik; do
  mkdir -p "$root$dir"
  mount -t tmpfs -o mode=0755 ovik-root "$root$dir"
done
# The checkout can live anywhere, under /tmp or /run as well, which the fresh
# folders above hide, or on a file system of its own, which the overlay of "/"
# does not show: the test program, its working folder and the source and build
# folders are bound in at their own paths, the shortest first, so that a folder
# inside one already bound comes with it.
keep=("$PWD" "$(dirname "$1")" "${OVIK_SOURCE_DIR:-}" "${OVIK_BINARY_DIR:-}")
[[ -n "${OVIK_TEST_AGENT:-}" ]] && keep+=("$(dirname "$OVIK_TEST_AGENT")")
bound=()
while IFS= read -r dir; do
  for outer in "${bound[@]}"; do
    [[ "$dir" == "$outer" || "$dir" == "$outer"/* ]] && continue 2
  done
  mkdir -p "$root$dir"
  mount --bind "$dir" "$root$dir"
  # Read-only: the tests only read the checkout, and nothing done inside the
  # sandbox may change the machine.
  mount -o remount,bind,ro "$root$dir"
  bound+=("$dir")
done < <(for dir in "${keep[@]}"; do
  [[ -n "$dir" && -d "$dir" ]] && readlink -f "$dir"
done | sort -u | awk '{ print length($0) "\t" $0 }' | sort -n | cut -f2-)

# Seen only inside: the test refuses to install anything without it.
touch "$root/run/ovik-chroot-sandbox"
[[ ! -e /run/ovik-chroot-sandbox ]] || fail "marker visible outside the sandbox"

export OVIK_SANDBOX=1
# The test program becomes the namespace's first process, so the agents that
# detach during an update are its children and it reaps them.
exec chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$PWD" "$@"
