#!/usr/bin/env bash
# The build's identity (cmake/BuildIdentity.cmake) in a git history of its
# own: each commit gives another version, which dpkg orders after the one
# before it and after the bare version of a tree without history; the
# header is rewritten only when the identity changed; an identity given by
# hand is taken, and one that is no part of a Debian version refused.
#
# usage: build_identity_test.sh <source folder>
set -euo pipefail

script=$1/cmake/BuildIdentity.cmake
work=$(mktemp -d /tmp/ovik-identity.XXXXXX)
trap 'rm -rf "$work"' EXIT
header=$work/BuildIdentity.h

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Prints the identity of the tree (and the one given by hand, if any).
identity() {
  cmake -DSOURCE_DIR="$1" -DVERSION=10.15 -DOVERRIDE="${2:-}" -DOUTPUT="$header" -P "$script" >/dev/null 2>&1 ||
    return 1
  sed -n 's/^#define OVIK_BUILD_IDENTITY "\(.*\)"$/\1/p' "$header"
}

commit() {
  git -C "$work/tree" -c user.name=test -c user.email=test@ovik.example commit -q --allow-empty -m "$1"
}

mkdir "$work/tree"
bare=$(identity "$work/tree")
[[ $bare == 10.15 ]] || fail "a tree without history is $bare, not 10.15"

git -C "$work/tree" init -q
commit one
first=$(identity "$work/tree")
[[ $first =~ ^10\.15\+1\.g[0-9a-f]{8}$ ]] || fail "the first commit's identity is $first"
dpkg --compare-versions "$first" gt "$bare" || fail "$first does not order after $bare"

# The same commit again: the header is left as it is, so nothing recompiles.
touch -d '2001-01-01 00:00' "$header"
[[ $(identity "$work/tree") == "$first" ]] || fail "the same commit gave another identity"
[[ $(stat -c %Y "$header") == $(date -d '2001-01-01 00:00' +%s) ]] || fail "an unchanged identity rewrote the header"

# A branch merged back: each commit orders after those it holds.
previous=$first
git -C "$work/tree" checkout -q -b side
commit side
side=$(identity "$work/tree")
git -C "$work/tree" checkout -q -
commit two
git -C "$work/tree" -c user.name=test -c user.email=test@ovik.example merge -q --no-edit side
for name in side merged; do
  version=$([[ $name == side ]] && echo "$side" || identity "$work/tree")
  [[ $version != "$previous" ]] || fail "$name has the identity of the commit before it: $version"
  dpkg --compare-versions "$version" gt "$previous" || fail "$name ($version) does not order after $previous"
  previous=$version
done

[[ $(identity "$work/tree" 42.local) == 10.15+42.local ]] || fail "an identity given by hand was not taken"
if identity "$work/tree" 'a b;c' >/dev/null; then
  fail "an identity that is no Debian version part was taken"
fi
echo "build identity: $bare < $first < $side < $previous"
