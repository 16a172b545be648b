#!/usr/bin/env bash
# Inside tests/sandbox.sh: starts the demo management server and the agent
# built in the given folder, and stops both after OVIK_RUN_SECONDS.
set -euo pipefail
build=${1:-build}
seconds=${OVIK_RUN_SECONDS:-30}
if [[ "${OVIK_SANDBOX:-}" != 1 ]]; then
  echo "run-agent.sh: run me through tests/sandbox.sh" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid= agent_pid= tail_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n $tail_pid ]] && kill "$tail_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tests/daemon/ovik-demo-server" --ca-out "$work/ca.pem" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$work/server.out")
[[ -n $address ]] || { echo "the demo server did not start" >&2; exit 1; }

# The test CA joins the system's CA bundle of the sandbox's private /etc only.
cat "$work/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
sed "s/@SERVER@/$address/" tests/fixtures/daemon/config.xml >/etc/ovik/config.xml
echo "management server on https://$address; agent runs for ${seconds}s (Ctrl-C stops it)"

touch /var/log/ovik/trace.log
tail --pid=$$ -n +1 -F /var/log/ovik/trace.log 2>/dev/null &
tail_pid=$!
tail --pid=$$ -n +1 -F "$work/server.out" 2>/dev/null | grep --line-buffered '^server: ' &

# Its errors, which it also writes on standard error for a service manager's
# log, are in the trace log shown above already.
"$build/daemon/ovik" --no-daemonize 2>"$work/agent.stderr" &
agent_pid=$!
for _ in $(seq "$seconds"); do
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 1
done
if kill -0 "$agent_pid" 2>/dev/null; then
  kill -INT "$agent_pid"
fi
status=0
wait "$agent_pid" || status=$?
agent_pid=
sleep 0.3
echo "agent exited with status $status"
exit $status
