#!/usr/bin/env bash
# The catalog programs beside SQLite doing the same work on the same rows, in CPU seconds (user +
# system, medians of the rounds), taking turns within each round:
#   kor2pcb (the PCBoard list)          against  SELECT ... ORDER BY FILENAME of the files table
#   packorvo (all four databases)       against  VACUUM of the SQLite file that holds all four tables
#   korvocmd (remaps every files record) against UPDATE of a flag column on every files row
# The SQLite file is loaded once from the catalog by catalog_sqlite (one table per database, one
# SQLite index per named index). Each program and each statement runs on a fresh copy of its files.
# Peak memory (KB) of each program is printed with its figures.
#
# Usage: bench/peers.sh BUILD_DIR CATALOG_DIR [ROUNDS]
#   BUILD_DIR    holds bin/kor2pcb, bin/packorvo, bin/korvocmd and bin/catalog_sqlite
#   CATALOG_DIR  a catalog made by mkcatalog (korvo.cfg, FILES/, CATALOG/); it is copied, never changed
#   ROUNDS       default 3
# Needs the sqlite3 command and /usr/bin/time. Scratch files go under /tmp and are removed at the end.
set -euo pipefail

build=${1:?usage: peers.sh BUILD_DIR CATALOG_DIR [ROUNDS]}
sample=${2:?usage: peers.sh BUILD_DIR CATALOG_DIR [ROUNDS]}
rounds=${3:-3}
bin=$(cd "$build" && pwd)/bin
for program in kor2pcb packorvo korvocmd catalog_sqlite; do
    [[ -x $bin/$program ]] || { echo "peers.sh: $bin/$program is missing" >&2; exit 2; }
done
command -v sqlite3 >/dev/null || { echo "peers.sh: sqlite3 is missing" >&2; exit 2; }

scratch=$(mktemp -d /tmp/kvq.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cp -r "$sample" "$scratch/base"
(cd "$scratch/base" && "$bin/catalog_sqlite" "$scratch/base.sqlite" FILES/BBSFILES CATALOG/CATALOG \
    CATALOG/VOLUMES CATALOG/FILEIDX)
printf 'MOVE MUSIC BEFORE UTILS\nSWAP GAMES WITH COMMS\nDELETE HAMRADIO\n' >"$scratch/korvo.cmd"

# run NAME EXPECTED_EXIT DIRECTORY COMMAND...: runs the command in DIRECTORY and appends
# "user+system peak" to $scratch/NAME.
run() {
    local name=$1 expected=$2 directory=$3 status=0
    shift 3
    (cd "$directory" && /usr/bin/time -f '%U %S %M' -o "$scratch/time.txt" "$@" </dev/null >"$scratch/out.txt" \
        2>"$scratch/err.txt") || status=$?
    if ((status != expected)); then
        echo "peers.sh: $name ended with exit code $status; its last lines:" >&2
        tail -n 5 "$scratch/out.txt" "$scratch/err.txt" >&2
        exit 1
    fi
    tail -n 1 "$scratch/time.txt" | awk '{ printf "%.2f %d\n", $1 + $2, $3 }' >>"$scratch/$name"
}

fresh() { rm -rf "$scratch/work" "$scratch/work.sqlite"; cp -r "$scratch/base" "$scratch/work"; \
          cp "$scratch/base.sqlite" "$scratch/work.sqlite"; }

export_sql='SELECT FILENAME, FILEINFO, DESCRIPTION, UPLOADER FROM BBSFILES ORDER BY FILENAME;'
for ((round = 1; round <= rounds; round++)); do
    engine_first=$((round % 2))
    fresh
    if ((engine_first)); then run kor2pcb 0 "$scratch/work" "$bin/kor2pcb" files.lst; fi
    run export 0 "$scratch" sh -c "sqlite3 work.sqlite '$export_sql' >export.txt"
    if ((!engine_first)); then run kor2pcb 0 "$scratch/work" "$bin/kor2pcb" files.lst; fi
    cp "$scratch/korvo.cmd" "$scratch/work/korvo.cmd"
    # korvocmd ends a normal run with exit code 1.
    if ((engine_first)); then run korvocmd 1 "$scratch/work" "$bin/korvocmd"; fi
    run update 0 "$scratch" sqlite3 work.sqlite 'UPDATE BBSFILES SET FLAG = 1;'
    if ((!engine_first)); then run korvocmd 1 "$scratch/work" "$bin/korvocmd"; fi
    fresh
    if ((engine_first)); then run packorvo 0 "$scratch/work" "$bin/packorvo"; fi
    run vacuum 0 "$scratch" sqlite3 work.sqlite 'VACUUM;'
    if ((!engine_first)); then run packorvo 0 "$scratch/work" "$bin/packorvo"; fi
    echo "peers.sh: round $round of $rounds done" >&2
done

median() { sort -n "$scratch/$1" | awk '{ v[NR] = $1; m[NR] = $2 } END { i = int((NR + 1) / 2); print v[i], m[i] }'; }
printf '%-10s %9s %9s  %-8s %9s %7s\n' program seconds peak_KB peer seconds ratio
for pair in kor2pcb:export packorvo:vacuum korvocmd:update; do
    program=${pair%%:*} peer=${pair##*:}
    read -r mine peak < <(median "$program")
    read -r theirs _ < <(median "$peer")
    awk -v p="$program" -v m="$mine" -v k="$peak" -v q="$peer" -v t="$theirs" \
        'BEGIN { printf "%-10s %9.2f %9d  %-8s %9.2f %7.2f\n", p, m, k, q, t, (t > 0 ? m / t : 0) }'
done
