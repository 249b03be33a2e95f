#!/usr/bin/env bash
# Makes a sample catalog with mkcatalog, writes its site with kor2html and runs the browser test on
# it (site_test.cjs). Exit code 77 when the browser or the modules are missing: the test is skipped.
# Usage: run.sh MKCATALOG KOR2HTML WORK_DIRECTORY
set -euo pipefail
mkcatalog=$1
kor2html=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
command -v node >/dev/null || { echo "skipped: no node (Debian: apt-get install nodejs)"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
"$mkcatalog" "$work/catalog" --files 2000 --volumes 20 >/dev/null
(cd "$work/catalog" && "$kor2html" -q --title "Korvo test board" --page-size 100 ../site)
exec node "$here/site_test.cjs" "$work/site" "$work"
