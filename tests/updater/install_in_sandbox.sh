#!/usr/bin/env bash
# Runs the real ovik-update end to end, once with systemd running and once
# without, and never on the machine itself. The script re-executes itself in new
# PID and mount namespaces, mounts an overlay of "/" whose upper layer is a tmpfs,
# fills it with stub systemctl and service commands that record their calls, a
# fake daemon, a staged update and a listener on its /dev/log, and runs the
# updater chrooted there. Everything vanishes with the namespaces.
#
# usage: install_in_sandbox.sh <ovik-update binary> <log listener binary>
set -euo pipefail

updater=$(realpath "$1")
listener=$(realpath "$2")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [[ "${3:-}" != "--inside" ]]; then
  [[ $EUID -eq 0 ]] || fail "the updater sandbox needs root"
  scratch=$(mktemp -d /tmp/ovik-update-e2e.XXXXXX)
  trap 'rmdir "$scratch" 2>/dev/null || true' EXIT
  status=0
  OVIK_HOST_MNT_NS=$(readlink /proc/self/ns/mnt) \
    unshare --pid --fork --mount --propagation private \
    bash "$0" "$updater" "$listener" --inside "$scratch" || status=$?
  exit $status
fi

scratch=$4
# Nothing below runs unless the namespaces are really our own.
[[ $$ -eq 1 ]] || fail "not the first process of a new PID namespace"
[[ -n "${OVIK_HOST_MNT_NS:-}" ]] || fail "started without the outer step"
[[ "$(readlink /proc/self/ns/mnt)" != "$OVIK_HOST_MNT_NS" ]] || fail "not in a new mount namespace"
[[ "$(findmnt -n -o PROPAGATION /)" == private ]] || fail "mounts would propagate to the machine"

mount -t tmpfs -o mode=0700 ovik-e2e "$scratch"

