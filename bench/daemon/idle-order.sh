#!/usr/bin/env bash
# Writes daemon/idle-order.txt: the agent's functions that run while it idles,
# which the link of ovik puts side by side at the start of its text. The
# kernel maps a program's text in blocks of up to hundreds of KiB around each
# page it runs, so an idle cycle that runs 300 KiB of functions spread over
# 3 MiB of text kept most of the 3 MiB resident.
#
#   bench/daemon/idle-order.sh [--build DIR]
#
# Runs the release agent under valgrind's callgrind in the idle bench (demo
# server, no commands), counts from the end of the start-up (60 s in) for
# 5 minutes, and lists every function of the agent that ran, by its symbol name:
# the agent's own and its children's before their exec. The agent starts its
# programs by vfork, so a child's code runs in the agent's pages; valgrind
# makes a fork of it instead, whose counts go with its exec unless written
# before: each process writes them before every call of syscall(), which the
# child makes up to its execve. Five minutes hold five full registrations and
# the rarer work of an idle agent (a connection closed and opened again, a
# child reaped), which a shorter count caught in some runs and not in others:
# a function left out costs the 64 KiB of text the kernel maps around it.
# Run it again after changes to the idle cycle (registration, collection,
# alerts, connections); a name the link no longer finds is skipped, so a list
# that has aged only lays the text out less tightly.
set -euo pipefail
if [[ $EUID -ne 0 ]]; then
  echo "idle-order.sh: run me as root: the agent runs in a private mount namespace" >&2
  exit 1
fi
cd "$(dirname "$0")/../.."
build=build
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
agent=$(realpath "$build/daemon/ovik")
work=$(mktemp -d /tmp/ovik-idle-order.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat >"$work/agent" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --demangle=no --dump-before=syscall --callgrind-out-file=$work/callgrind.%p "$agent" "\$@" \
  2>$work/valgrind.log
EOF
chmod +x "$work/agent"
bench/daemon/idle-footprint.sh --build "$build" --agent "$work/agent" --minutes 7 --warmup 10 >"$work/bench.out" 2>&1 &
bench=$!
# The bench stops the agent itself when its minutes are up.

pid=
for _ in $(seq 60); do
  sleep 1
  pid=$(sed -n 's/^==\([0-9]*\)== Callgrind.*/\1/p' "$work/valgrind.log" 2>/dev/null | head -1)
  [[ -n $pid ]] && break
done
[[ -n $pid ]] || { echo "the agent did not start under callgrind" >&2; wait "$bench" || true; exit 1; }
sleep 60
callgrind_control -z "$pid" >/dev/null 2>&1
touch "$work/counted-from"
sleep 300
callgrind_control -d "$pid" >/dev/null 2>&1
touch "$work/counted-to"
# The counts written in between, by the agent and by its children (a child
# copies the agent's counts since its last write, all from the window).
mapfile -t dumps < <(find "$work" -name 'callgrind.*' -newer "$work/counted-from" ! -newer "$work/counted-to")
wait "$bench" || true
((${#dumps[@]} > 0)) || { echo "callgrind wrote no counts in the window" >&2; exit 1; }

# A function's own cost lines follow its fn= line; the line after calls= is
# the cost of a call, counted for the caller's inclusive cost only. Names are
# given once in each file and then by number; recursion levels end in 'N.
awk -v agent="$agent" '
  FNR == 1 { delete table; object = ""; skip = 0 }
  function named(kind, line,   id, name) {
    id = line; sub(/^[a-z]+=\(/, "", id); sub(/\).*/, "", id)
    name = line; if (sub(/^[a-z]+=\([0-9]+\) /, "", name)) table[kind, id] = name
    return table[kind, id]
  }
  /^ob=/ { object = named("ob", $0); next }
  /^cob=/ { named("ob", $0); next }
  /^fn=/ { function_ = named("fn", $0); next }
  /^cfn=/ { named("fn", $0); next }
  /^calls=/ { skip = 1; next }
  /^[0-9+*-]/ {
    if (skip) { skip = 0; next }
    if (object == agent && $2 > 0) { name = function_; sub(/\047[0-9]+$/, "", name); ran[name] = 1 }
  }
  END { for (name in ran) print name }
' "${dumps[@]}" | LC_ALL=C sort >daemon/idle-order.txt
echo "daemon/idle-order.txt: $(wc -l <daemon/idle-order.txt) functions"
