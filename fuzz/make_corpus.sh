#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target from a small mkcatalog catalog and a few built trees.
# Usage: fuzz/make_corpus.sh BIN CORPUS
#   BIN     the folder of the built programs (build/fuzz/bin: mkcatalog and fuzz_seed_trees)
#   CORPUS  the folder to fill: one subfolder per target, named as the target
set -euo pipefail
bin=$(cd "$1" && pwd)
mkdir -p "$2"
corpus=$(cd "$2" && pwd)
scratch=$(mktemp -d /tmp/kfc.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

for target in fuzz_cbt_file fuzz_isam_database fuzz_codecs fuzz_config fuzz_command_file; do
  mkdir -p "$corpus/$target"
done

"$bin/mkcatalog" "$scratch/c" --files 40 --volumes 3 --deleted 20 >/dev/null
"$bin/fuzz_seed_trees" "$corpus/fuzz_cbt_file" >/dev/null

# A database pair: the data file's length as 4 bytes, little-endian, the data file, the index file.
pair() {
  local data=$1 index=$2 out=$3
  local n
  n=$(stat -c %s "$data")
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24 & 255)))" >"$out"
  cat "$data" "$index" >>"$out"
}
for db in "$scratch"/c/FILES/*.DB "$scratch"/c/CATALOG/*.DB; do
  name=$(basename "$db" .DB)
  cp "${db%.DB}.IDX" "$corpus/fuzz_cbt_file/$name.idx"
  pair "$db" "${db%.DB}.IDX" "$corpus/fuzz_isam_database/$name"
done

cp "$scratch/c/korvo.cfg" "$corpus/fuzz_config/korvo.cfg"
head -c 1452 "$scratch/c/korvo.cfg" >"$corpus/fuzz_config/part1"

cmd=$corpus/fuzz_command_file
printf 'DELETE TEXT\r\nSWAP GAMES WITH UTILS\r\n' >"$cmd/delete-swap"
printf 'REPLACE MUSIC WITH SOUND\nINSERT NEW BEFORE DOS\nMOVE COMMS BEFORE GAMES\n' >"$cmd/replace-insert-move"
printf 'delete games extra words here\n\nswap text with\nINSERT TOOLONGNAME BEFORE UTILS\n' >"$cmd/errors"

codecs=$corpus/fuzz_codecs
printf '\x05\x80\x03\x80\x80AB\x80\x7f' >"$codecs/zero-runs"
printf '\x80README.TXT' >"$codecs/name"
printf '\x10PROGRAM.ZIP  a description long enough to wrap over two lines of the list' >"$codecs/entry"
printf '\x0012345678' >"$codecs/serial"

# Inputs that once failed, kept in fuzz/findings as TARGET-WHAT (TARGET without "fuzz_"), seed their
# target again, so that every run replays them.
for finding in "$(dirname "$0")"/findings/*; do
  [ -f "$finding" ] || continue
  name=$(basename "$finding")
  target=fuzz_${name%%-*}
  if [ -d "$corpus/$target" ]; then
    cp "$finding" "$corpus/$target/finding-$name"
  fi
done

echo "seed corpus in $corpus"
