#!/usr/bin/env bash
# The build's identity (cmake/BuildIdentity.cmake) from each kind of tree a
# build is made in: every row is ordered by dpkg against the full clone's
# identity of the same commit, and the README's install command (apt install
# ./ovik_<identity>_amd64.deb, simulated over a scratch status where the full
# clone's package is installed) does what that order promises: the same build
# is already the newest, a dirty rebuild is installed over it. Then the order
# over a history, the header left alone when nothing changed, and an identity
# given by hand.
#
# usage: build_identity_test.sh <source folder>
set -euo pipefail

source=$1
script=$source/cmake/BuildIdentity.cmake
work=$(mktemp -d /tmp/ovik-identity.XXXXXX)
trap 'rm -rf "$work"' EXIT
header=$work/BuildIdentity.h
said=$work/said

fail() {
  echo "FAIL: $*" >&2
  [[ -s $said ]] && sed 's/^/  configure said: /' "$said" >&2
  exit 1
}

# Prints the identity of the tree (and of the one given by hand, if any);
# what the configure would say goes to $said.
identity() {
  cmake -DSOURCE_DIR="$1" -DVERSION=10.15 -DOVERRIDE="${2:-}" -DOUTPUT="$header" -DREPORT=ON -P "$script" \
    >"$said" 2>&1 || return 1
  sed -n 's/^#define OVIK_BUILD_IDENTITY "\(.*\)"$/\1/p' "$header"
}

git_in() {
  local tree=$1
  shift
  git -C "$tree" -c user.name=test -c user.email=test@ovik.example "$@"
}

# A commit at a given time (committer and author), so that the rows' order
# does not rest on commits made in different seconds.
commit_at() {
  GIT_COMMITTER_DATE="$2 +0000" GIT_AUTHOR_DATE="$2 +0000" git_in "$1" commit -q --allow-empty -m "$3"
}

# The source tree's own files that make the identity, in a history of their own.
origin=$work/origin
mkdir -p "$origin/cmake"
cp "$script" "$origin/cmake/"
for file in cmake/ArchiveCommit.txt .gitattributes; do
  [[ -e $source/$file ]] && cp "$source/$file" "$origin/$file"
done
echo 'int main() { return 0; }' >"$origin/main.cpp"
git -C "$origin" init -q
git_in "$origin" add -A
commit_at "$origin" '2026-12-24 09:00:00' one
commit_at "$origin" '2026-12-25 14:51:00' two

git clone -q "file://$origin" "$work/full"
full=$(identity "$work/full")
[[ $full =~ ^10\.15\+git20261225\.145100\.[0-9a-f]{8}$ ]] || fail "the full clone's identity is $full"

# A repository around the trees that are no repository of their own: its
# commit must not name their builds.
outer=$work/outer
mkdir "$outer"
git -C "$outer" init -q
commit_at "$outer" '2027-01-01 00:00:00' outer
outer_hash=$(git -C "$outer" rev-parse --short=8 HEAD)

git clone -q --depth 1 "file://$origin" "$work/shallow"

mkdir -p "$outer/tarball"
git -C "$origin" archive HEAD | tar -x -C "$outer/tarball"

mkdir -p "$outer/copy" "$work/copy"
cp -r "$origin/." "$outer/copy/"
rm -rf "$outer/copy/.git"
cp -r "$outer/copy/." "$work/copy/"

git clone -q "file://$origin" "$work/foreign"
chown -R nobody: "$work/foreign" 2>/dev/null || true

git clone -q "file://$origin" "$work/dirty"
echo '// a local fix' >>"$work/dirty/main.cpp"
touch -d '2026-12-25 16:00:00 UTC' "$work/dirty/main.cpp"

git clone -q "file://$origin" "$work/removed"
rm "$work/removed/main.cpp"
touch -d '2026-12-25 16:30:00 UTC' "$work/removed"

mkdir "$work/empty"
git -C "$work/empty" init -q

