# Shared by the bench scripts that time velmic on one generated archive:
# source it after setting root, build, data and item ("kind:MB").
#
#   bench_build TARGET...   configures a release build in $build with the
#                           benchmarks and builds the targets
#   bench_archive           generates $data/KIND-MB.har once; sets $f
#   median                  the median of the numbers on standard input

bench_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMIC_BUILD_BENCH=ON -DVELMIC_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

bench_archive() {
  local kind="${item%%:*}" mb="${item##*:}"
  f="$data/$kind-$mb.har"
  mkdir -p "$data"
  [[ -s "$f" ]] || "$build/bench/bench_har_gen" "$kind" "$mb" "$f"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
