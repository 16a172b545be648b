#!/usr/bin/env bash
# Measures the running agent: starts it in the foreground inside the test
# sandbox against the demo management server with the default publish
# intervals (5 and 15 s) and reports its resident and proportional memory,
# processor time, threads and open descriptors at the start and at the end.
# With "garbage" the server answers only garbage once the agent has registered
# fully; then it also samples every minute and reports the trace log's size.
#
#   bench/daemon/measure-agent.sh [build folder] [seconds, default 600] [garbage]
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "measure-agent.sh: run me as root: the agent runs in a private mount namespace" >&2
  exit 1
fi
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${2:-600}
mode=${3:-}
server_options=()
case $mode in
  "") ;;
  garbage) server_options=(--garbage) ;;
  *) echo "unknown mode: $mode (only \"garbage\")" >&2; exit 2 ;;
esac
if [[ "${OVIK_SANDBOX:-}" != 1 ]]; then
  exec tests/sandbox.sh "$0" "$build" "$seconds" ${mode:+"$mode"}
fi

work=$(mktemp -d)
server_pid= agent_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tests/daemon/ovik-demo-server" --ca-out "$work/ca.pem" --intervals 5 15 ${server_options[@]+"${server_options[@]}"} \
  >"$work/server.out" &
server_pid=$!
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

"$build/daemon/ovik" --no-daemonize &
agent_pid=$!
ticks=$(getconf CLK_TCK)

sample() {
  local pid=$1 rss pss threads fds cpu
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
  fds=$(ls "/proc/$pid/fd" | wc -l)
  # utime and stime: fields 14 and 15, counted after the command name's ')'.
  cpu=$(sed 's/.*) //' "/proc/$pid/stat" | awk -v t="$ticks" '{printf "%.2f", ($12 + $13) / t}')
  echo "$rss $pss $cpu $threads $fds"
}

# Start-up (the first collection pass, the first full registration) settles first.
sleep 15
read -r rss0 pss0 cpu0 threads0 fds0 < <(sample "$agent_pid")
echo "start: RSS ${rss0} KiB, PSS ${pss0} KiB, CPU ${cpu0} s, threads ${threads0}, descriptors ${fds0}"
if [[ $mode == garbage ]]; then
  for ((done_s = 0; done_s < seconds; done_s += 60)); do
    sleep $((seconds - done_s < 60 ? seconds - done_s : 60))
    kill -0 "$agent_pid" 2>/dev/null || break
    read -r rss pss cpu threads fds < <(sample "$agent_pid")
    log_bytes=$(cat /var/log/ovik/trace.log* 2>/dev/null | wc -c)
    echo "$((done_s + 60 < seconds ? done_s + 60 : seconds)) s: RSS ${rss} KiB, PSS ${pss} KiB, CPU ${cpu} s," \
      "threads ${threads}, descriptors ${fds}, trace logs ${log_bytes} bytes"
  done
else
  sleep "$seconds"
fi
kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended during the measurement" >&2; exit 1; }
read -r rss1 pss1 cpu1 threads1 fds1 < <(sample "$agent_pid")
echo "end:   RSS ${rss1} KiB, PSS ${pss1} KiB, CPU ${cpu1} s, threads ${threads1}, descriptors ${fds1}"
awk -v c0="$cpu0" -v c1="$cpu1" -v s="$seconds" \
  'BEGIN {printf "processor use over %d s: %.3f %% of one core\n", s, (c1 - c0) * 100 / s}'
requests=$(grep -c '' "$work/server.out" || true)
echo "server requests: $((requests - 1))"
if [[ $mode == garbage ]]; then
  echo "trace logs at the end:"
  ls -l /var/log/ovik/
  echo "trace log lines: $(cat /var/log/ovik/trace.log* | wc -l)"
  echo "lines with the garbage marker: $(cat /var/log/ovik/trace.log* | grep -ac qx7-junk-marker || true)"
  echo "most frequent lines (timestamps cut):"
  cut -c 1-200 /var/log/ovik/trace.log | sed -E 's/^[0-9]{4}-[A-Za-z]{3}-[0-9]{2} [0-9:.]+ //' | sort | uniq -c | sort -rn | head -12
fi
