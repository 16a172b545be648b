#!/usr/bin/env bash
# The chroot sandbox runs a test program from a checkout wherever the checkout
# lives: under /tmp and /run, which the sandbox replaces by fresh folders, and
# on the overlaid root. Inside, the program finds its working folder and the
# source and build folders, sees nothing else of the real /tmp, and cannot
# write to the checkout.
# usage: chroot_sandbox_test.sh <chroot_sandbox.sh>
set -euo pipefail
sandbox=$1
status=0
for parent in /tmp /run /var/tmp; do
  checkout=$(mktemp -d "$parent/ovik-checkout.XXXXXX")
  neighbour=$(mktemp "$parent/ovik-neighbour.XXXXXX")
  mkdir -p "$checkout/src" "$checkout/build/tests"
  echo source >"$checkout/src/marker"
  cat >"$checkout/build/tests/probe.sh" <<'PROBE'
#!/bin/sh
# Runs inside: prints what it can see.
echo "cwd=$(pwd)"
echo "source=$(cat "$OVIK_SOURCE_DIR/marker" 2>/dev/null || echo missing)"
[ -e "$1" ] && echo "neighbour=visible" || echo "neighbour=hidden"
touch "$OVIK_BINARY_DIR/written" 2>/dev/null && echo "write=allowed" || echo "write=refused"
PROBE
  chmod 755 "$checkout/build/tests/probe.sh"
  seen=$(cd "$checkout/build" &&
    OVIK_SOURCE_DIR=$checkout/src OVIK_BINARY_DIR=$checkout/build \
      "$sandbox" "$checkout/build/tests/probe.sh" "$neighbour" 2>&1) || true
  expected=("cwd=$checkout/build" "source=source" "write=refused")
  # The overlaid root shows the machine's /var/tmp; /tmp and /run are fresh.
  [[ $parent == /var/tmp ]] || expected+=("neighbour=hidden")
  for line in "${expected[@]}"; do
    if ! grep -qxF -- "$line" <<<"$seen"; then
      echo "checkout under $parent: expected '$line' in:" >&2
      echo "$seen" >&2
      status=1
    fi
  done
  [[ ! -e "$checkout/build/written" ]] || { echo "checkout under $parent: the sandbox wrote to it" >&2; status=1; }
  rm -rf "$checkout" "$neighbour"
done
exit $status