# The README's install command, simulated over a scratch status in which the
# full clone's package is installed: apt's verdict on the package of the
# identity ("newest", "upgrade" or "downgrade").
apt_root=$work/apt
mkdir -p "$apt_root"/{lists/partial,cache/archives/partial,sources.d,preferences.d} "$apt_root/pkg/DEBIAN"
cat >"$apt_root/status" <<EOF
Package: ovik
Status: install ok installed
Architecture: amd64
Version: $full
Maintainer: test <test@ovik.example>
Description: the full clone's build
EOF
apt_verdict() {
  local deb=$apt_root/ovik_$1_amd64.deb
  printf 'Package: ovik\nVersion: %s\nArchitecture: amd64\nMaintainer: test <test@ovik.example>\nDescription: a build\n' \
    "$1" >"$apt_root/pkg/DEBIAN/control"
  dpkg-deb -Zgzip --build "$apt_root/pkg" "$deb" >/dev/null
  local out
  out=$(apt install -s -o Debug::NoLocking=1 -o APT::Architecture=amd64 \
    -o Dir::State::status="$apt_root/status" -o Dir::State::Lists="$apt_root/lists" \
    -o Dir::Cache="$apt_root/cache" -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$apt_root/sources.d" -o Dir::Etc::PreferencesParts="$apt_root/preferences.d" \
    -o Dir::Etc::Preferences="$apt_root/preferences" "$deb" 2>/dev/null)
  if grep -q '^ovik is already the newest version' <<<"$out"; then
    echo newest
  elif grep -q 'will be DOWNGRADED' <<<"$out"; then
    echo downgrade
  elif grep -qF "Inst ovik [$full] ($1 " <<<"$out"; then
    echo upgrade
  else
    echo "unknown: $out"
  fi
}

# tree | relation to the full clone's identity (dpkg) | what the configure says
# about the tree (a pattern, or nothing)
rows=(
  "shallow|eq|"
  "outer/tarball|eq|inside the git work tree"
  "outer/copy|lt|inside the git work tree"
  "copy|lt|"
  "foreign|eq|"
  "dirty|gt|"
  "removed|gt|"
  "empty|lt|HEAD"
)
declare -A got
for row in "${rows[@]}"; do
  IFS='|' read -r tree relation says <<<"$row"
  if [[ $tree == foreign && $EUID -ne 0 ]]; then
    echo "build identity: the foreign owner's row needs root; left out"
    continue
  fi
  version=$(identity "$work/$tree") || fail "$tree: the identity could not be made"
  got[$tree]=$version
  dpkg --compare-versions "$version" "$relation" "$full" || fail "$tree: $version is not $relation $full"
  [[ $version != *"$outer_hash"* ]] || fail "$tree: $version names the surrounding repository's commit"
  if [[ -n $says ]]; then
    grep -q -- "$says" "$said" || fail "$tree: the configure does not say why ($says)"
  fi
  [[ -n ${OVIK_IDENTITY_TEST_VERBOSE:-} ]] && sed "s|^|$tree: |" "$said"
  case $relation in
    eq) expected=newest ;;
    gt) expected=upgrade ;;
    lt) expected=downgrade ;;
  esac
  verdict=$(apt_verdict "$version")
  [[ $verdict == "$expected" ]] || fail "$tree: apt's verdict on $version over $full is $verdict, not $expected"
done

# The plain copies hold nothing of a commit: the bare version.
[[ ${got[copy]} == 10.15 && ${got[outer/copy]} == 10.15 ]] || fail "a copy without history is ${got[copy]}"
# The same commit is one build wherever it was built.
for tree in shallow outer/tarball foreign; do
  [[ -z ${got[$tree]:-} || ${got[$tree]} == "$full" ]] || fail "$tree is ${got[$tree]}, not $full"
done
# A dirty tree says so, with the time of its newest change.
[[ ${got[dirty]} == "$full+dirty20261225.160000" ]] || fail "the dirty tree is ${got[dirty]}"
[[ ${got[removed]} == "$full+dirty20261225.163000" ]] || fail "the tree with a removed file is ${got[removed]}"
# Each further edit orders after the dirty build before it, and the next
# commit after every dirty build of the one before.
touch -d '2026-12-25 17:00:00 UTC' "$work/dirty/main.cpp"
again=$(identity "$work/dirty")
dpkg --compare-versions "$again" gt "${got[dirty]}" || fail "a later edit ($again) does not order after ${got[dirty]}"
# (committed before the edit's time: the commit's time comes first)
GIT_COMMITTER_DATE='2026-12-25 14:52:00 +0000' git_in "$work/dirty" commit -q -a -m fix
next=$(identity "$work/dirty")
[[ $next != *dirty* ]] || fail "the committed fix is still dirty: $next"
dpkg --compare-versions "$next" gt "$again" || fail "the next commit ($next) does not order after $again"
# A git that points elsewhere (a build run from another repository's hook)
# does not name this tree's build.
[[ $(GIT_DIR=$outer/.git identity "$work/full") == "$full" ]] || fail "GIT_DIR named the build"

# The same commit again: the header is left as it is, so nothing recompiles.
touch -d '2001-01-01 00:00' "$header"
[[ $(identity "$work/full") == "$full" ]] || fail "the same commit gave another identity"
[[ $(stat -c %Y "$header") == $(date -d '2001-01-01 00:00' +%s) ]] || fail "an unchanged identity rewrote the header"

# A history with a branch merged back: each commit orders after those it holds.
tree=$work/history
git clone -q "file://$origin" "$tree"
previous=$full
git_in "$tree" checkout -q -b side
commit_at "$tree" '2026-12-25 15:00:00' side
side=$(identity "$tree")
git_in "$tree" checkout -q -
commit_at "$tree" '2026-12-25 15:00:01' three
GIT_COMMITTER_DATE='2026-12-25 15:00:02 +0000' git_in "$tree" merge -q --no-edit side
for name in side merged; do
  version=$([[ $name == side ]] && echo "$side" || identity "$tree")
  [[ $version != "$previous" ]] || fail "$name has the identity of the commit before it: $version"
  dpkg --compare-versions "$version" gt "$previous" || fail "$name ($version) does not order after $previous"
  previous=$version
done

[[ $(identity "$work/full" 42.local) == 10.15+42.local ]] || fail "an identity given by hand was not taken"
if identity "$work/full" 'a b;c' >/dev/null; then
  fail "an identity that is no Debian version part was taken"
fi
echo "build identity: full clone $full; ${got[dirty]} < $again < $next; merged $previous"
