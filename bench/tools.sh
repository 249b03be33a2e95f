#!/usr/bin/env bash
# Measures the catalog programs on two sample catalogs, each program run once under /usr/bin/time -v
# (elapsed wall time and maximum resident set size).
#
# Usage: bench/tools.sh [BUILD_DIR]
#   BUILD_DIR  a build folder holding bin/mkcatalog, bin/kor2pcb, bin/kor2cbl, bin/korvocmd,
#              bin/packorvo, bin/korvodump and bin/kor2html (default build/perf under the repository's top); the
#              script builds nothing.
#              Build it first, as a Release build, for example:
#                cmake -S . -B build/perf -DCMAKE_BUILD_TYPE=Release
#                cmake --build build/perf --target mkcatalog kor2pcb kor2cbl korvocmd packorvo korvodump kor2html -j2
#
# In a scratch folder under /tmp (removed at the end) it makes a catalog of 100,000 files (500 volumes,
# 10% of the added records deleted again) and one of 1,000,000 files (2,000 volumes, 20% deleted), then
# measures, one program at a time:
#   kor2pcb and kor2cbl on both catalogs (files and catalog records listed per second);
#   korvodump on the 1,000,000-file catalog: the default JSON Lines dump and the CSV dump of the files
#     database, each with the volumes of every file (files dumped per second);
#   kor2html on the 1,000,000-file catalog: a new site, then the same site again, where nothing changes
#     (files listed per second; the size reported is that of the index page);
#   korvocmd on the 100,000-file catalog with a korvo.cmd of a MOVE, a SWAP and a DELETE (files records
#     remapped per second; the DELETE leaves some files without a category, which are deleted or kept
#     with the exempt flag);
#   packorvo on the 1,000,000-file catalog (live records of the four databases copied per second).
# Output: one line per measurement (program, catalog, records, seconds, records per second, peak memory
# in KB, and the size of what it wrote), and one line per catalog with the sizes of its files.
# A missing program or /usr/bin/time stops the script before anything is made (exit 2); a program that
# ends with an unexpected exit code stops it with that program's last output lines (exit 1).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/perf}
bin=$build/bin

missing=0
for program in mkcatalog kor2pcb kor2cbl korvocmd packorvo korvodump kor2html; do
    if [[ ! -x $bin/$program ]]; then
        echo "tools.sh: $bin/$program is missing; build it first" >&2
        missing=1
    fi
done
if [[ ! -x /usr/bin/time ]]; then
    echo "tools.sh: /usr/bin/time is missing" >&2
    missing=1
fi
if ((missing)); then
    exit 2
fi

scratch=$(mktemp -d /tmp/kvt.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# measure LABEL RECORDS EXPECTED_EXIT DIRECTORY OUTPUT_FILE PROGRAM [ARGUMENTS...]
# Runs the program in DIRECTORY with standard input from /dev/null and prints one line; OUTPUT_FILE
# (relative to DIRECTORY, "-" for none) is the file whose size the line reports.
measure() {
    local label=$1 records=$2 expected=$3 directory=$4 output=$5
    shift 5
    local status=0
    (cd "$directory" && /usr/bin/time -v -o "$scratch/time.txt" "$@" </dev/null >"$scratch/out.txt" 2>&1) ||
        status=$?
    if ((status != expected)); then
        echo "tools.sh: $label ended with exit code $status (expected $expected); its last lines:" >&2
        tail -n 5 "$scratch/out.txt" >&2
        exit 1
    fi
    local seconds peak written=""
    seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {
        n = split($2, part, ":"); s = 0
        for (i = 1; i <= n; i++) s = s * 60 + part[i]
        print s }' "$scratch/time.txt")
    peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/time.txt")
    if [[ $output != - ]]; then
        written=$(stat -c %s "$directory/$output")
        written=" wrote $written bytes"
    fi
    awk -v label="$label" -v records="$records" -v seconds="$seconds" -v peak="$peak" -v written="$written" \
        'BEGIN { rate = seconds > 0 ? records / seconds : 0
                 printf "%-24s %8d records %7.2f s %9.0f records/s %7d KB peak%s\n",
                        label, records, seconds, rate, peak, written }'
}

# catalog DIRECTORY FILES VOLUMES DELETED: makes a sample catalog (measured) and sets the record counts
# filesRecords, catalogRecords, volumeRecords and fileIndexRecords from mkcatalog's summary line.
catalog() {
    local directory=$1 files=$2 volumes=$3 deleted=$4
    measure "mkcatalog $(basename "$directory")" "$files" 0 "$scratch" - \
        "$bin/mkcatalog" "$directory" --files "$files" --volumes "$volumes" --deleted "$deleted"
    local summary
    summary=$(cat "$scratch/out.txt")
    read -r filesRecords catalogRecords volumeRecords fileIndexRecords < <(echo "$summary" |
        sed -E 's/.*: ([0-9]+) files, ([0-9]+) catalog records, ([0-9]+) volumes, ([0-9]+) file-index.*/\1 \2 \3 \4/')
}

# sizes LABEL DIRECTORY: one line with the size of a catalog (korvo.cfg and the eight database files)
# and the sizes of the data and index file of each database.
sizes() {
    local label=$1 directory=$2 file data index total line=""
    total=$(stat -c %s "$directory/korvo.cfg")
    for file in FILES/BBSFILES CATALOG/CATALOG CATALOG/VOLUMES CATALOG/FILEIDX; do
        data=$(stat -c %s "$directory/$file.DB")
        index=$(stat -c %s "$directory/$file.IDX")
        total=$((total + data + index))
        line+=" ${file#*/} $data+$index"
    done
    echo "size $label: $total bytes;$line (.DB+.IDX bytes)"
}

small=$scratch/c100k
large=$scratch/c1m

catalog "$small" 100000 500 10
small_files=$filesRecords small_catalog=$catalogRecords
sizes "100k catalog" "$small"
catalog "$large" 1000000 2000 20
large_files=$filesRecords large_catalog=$catalogRecords
large_live=$((filesRecords + catalogRecords + volumeRecords + fileIndexRecords))
sizes "1M catalog" "$large"

measure "kor2pcb 100k" "$small_files" 0 "$small" files.lst "$bin/kor2pcb" files.lst
measure "kor2pcb 1M" "$large_files" 0 "$large" files.lst "$bin/kor2pcb" files.lst
measure "kor2cbl 100k" "$small_catalog" 0 "$small" catalog.cbl "$bin/kor2cbl" catalog.cbl
measure "kor2cbl 1M" "$large_catalog" 0 "$large" catalog.cbl "$bin/kor2cbl" catalog.cbl
measure "korvodump 1M" "$large_files" 0 "$large" files.jsonl "$bin/korvodump" -o files.jsonl
measure "korvodump csv 1M" "$large_files" 0 "$large" files.csv "$bin/korvodump" --format csv -o files.csv
measure "kor2html 1M" "$large_files" 0 "$large" site/index.html "$bin/kor2html" -q site
measure "kor2html again 1M" "$large_files" 0 "$large" site/index.html "$bin/kor2html" -q site

printf 'MOVE MUSIC BEFORE UTILS\nSWAP GAMES WITH COMMS\nDELETE HAMRADIO\n' >"$small/korvo.cmd"
# korvocmd ends a normal run with exit code 1.
measure "korvocmd 100k" "$small_files" 1 "$small" - "$bin/korvocmd"
sizes "100k catalog after korvocmd" "$small"

measure "packorvo 1M" "$large_live" 0 "$large" - "$bin/packorvo"
sizes "1M catalog after packorvo" "$large"
