#!/usr/bin/env bash
# The idle agent's footprint, optionally side by side with two monitoring
# agents from Debian. Runs the agent in the foreground inside the test sandbox
# against the demo management server (publish intervals 5 and 15 s, no
# commands) and, with --peers, zabbix_agentd (idle) and
# prometheus-node-exporter (scraped every 15 s here) in the same run. After the
# warm-up it samples each program every minute: processor time of the process
# and of its children (utime, stime, cutime, cstime; a peer's worker processes
# are summed), PSS, RSS, anonymous memory (Anonymous of smaps_rollup), the
# file pages no other process maps (the private pages of its mappings of files
# but their anonymous copies), threads and descriptors. It ends with a table, the ratios against the peers and the
# start-up burst (time and processor time from the start to the first
# RegisterOnline).
#
#   bench/daemon/idle-footprint.sh [--build DIR] [--agent FILE] [--minutes N]
#                                       [--warmup SECONDS] [--peers]
#
# --agent measures another agent binary against this tree's demo server (an
# older build, for a before-and-after comparison). --peers downloads the two
# Debian packages with apt-get download and unpacks them into a scratch folder
# (nothing is installed, no service is started); it needs network access to the
# archive. Other load on the machine shows in the figures: the load average is
# printed beside each table.
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "idle-footprint.sh: run me as root: the agent runs in a private mount namespace" >&2
  exit 1
fi
cd "$(dirname "$0")/../.."

build=build agent= minutes=10 warmup=60 peers=0
args=("$@")
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --agent) agent=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --peers) peers=1; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[[ $minutes =~ ^[0-9]+$ && $minutes -ge 1 && $warmup =~ ^[0-9]+$ ]] ||
  { echo "--minutes must be at least 1, --warmup a number of seconds" >&2; exit 2; }
agent=${agent:-$build/daemon/ovik}
[[ -x $agent ]] || { echo "no agent binary at $agent" >&2; exit 1; }
agent=$(realpath "$agent")

