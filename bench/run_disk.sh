#!/bin/bash
# Real disk use of the record store against SQLite holding the same
# documents (disk_sqlite.py), for stores of users, of licenses and of both,
# built through the record store by bench_scale_store (no changes). Prints
# kilobytes used (du) and apparent, per store and per 1,000 records.
#
#   bench/run_disk.sh                  1,000, 2,300 and 10,000 records
#   bench/run_disk.sh 500 50000        the sizes given
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" bench
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOX_BENCH=ON -DKELVOX_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_scale_store >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvox_disk.XXXXXX")
trap 'rm -rf "$work"' EXIT
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 2300 10000)
echo "partitions: $(nproc) (the default: one per logical processor)"
printf '%-28s %12s %14s %12s %18s\n' store "kelvox KB" "apparent KB" "SQLite KB" "kelvox/SQLite"
for n in "${sizes[@]}"; do
    for kind in users licenses both; do
        u=0 l=0
        case $kind in users) u=$n ;; licenses) l=$n ;; both) u=$n l=$n ;; esac
        dir="$work/$kind-$n"
        "$build/bench/bench_scale_store" --dir "$dir" --users "$u" --licenses "$l" --changes 0 >/dev/null
        used=$(du -sk "$dir" | cut -f1)
        apparent=$(du -sk --apparent-size "$dir" | cut -f1)
        lite=$(python3 "$root/bench/disk_sqlite.py" "$work/$kind-$n.sqlite" "$u" "$l")
        awk -v s="$u users, $l licenses" -v k="$used" -v a="$apparent" -v q="$lite" \
            'BEGIN { printf "%-28s %12d %14d %12d %17.1fx\n", s, k, a, q, k / q }' 
        rm -rf "$dir" "$work/$kind-$n.sqlite"*
    done
done