# Waits up to about 30 s for a condition.
# Up to two minutes: on two cores shared by several test runs a step that
# takes a second alone can take tens of seconds.
wait_for() {
  local i
  for ((i = 0; i < 1200; i++)); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Type and path of everything in the upper layer, that is, of everything written.
snapshot() {
  (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort)
}

# Syslog records as "<priority> <identity>: <message>", without the time stamp.
log_lines() {
  sed -E 's/^<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} /\1 /' "$1"
}

# What a failed wait leaves to go on: the updater's log so far, the service
# tool calls, and every process of the namespace with its state and wait channel.
show_state() { # out folder
  echo "--- system log so far:" >&2
  cat "$1/syslog" >&2 2>/dev/null || true
  echo "--- calls so far:" >&2
  cat "$root/run/test/calls" >&2 2>/dev/null || true
  echo "--- processes (pid state wchan command):" >&2
  local proc
  for proc in "$root"/proc/[0-9]*; do
    echo "${proc##*/} $(awk '{print $3}' "$proc/stat" 2>/dev/null) $(cat "$proc/wchan" 2>/dev/null) $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null)" >&2
  done
}

expect_equal() { # what, expected text, actual text
  if [[ "$2" != "$3" ]]; then
    echo "--- expected $1:" >&2
    echo "$2" >&2
    echo "--- actual $1:" >&2
    echo "$3" >&2
    fail "$1 differs"
  fi
}

write_stubs() {
  local bin=$1
  cat >"$bin/systemctl" <<'STUB'
#!/bin/sh
# Stands in for systemctl: records the call and whether the copy has happened.
copied=no; [ -e /usr/sbin/ovik ] && copied=yes
echo "systemctl $* (copied=$copied)" >>/run/test/calls
if [ "$1" = stop ] && [ "$2" = ovik ]; then kill "$(cat /run/test/daemon.pid)"; fi
exit 0
STUB
  cat >"$bin/service" <<'STUB'
#!/bin/sh
copied=no; [ -e /usr/sbin/ovik ] && copied=yes
echo "service $* (copied=$copied)" >>/run/test/calls
exit 0
STUB
  cat >"$bin/fake-ovik" <<'STUB'
#!/bin/sh
# The daemon's side of an update: start the updater as the daemon does (through
# the shell, with its program path and pid), then stay until stopped, or end by
# itself a moment later.
[ -e /run/test/inside-sandbox ] || { echo "outside the sandbox" >&2; exit 99; }
# The detached updater may stop the service (the stub signals this shell)
# before this shell has taken the first process's status: the trap waits for
# the status to be written, as a daemon stopped then would still have it.
stopped=
[ "$1" = stays ] && trap 'stopped=yes' TERM
echo $$ >/run/test/daemon.pid
/bin/sh -c "/usr/local/sbin/ovik-update /usr/sbin/ovik $$"
echo $? >/run/test/updater-status
if [ "$1" = stays ]; then
  i=0
  while [ -z "$stopped" ] && [ $i -lt 1200 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  exit 0
fi
sleep 1
[ -e /usr/sbin/ovik ] && echo "copied while the daemon ran" >>/run/test/calls
exit 0
STUB
  chmod 755 "$bin/systemctl" "$bin/service" "$bin/fake-ovik"
}

stage_update() {
  local staging=$1
  mkdir -p "$staging/usr/sbin" "$staging/usr/lib/ovik" "$staging/etc/ovik" "$staging/etc/systemd/system"
  printf '#!/bin/sh\necho new daemon\n' >"$staging/usr/sbin/ovik"
  chmod 755 "$staging/usr/sbin/ovik"
  head -c 100000 /dev/zero | tr '\0' 'L' >"$staging/usr/lib/ovik/libovik.so.1.0"
  ln -s libovik.so.1.0 "$staging/usr/lib/ovik/libovik.so.1"
  printf 'server=example\n' >"$staging/etc/ovik/ovik.conf.default"
  chmod 640 "$staging/etc/ovik/ovik.conf.default"
  printf '[Unit]\nDescription=ovik\n[Service]\nExecStart=/usr/sbin/ovik\n' >"$staging/etc/systemd/system/ovik.service"
  printf '[Service]\nExecStart=/usr/sbin/ovik-watcher\n' >"$staging/etc/systemd/system/ovik-watcher.service"
  chmod 600 "$staging/etc/systemd/system/"*.service
  printf 'package' >"$staging/lupdate.tar.gz"
}

run_scenario() {
  local name=$1 base=$scratch/$1
  mkdir -p "$base/upper" "$base/work" "$base/merged" "$base/out"
  local root=$base/merged upper=$base/upper out=$base/out
  mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$base/work" "$root"
  [[ "$(findmnt -n -o FSTYPE "$root")" == overlay ]] || fail "no overlay at $root"

  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=0755 dev "$root/dev"
  touch "$root/dev/null"
  mount --bind /dev/null "$root/dev/null"
  mount -t tmpfs -o mode=0755 run "$root/run"
  mount -t tmpfs -o mode=1777 tmp "$root/tmp"
  mkdir -p "$root/var/ovik" "$root/usr/local/sbin"
  mount -t tmpfs -o mode=0755 staging "$root/var/ovik"
  mount -t tmpfs -o mode=0755 stubs "$root/usr/local/sbin"
  mkdir -p "$root/run/test"
  touch "$root/run/test/inside-sandbox" "$root/run/test/calls"
  [[ $name == systemd ]] && mkdir -p "$root/run/systemd/system"

  write_stubs "$root/usr/local/sbin"
  cp "$updater" "$root/usr/local/sbin/ovik-update"
  # Whatever folder the updater looks in, systemctl and service are the stubs.
  local dir tool
  for dir in /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    [[ -L "$root$dir" ]] && continue
    for tool in systemctl service; do
      if [[ -e "$root$dir/$tool" ]]; then mount --bind "$root/usr/local/sbin/$tool" "$root$dir/$tool"; fi
    done
  done
  stage_update "$root/var/ovik/update"

  "$listener" "$root/dev/log" "$out/syslog" &
  local listener_pid=$!
  wait_for "[[ -S '$root/dev/log' ]]" || fail "log listener did not start"

  # The last guard before the binary runs: a different root, our markers.
  [[ "$(stat -c %d:%i "$root/")" != "$(stat -c %d:%i /)" ]] || fail "chroot target is the real root"
  [[ ! -e /run/test/inside-sandbox ]] || fail "marker visible outside the sandbox"

  # Bad command lines end before anything is logged or touched.
  local args expected status
  while read -r expected args; do
    status=0
    # shellcheck disable=SC2086
    chroot "$root" /usr/local/sbin/ovik-update $args 2>/dev/null || status=$?
    [[ $status -eq $expected ]] || fail "'ovik-update $args' exited $status, not $expected"
  done <<'CASES'
254 /usr/sbin/ovik
254 /usr/sbin/ovik 1234 extra
253 /usr/sbin/ovik 12a
253 /usr/sbin/ovik 1
253 /usr/sbin/ovik -5
CASES
  [[ ! -s "$out/syslog" ]] || fail "argument errors reached the system log"

  snapshot "$upper" >"$out/before"
  local mode=leaves
  [[ $name == systemd ]] && mode=stays
  chroot "$root" /usr/local/sbin/fake-ovik "$mode" &
  local daemon_job=$!
  wait_for "[[ -s '$root/run/test/updater-status' ]]" || {
    show_state "$out"
    fail "the updater's first process did not return"
  }
  expect_equal "first process exit status" 0 "$(cat "$root/run/test/updater-status")"
  # The detached updater runs on; wait until no updater is left in the namespace.
  wait_for "! grep -qx ovik-update $root/proc/[0-9]*/comm 2>/dev/null" || {
    show_state "$out"
    fail "the updater did not finish"
  }
  wait "$daemon_job" || true
  kill "$listener_pid"
  wait "$listener_pid" || true
  snapshot "$upper" >"$out/after"

  # Calls, in order, with what the copy had done at each.
  local calls
  if [[ $name == systemd ]]; then
    calls="systemctl daemon-reload (copied=no)
systemctl stop ovik (copied=no)
systemctl enable ovik-watcher (copied=yes)
systemctl enable ovik (copied=yes)
systemctl daemon-reload (copied=yes)
systemctl restart ovik-watcher (copied=yes)
systemctl restart ovik (copied=yes)"
  else
    calls="service ovik start (copied=yes)"
  fi
  expect_equal "$name calls" "$calls" "$(cat "$root/run/test/calls")"

  # System log: the steps in order; the per-folder lines as a set, since their
  # order follows the staging folder's listing.
  local folder_lines='Copy to directory|Create directory|Skiping the'
  local steps copies
  if [[ $name == systemd ]]; then
    steps="30 ovik-update: Started Ovik Updater version 10.15 (2025011521)
30 ovik-update: Patch agent service file
30 ovik-update: Stopping systemd service
30 ovik-update: Enabling services and reloading systemd
30 ovik-update: Restart the daemons via systemd"
  else
    steps="30 ovik-update: Started Ovik Updater version 10.15 (2025011521)
30 ovik-update: Killing daemon
30 ovik-update: Start the daemon via 'service' command"
  fi
  copies="30 ovik-update: Copy to directory /var/ovik/update
30 ovik-update: Copy to directory /var/ovik/update/etc
30 ovik-update: Copy to directory /var/ovik/update/etc/ovik
30 ovik-update: Copy to directory /var/ovik/update/etc/systemd
30 ovik-update: Copy to directory /var/ovik/update/etc/systemd/system
30 ovik-update: Copy to directory /var/ovik/update/usr
30 ovik-update: Copy to directory /var/ovik/update/usr/lib
30 ovik-update: Copy to directory /var/ovik/update/usr/lib/ovik
30 ovik-update: Copy to directory /var/ovik/update/usr/sbin
30 ovik-update: Create directory /var/ovik/update/etc/ovik
30 ovik-update: Create directory /var/ovik/update/usr/lib/ovik"
  if [[ $name != systemd ]]; then
    copies="$copies
30 ovik-update: Systemd not installed. Skiping the /var/ovik/update/etc/systemd/system folder"
  fi
  expect_equal "$name log steps" "$steps" "$(log_lines "$out/syslog" | grep -Ev "$folder_lines")"
  expect_equal "$name folder log lines" "$(echo "$copies" | LC_ALL=C sort)" \
    "$(log_lines "$out/syslog" | grep -E "$folder_lines" | LC_ALL=C sort)"

  # The upper layer gained exactly the copied files and the drop-in.
  local written="d ./etc
d ./etc/ovik
f ./etc/ovik/ovik.conf.default"
  if [[ $name == systemd ]]; then
    written="$written
d ./etc/systemd
d ./etc/systemd/system
f ./etc/systemd/system/ovik-watcher.service
f ./etc/systemd/system/ovik.service
d ./etc/systemd/system/ovik.service.d
f ./etc/systemd/system/ovik.service.d/override.conf"
  fi
  written="$written
d ./usr
d ./usr/lib
d ./usr/lib/ovik
l ./usr/lib/ovik/libovik.so.1
f ./usr/lib/ovik/libovik.so.1.0
d ./usr/sbin
f ./usr/sbin/ovik"
  expect_equal "$name new entries of the upper layer" "$(echo "$written" | LC_ALL=C sort)" \
    "$(LC_ALL=C comm -13 "$out/before" "$out/after")"
  [[ -z "$(LC_ALL=C comm -23 "$out/before" "$out/after")" ]] || fail "$name: entries vanished from the upper layer"

  local staged=$root/var/ovik/update file
  for file in usr/sbin/ovik usr/lib/ovik/libovik.so.1.0 etc/ovik/ovik.conf.default; do
    cmp -s "$staged/$file" "$upper/$file" || fail "$name: $file differs from the staged one"
  done
  expect_equal "$name link" libovik.so.1.0 "$(readlink "$upper/usr/lib/ovik/libovik.so.1")"
  expect_equal "$name modes" "755 640 770 770" "$(stat -c %a "$upper/usr/sbin/ovik" \
    "$upper/etc/ovik/ovik.conf.default" "$upper/etc/ovik" "$upper/usr/lib/ovik" | tr '\n' ' ' | sed 's/ $//')"
  if [[ $name == systemd ]]; then
    expect_equal "drop-in" "$(printf '[Service]\nKillMode=process\n_')" \
      "$(cat "$upper/etc/systemd/system/ovik.service.d/override.conf"; printf _)"
    expect_equal "unit modes" "644 644 755 644" "$(stat -c %a "$upper/etc/systemd/system/ovik.service" \
      "$upper/etc/systemd/system/ovik-watcher.service" "$upper/etc/systemd/system/ovik.service.d" \
      "$upper/etc/systemd/system/ovik.service.d/override.conf" | tr '\n' ' ' | sed 's/ $//')"
  fi
  umount -R -l "$root"
  echo "scenario $name: passed"
}

passed=0
for scenario in systemd sysv; do
  run_scenario "$scenario"
  passed=$((passed + 1))
done
echo "$passed passed, 0 failed"
