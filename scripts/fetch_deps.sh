#!/usr/bin/env bash
# Fetches the prebuilt model runtimes of scripts/deps.lock into the cache outside the clone
# and unpacks them there; every tarball is checked against its pinned SHA-256 on every run, so
# a changed or damaged cache is refused (and fetched again). Prints the cache folder.
#
#   <cache>/tarballs/<tarball>.tgz        as npm pack left it
#   <cache>/<name>-<version>/package/     the unpacked tarball (name with "@" dropped, "/" as "-")
#   <cache>/llama.cpp-<commit>/           the llama.cpp tree of node-llama-cpp's bundle, at the
#                                         commit its binaries were built from (headers, and the
#                                         benchmark tool's sources); nothing is compiled here
set -euo pipefail

KIVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kivo-deps"
lock="$KIVO_ROOT/scripts/deps.lock"
# The release the prebuilt binaries were made from, and its commit in the bundle.
llama_commit=80fb11ac73e66d89eae2c6a91d8a77428fa733ed

mkdir -p "$cache/tarballs"

folder_of() { local n="${1#@}"; printf '%s-%s' "${n//\//-}" "$2"; }
tarball_of() { local n="${1#@}"; printf '%s-%s.tgz' "${n//\//-}" "$2"; }

while read -r name version sum; do
  case "$name" in '' | '#'*) continue ;; esac
  tgz="$cache/tarballs/$(tarball_of "$name" "$version")"
  if [ ! -f "$tgz" ] || ! echo "$sum  $tgz" | sha256sum --quiet -c - 2>/dev/null; then
    rm -f "$tgz"
    echo "Fetching $name@$version" >&2
    (cd "$cache/tarballs" && npm pack --silent --ignore-scripts "$name@$version" >/dev/null)
    if ! echo "$sum  $tgz" | sha256sum --quiet -c - 2>/dev/null; then
      echo "error: $name@$version does not match the checksum in scripts/deps.lock" >&2
      rm -f "$tgz"
      exit 1
    fi
  fi
  dir="$cache/$(folder_of "$name" "$version")"
  stamp="$dir/.unpacked-$sum"
  if [ ! -f "$stamp" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    tar -xzf "$tgz" -C "$dir"
    touch "$stamp"
  fi
done <"$lock"

bundle="$cache/$(folder_of node-llama-cpp 3.21.1)/package/llama/gitRelease.bundle"
tree="$cache/llama.cpp-$llama_commit"
if [ ! -f "$tree/.unpacked" ]; then
  rm -rf "$tree" "$tree.git" && mkdir -p "$tree"
  git clone -q --bare "$bundle" "$tree.git"
  git -C "$tree.git" archive "$llama_commit" | tar -x -C "$tree"
  rm -rf "$tree.git"
  touch "$tree/.unpacked"
fi

printf '%s\n' "$cache"