peer_dir=
if [[ "${OVIK_SANDBOX:-}" != 1 ]]; then
  if [[ $peers == 1 && -z "${OVIK_PEER_DIR:-}" ]]; then
    # Unpacked, never installed: the machine's packages and services stay as they are.
    peer_dir=$(mktemp -d /tmp/ovik-peers.XXXXXX)
    trap 'rm -rf "$peer_dir"' EXIT
    (cd "$peer_dir" && apt-get download zabbix-agent prometheus-node-exporter >/dev/null)
    for deb in "$peer_dir"/*.deb; do dpkg -x "$deb" "$peer_dir/root"; done
    # zabbix_agentd's libraries that this machine lacks come unpacked too, by
    # Debian's naming: libmodbus.so.5 is in libmodbus5, libfoo2.so.1 in libfoo2-1.
    missing=$(ldd "$peer_dir/root/usr/sbin/zabbix_agentd" | awk '/not found/ {print $1}')
    for lib in $missing; do
      base=${lib%%.so*} version=${lib##*.so.}
      [[ $base =~ [0-9]$ ]] && package=$base-$version || package=$base$version
      (cd "$peer_dir" && apt-get download "$package" >/dev/null && dpkg -x "$peer_dir/$package"_*.deb "$peer_dir/root")
    done
    export OVIK_PEER_DIR=$peer_dir
  fi
  status=0
  tests/sandbox.sh "$0" "${args[@]}" || status=$?
  exit $status
fi
[[ $peers == 1 ]] && peer_dir=${OVIK_PEER_DIR:-}

work=$(mktemp -d)
pids_to_stop=() peers_to_stop=()
cleanup() {
  local pid
  # Background jobs of a script ignore SIGINT unless they handle it, as the
  # agent and the demo server do; the others get SIGTERM.
  for pid in "${peers_to_stop[@]}"; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  for pid in "${pids_to_stop[@]}"; do
    kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
ticks=$(getconf CLK_TCK)

"$build/tests/daemon/ovik-demo-server" --ca-out "$work/ca.pem" --intervals 5 15 --idle >"$work/server.out" &
pids_to_stop+=($!)
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$work/server.out")
[[ -n $address ]] || { echo "the demo server did not start" >&2; exit 1; }
cat "$work/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
# The measured agent logs at its default threshold, as in production.
sed -e "s/@SERVER@/$address/" -e 's|<debug>true</debug>|<debug>false</debug>|' \
  tests/fixtures/daemon/config.xml >/etc/ovik/config.xml

# Every read of /proc below tolerates a process that ends at any moment, between
# a check and the read or in the middle of it: it reads as empty, and a process
# that has ended but is not yet reaped has no memory lines. Either counts as 0.

# A /proc file's text, or nothing when its process is gone.
proc_text() { cat "$1" 2>/dev/null || true; }

# The number after "Name:" in a /proc file, 0 when it is not there.
proc_field() { proc_text "$1" | awk -v key="$2:" '$1 == key {n = $2} END {print n + 0}'; }

# The process and its descendants, each once.
tree_of() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null || true); do tree_of "$child"; done
}

# "cpu_own cpu_children pss_kib rss_kib threads descriptors processes anon_kib
# own_file_kib" of a process tree; processor time in clock ticks. The anonymous
# memory (heap, stacks, written data pages) is the program's own: what other
# programs map or cache moves PSS, not it. So are the file pages it alone maps
# (its own binary's, a library no other process uses), which PSS counts whole:
# its code and tables touched; the rest of its PSS is its share of pages others
# map too, which moves with them. Children's time counts once they
# have ended (cutime, cstime of the root) or, while they live, as their own.
sample() {
  local root=$1 pid own=0 children=0 pss=0 rss=0 threads=0 fds=0 count=0 anon=0 own_file=0 stat fields rollup
  for pid in $(tree_of "$root"); do
    stat=$(proc_text "/proc/$pid/stat")
    [[ $stat == *") "* ]] || continue
    fields=(${stat##*) })
    if [[ $pid == "$root" ]]; then
      own=$((${fields[11]:-0} + ${fields[12]:-0}))
      children=$((children + ${fields[13]:-0} + ${fields[14]:-0}))
    else
      children=$((children + ${fields[11]:-0} + ${fields[12]:-0}))
    fi
    rollup=$(proc_text "/proc/$pid/smaps_rollup")
    pss=$((pss + $(awk '$1 == "Pss:" {n = $2} END {print n + 0}' <<<"$rollup")))
    anon=$((anon + $(awk '$1 == "Anonymous:" {n = $2} END {print n + 0}' <<<"$rollup")))
    # A mapping's private pages but its anonymous ones (copies it wrote);
    # a page just written to its file counts as dirty.
    own_file=$((own_file + $(proc_text "/proc/$pid/smaps" | awk '
      function add() { if (file && private > anonymous) n += private - anonymous }
      /^[0-9a-f]+-[0-9a-f]+ / { add(); file = $6 ~ /^\//; private = anonymous = 0 }
      $1 == "Private_Clean:" || $1 == "Private_Dirty:" { private += $2 }
      $1 == "Anonymous:" { anonymous = $2 }
      END { add(); print n + 0 }')))
    rss=$((rss + $(proc_field "/proc/$pid/status" VmRSS)))
    threads=$((threads + $(proc_field "/proc/$pid/status" Threads)))
    fds=$((fds + $({ ls "/proc/$pid/fd" 2>/dev/null || true; } | wc -l)))
    count=$((count + 1))
  done
  echo "$own $children $pss $rss $threads $fds $count $anon $own_file"
}

# A loopback TCP port from $1 to $2 that refuses a connection, so nothing
# listens on it.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$(($1 + (RANDOM * 32768 + RANDOM) % ($2 - $1 + 1)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "no free port from $1 to $2" >&2
  exit 1
}

names=(ovik)
start_ns=$(date +%s%N)
# With the environment the service's unit gives it.
unit_env=$(sed -n 's/^Environment=//p' daemon/ovik.service)
env $unit_env "$agent" --no-daemonize &
roots=($!)
pids_to_stop+=($!)

# The start-up burst: until the agent's first light registration.
first_online=
for _ in $(seq 1200); do
  if grep -q '^server: RegisterOnline ' "$work/server.out"; then
    first_online=$(date +%s%N)
    break
  fi
  sleep 0.05
done
if [[ -n $first_online ]]; then
  read -r own children _ < <(sample "${roots[0]}")
  awk -v ms=$(((first_online - start_ns) / 1000000)) -v own="$own" -v ch="$children" -v t="$ticks" \
    'BEGIN {printf "start-up to the first RegisterOnline: %.1f s, processor %.2f s (own %.2f s, children %.2f s)\n",
            ms / 1000, (own + ch) / t, own / t, ch / t}'
else
  echo "start-up: no RegisterOnline within a minute" >&2
fi

if [[ -n $peer_dir ]]; then
  root=$peer_dir/root
  # Ports of their own that nothing listens on, so that two runs can measure
  # side by side; zabbix_agentd takes no ListenPort above 32767.
  zabbix_port=$(free_port 20000 32767)
  exporter_port=$(free_port 40000 59999)
  cat >"$work/zabbix_agentd.conf" <<EOF
LogType=file
LogFile=$work/zabbix_agentd.log
PidFile=$work/zabbix_agentd.pid
Server=127.0.0.1
ListenIP=127.0.0.1
ListenPort=$zabbix_port
Hostname=ovik-bench
AllowRoot=1
EOF
  LD_LIBRARY_PATH=$root/usr/lib/x86_64-linux-gnu \
    "$root/usr/sbin/zabbix_agentd" -f -c "$work/zabbix_agentd.conf" >/dev/null 2>&1 &
  roots+=($!) names+=(zabbix_agentd)
  peers_to_stop+=($!)
  "$root/usr/bin/prometheus-node-exporter" --web.listen-address=127.0.0.1:$exporter_port >/dev/null 2>&1 &
  roots+=($!) names+=(node-exporter)
  peers_to_stop+=($!)
  ( while sleep 15; do curl -s -o /dev/null "http://127.0.0.1:$exporter_port/metrics" || true; done ) &
  peers_to_stop+=($!)
fi

sleep "$warmup"
for i in "${!roots[@]}"; do
  kill -0 "${roots[$i]}" 2>/dev/null || { echo "${names[$i]} ended during the warm-up" >&2; exit 1; }
  read -r own0[$i] children0[$i] _ < <(sample "${roots[$i]}")
done
echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-14s %9s %9s %9s %9s %9s %14s %8s %12s\n' minute program "CPU %" "own %" "PSS MiB" "RSS MiB" "anon KiB" \
  "own file KiB" threads descriptors
for ((minute = 1; minute <= minutes; minute++)); do
  sleep 60
  for i in "${!roots[@]}"; do
    kill -0 "${roots[$i]}" 2>/dev/null || { echo "${names[$i]} ended during the measurement" >&2; exit 1; }
    read -r own children pss rss threads fds count anon own_file < <(sample "${roots[$i]}")
    last[$i]="$own $children $pss $rss $threads $fds $count $anon $own_file"
    awk -v m=$minute -v n="${names[$i]}" -v o="$own" -v c="$children" -v o0="${own0[$i]}" -v c0="${children0[$i]}" \
      -v t="$ticks" -v s=$((minute * 60)) -v p="$pss" -v r="$rss" -v a="$anon" -v of="$own_file" -v th="$threads" \
      -v f="$fds" 'BEGIN {printf "%-6d %-14s %9.3f %9.3f %9.1f %9.1f %9d %14d %8d %12d\n", m, n,
              (o + c - o0 - c0) * 100 / t / s, (o - o0) * 100 / t / s, p / 1024, r / 1024, a, of, th, f}'
  done
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "after $minutes minutes (CPU: % of one core over the measurement, children included):"
printf '| %s |' ""; for n in "${names[@]}"; do printf ' %s |' "$n"; done; echo
printf '|---|'; for _ in "${names[@]}"; do printf -- '---|'; done; echo
for row in cpu own children pss rss anon own_file threads fds processes; do
  printf '| %s |' "$row"
  for i in "${!roots[@]}"; do
    read -r own children pss rss threads fds count anon own_file <<<"${last[$i]}"
    awk -v row=$row -v o="$own" -v c="$children" -v o0="${own0[$i]}" -v c0="${children0[$i]}" -v t="$ticks" \
      -v s=$((minutes * 60)) -v p="$pss" -v r="$rss" -v a="$anon" -v of="$own_file" -v th="$threads" -v f="$fds" \
      -v n="$count" 'BEGIN {
        if (row == "cpu") printf " %.3f |", (o + c - o0 - c0) * 100 / t / s
        else if (row == "own") printf " %.3f |", (o - o0) * 100 / t / s
        else if (row == "children") printf " %.3f |", (c - c0) * 100 / t / s
        else if (row == "pss") printf " %.1f MiB |", p / 1024
        else if (row == "rss") printf " %.1f MiB |", r / 1024
        else if (row == "anon") printf " %d KiB |", a
        else if (row == "own_file") printf " %d KiB |", of
        else if (row == "threads") printf " %d |", th
        else if (row == "fds") printf " %d |", f
        else printf " %d |", n }'
  done
  echo
done
if ((${#roots[@]} > 1)); then
  read -r o c p r _ _ _ an _ <<<"${last[0]}"
  for i in $(seq 1 $((${#roots[@]} - 1))); do
    read -r po pc pp pr _ _ _ pan _ <<<"${last[$i]}"
    awk -v n="${names[$i]}" -v a=$((o + c - own0[0] - children0[0])) -v b=$((po + pc - own0[$i] - children0[$i])) \
      -v p="$p" -v pp="$pp" -v r="$r" -v pr="$pr" -v an="$an" -v pan="$pan" 'BEGIN {
        printf "ovik / %s: CPU %s, PSS %.2f, RSS %.2f, anonymous %s\n", n, (b > 0 ? sprintf("%.2f", a / b) : "n/a"),
               p / pp, r / pr, (pan > 0 ? sprintf("%.2f", an / pan) : "n/a") }'
  done
fi
echo "agent's server requests: $(grep -c '^server: ' "$work/server.out" || true)"
echo "connections they came on: $(sed -n 's/^server: .*connection \([0-9]*\))$/\1/p' "$work/server.out" | sort -u | wc -l)"
