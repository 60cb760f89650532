#!/usr/bin/env bash
# Times tessaly-cli convert against qemu-img convert and cp on images it
# makes itself, and prints the medians as Markdown tables with the goals.
#
#   bench/bench.sh [-n RUNS] [-d DIR] [-o OUT] [--digests] [--checks] [--no-busy] [--clean]
#                  [--images]
#
#   -n RUNS    timed runs of each command per image (default 5)
#   -d DIR     where the images and outputs go (default build/bench); it needs
#              about 7 GiB free
#   -o OUT     where the commands write their outputs instead of DIR (a
#              folder with 1 GiB free): another disk, or a tmpfs such as
#              /dev/shm/bench, which has no disk's stalls but costs more
#              processor time a write (docs/benchmarks.md)
#   --digests  only the digests: sha256, md5, and both in one pass, on the
#              1 GiB monolithicSparse image
#   --checks   only hash, compare and salvage: tessaly-cli hash against
#              sha256sum of the raw file and against qemu-img convert then
#              sha256sum, tessaly-cli compare against qemu-img compare, and
#              convert --salvage of stream64 (a 64 MiB streamOptimized disk of
#              random data) cut at 90% against a clean conversion of it
#   --no-busy  leave out the runs with one core kept busy (stress-ng)
#   --clean    delete DIR at the end
#   --images   only make the images
#
# Needs bash, coreutils, GNU time (/usr/bin/time) and qemu-img (qemu-utils);
# stress-ng for the busy-core runs. TESSALY_CLI names the program to time
# (default build/bin/tessaly-cli).
#
# The images: 1 GiB of mixed data (one MiB random, one zero, one patterned,
# over and over) as monolithicSparse, streamOptimized, monolithicFlat (whose
# flat file has holes where the data is zero) and twoGbMaxExtentSparse; and
# sparse20g and sparse200g, monolithicSparse disks of 20 and 200 GiB, each
# holding 52 MiB of random data in 13 pieces. Each run starts with no output file and nothing dirty in the
# page cache (rm, then sync); the sources stay cached. The commands take
# turns, each round starting one further along, so that a change in the
# machine's load, or what the run before left behind, touches all of them
# alike.
set -euo pipefail

runs=5
dir=build/bench
out_dir=
digests_only=0
checks_only=0
busy=1
clean=0
images_only=0
while (($#)); do
  case $1 in
    -n) runs=$2; shift 2 ;;
    -d) dir=$2; shift 2 ;;
    -o) out_dir=$2; shift 2 ;;
    --digests) digests_only=1; shift ;;
    --checks) checks_only=1; shift ;;
    --no-busy) busy=0; shift ;;
    --clean) clean=1; shift ;;
    --images) images_only=1; shift ;;
    *) echo "usage: $0 [-n RUNS] [-d DIR] [-o OUT] [--digests] [--checks] [--no-busy] [--clean] [--images]" >&2; exit 2 ;;
  esac
done
cli=${TESSALY_CLI:-build/bin/tessaly-cli}
cli=$(realpath "$cli")
mkdir -p "$dir"
dir=$(realpath "$dir")
out_dir=${out_dir:-$dir}
mkdir -p "$out_dir"
out=$(realpath "$out_dir")/out.raw
for tool in qemu-img /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
[[ -x $cli ]] || { echo "no $cli: build first" >&2; exit 1; }
if ((busy)) && ! command -v stress-ng >/dev/null; then
  echo "stress-ng is missing: install it, or give --no-busy" >&2
  exit 1
fi

mib=1048576
formats=(monolithicSparse streamOptimized monolithicFlat twoGbMaxExtentSparse)

make_images() {
  cd "$dir"
  if [[ ! -f mixed.raw ]]; then
    echo "making mixed.raw (1 GiB)" >&2
    (yes 'Tessaly benchmark pattern 0123456789abcdefghijklmnopqrstuvwxyz' || true) |
      head -c $mib >pattern.bin
    for ((i = 0; i < 1024; i++)); do
      case $((i % 3)) in
        0) head -c $mib /dev/urandom ;;
        1) head -c $mib /dev/zero ;;
        2) cat pattern.bin ;;
      esac
    done >mixed.raw.part
    mv mixed.raw.part mixed.raw
  fi
  for format in "${formats[@]}"; do
    if [[ ! -f $format/disk.vmdk ]]; then
      echo "making $format" >&2
      rm -rf "$format" && mkdir "$format"
      qemu-img convert -q -f raw -O vmdk -o subformat="$format" mixed.raw "$format/disk.vmdk"
    fi
  done
  local gib
  for gib in 20 200; do
    if [[ ! -f sparse${gib}g/disk.vmdk ]]; then
      echo "making sparse${gib}g (${gib} GiB, 52 MiB of data)" >&2
      rm -rf "sparse${gib}g" && mkdir "sparse${gib}g"
      truncate -s "${gib}G" "sparse${gib}g.raw"
      for ((k = 0; k < 13; k++)); do
        dd if=/dev/urandom of="sparse${gib}g.raw" bs=$mib seek=$((k * 1531 * gib / 20 + k % 7)) \
          count=4 conv=notrunc status=none
      done
      qemu-img convert -q -f raw -O vmdk -o subformat=monolithicSparse "sparse${gib}g.raw" \
        "sparse${gib}g/disk.vmdk"
    fi
  done
  cd - >/dev/null
}

# time_one NAME COMMAND...: runs it once with no output file present; appends
# "seconds max-rss-KiB" to $dir/times/NAME.
time_one() {
  local name=$1
  shift
  rm -f "$out"
  sync
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$dir/rss" "$@" >/dev/null 2>"$dir/stderr" || {
    echo "failed: $*" >&2
    cat "$dir/stderr" >&2
    exit 1
  }
  end=$(date +%s%N)
  echo "$(((end - start) / 1000000)) $(tail -n 1 "$dir/rss")" >>"$dir/times/$name"
}

# median FILE COLUMN
median() {
  cut -d' ' -f"$2" "$1" | sort -n | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

declare -A medians  # "image variant" -> median milliseconds

label() {
  case $1 in
    convert) echo "tessaly-cli convert (sparse)" ;;
    full) echo "tessaly-cli convert --full" ;;
    hash) echo "tessaly-cli convert --hash sha256" ;;
    md5) echo "tessaly-cli convert --hash md5" ;;
    hash2) echo "tessaly-cli convert --hash sha256,md5" ;;
    chunk) echo "tessaly-cli convert --engine chunk (the window's loop)" ;;
    qemu-img) echo "qemu-img convert -O raw" ;;
    cp) echo "cp of the raw file" ;;
    cp-full) echo "cp --sparse=never of the raw file" ;;
    sha256sum) echo "sha256sum of the raw file" ;;
    hash-only) echo "tessaly-cli hash (sha256)" ;;
    qemu-sha256) echo "qemu-img convert -O raw, then sha256sum of it" ;;
    compare) echo "tessaly-cli compare with the raw file" ;;
    salvage-cut) echo "tessaly-cli convert --salvage of the image cut at 90%" ;;
    qemu-compare) echo "qemu-img compare with the raw file" ;;
  esac
}

# bench IMAGE RAW VARIANT...: one image, every variant in turn, $runs times;
# prints a table row per variant. With $tag set, the rows and medians are
# kept under "IMAGE$tag".
bench() {
  local image=$1 raw=$2
  shift 2
  local variants=("$@")
  rm -rf "$dir/times" && mkdir "$dir/times"
  cat "$dir/$image"/* >/dev/null  # the sources stay cached for every run
  local src=$dir/$image/disk.vmdk
  local n=${#variants[@]} r i v
  for ((r = 0; r < runs; r++)); do
    for ((i = 0; i < n; i++)); do
      v=${variants[(r + i) % n]}
      case $v in
        convert) time_one "$v" "$cli" convert "$src" -o "$out" ;;
        full) time_one "$v" "$cli" convert --full "$src" -o "$out" ;;
        hash) time_one "$v" "$cli" convert --hash sha256 "$src" -o "$out" ;;
        md5) time_one "$v" "$cli" convert --hash md5 "$src" -o "$out" ;;
        hash2) time_one "$v" "$cli" convert --hash sha256,md5 "$src" -o "$out" ;;
        chunk) time_one "$v" "$cli" convert --engine chunk "$src" -o "$out" ;;
        qemu-img) time_one "$v" qemu-img convert -f vmdk -O raw "$src" "$out" ;;
        cp) time_one "$v" cp "$dir/$raw" "$out" ;;
        cp-full) time_one "$v" cp --sparse=never "$dir/$raw" "$out" ;;
        sha256sum) time_one "$v" sha256sum "$dir/$raw" ;;
        hash-only) time_one "$v" "$cli" hash "$src" ;;
        qemu-sha256)
          time_one "$v" sh -c 'qemu-img convert -f vmdk -O raw "$1" "$2" && sha256sum "$2"' _ \
            "$src" "$out" ;;
        compare) time_one "$v" "$cli" compare "$src" "$dir/$raw" ;;
        salvage-cut)  # exit 3: salvaged, with regions that could not be read
          time_one "$v" sh -c '"$@" || [ $? -eq 3 ]' _ "$cli" convert --salvage \
            "$dir/$image/cut.vmdk" -o "$out" ;;
        qemu-compare) time_one "$v" qemu-img compare -f vmdk -F raw "$src" "$dir/$raw" ;;
      esac
    done
  done
  rm -f "$out"
  local ms rss range name=$image${tag:-}
  for v in "${variants[@]}"; do
    ms=$(median "$dir/times/$v" 1)
    rss=$(cut -d' ' -f2 "$dir/times/$v" | sort -n | tail -n 1)
    range=$(cut -d' ' -f1 "$dir/times/$v" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 }
      END { printf "%.2f-%.2f", lo / 1000, hi / 1000 }')
    medians["$name $v"]=$ms
    awk -v img="$name" -v v="$(label "$v")" -v ms="$ms" -v q="${medians["$name qemu-img"]:-0}" \
      -v rss="$rss" -v range="$range" 'BEGIN {
      printf "| %s | %s | %.2f | %s | %s | %.0f |\n", img, v, ms / 1000, range,
        (q > 0 ? sprintf("%.2f", ms / q) : "-"), rss / 1024 }'
  done
}

# goal TEXT IMAGE VARIANT BASE LIMIT: one line saying whether the ratio of the
# two medians is within LIMIT.
goal() {
  awk -v t="$1 on $2" -v a="${medians["$2 $3"]}" -v b="${medians["$2 $4"]}" -v l="$5" 'BEGIN {
    printf "- %s: %.2f (goal <= %.2f) %s\n", t, a / b, l, (a / b <= l ? "met" : "MISSED") }'
}

# digest_goal IMAGE: --hash sha256 against the larger of the plain convert
# and sha256sum of the same bytes.
digest_goal() {
  awk -v t="$1" -v h="${medians["$1 hash"]}" -v c="${medians["$1 convert"]}" \
    -v s="${medians["$1 sha256sum"]}" 'BEGIN {
    m = c > s ? c : s
    printf "- --hash sha256 / max(convert, sha256sum) on %s: %.2f (goal <= 1.10) %s\n", t, h / m,
      (h / m <= 1.10 ? "met" : "MISSED") }'
}

make_images
((images_only)) && exit 0
echo "| image | command | median s | range s | x qemu-img | peak RSS MiB |"
echo "|---|---|---|---|---|---|"
if ((digests_only)); then
  bench monolithicSparse mixed.raw qemu-img convert hash md5 hash2
  echo
  awk -v two="${medians["monolithicSparse hash2"]}" -v a="${medians["monolithicSparse hash"]}" \
    -v b="${medians["monolithicSparse md5"]}" 'BEGIN {
    slower = a > b ? a : b
    printf "- sha256,md5 in one pass / the slower alone: %.2f (goal <= 1.10) %s\n", two / slower,
      (two / slower <= 1.10 ? "met" : "MISSED") }'
  echo "$runs runs each, medians of wall time; $(nproc) CPUs: $(lscpu | sed -n 's/^Model name: *//p')"
  exit 0
fi
if ((checks_only)); then
  if [[ ! -f $dir/stream64/cut.vmdk ]]; then
    rm -rf "$dir/stream64" && mkdir "$dir/stream64"
    head -c $((64 * mib)) /dev/urandom >"$dir/stream64.raw"
    qemu-img convert -q -f raw -O vmdk -o subformat=streamOptimized "$dir/stream64.raw" \
      "$dir/stream64/disk.vmdk"
    head -c $(($(stat -c %s "$dir/stream64/disk.vmdk") * 9 / 10)) "$dir/stream64/disk.vmdk" \
      >"$dir/stream64/cut.vmdk"
  fi
  bench stream64 stream64.raw convert salvage-cut
  for format in monolithicSparse streamOptimized; do
    bench "$format" mixed.raw hash-only sha256sum compare qemu-compare
  done
  bench sparse20g sparse20g.raw hash-only qemu-sha256 compare qemu-compare
  echo
  goal "hash / sha256sum of the raw file" monolithicSparse hash-only sha256sum 1.1
  goal "hash / sha256sum of the raw file" streamOptimized hash-only sha256sum 1.1
  goal "hash / (qemu-img convert, then sha256sum)" sparse20g hash-only qemu-sha256 0.2
  goal "salvage of the cut image / clean conversion" stream64 salvage-cut convert 3
  for image in monolithicSparse streamOptimized sparse20g; do
    goal "compare / qemu-img compare" "$image" compare qemu-compare 0.5
  done
  echo "$runs runs each, medians of wall time; $(nproc) CPUs: $(lscpu | sed -n 's/^Model name: *//p')"
  exit 0
fi
for format in "${formats[@]}"; do
  bench "$format" mixed.raw qemu-img convert full hash chunk cp cp-full sha256sum
done
bench sparse20g sparse20g.raw qemu-img convert hash cp
bench sparse200g sparse200g.raw qemu-img convert cp
if ((busy)); then
  # One core kept busy by another process for the whole of these runs.
  stress-ng --cpu 1 --quiet &
  stress=$!
  trap 'kill -INT $stress 2>/dev/null || true' EXIT
  tag=" (one core busy)"
  for format in "${formats[@]}"; do
    bench "$format" mixed.raw qemu-img convert
  done
  kill -INT "$stress"  # SIGINT: stress-ng stops its workers too
  wait "$stress" 2>/dev/null || true
  trap - EXIT
  tag=
fi
echo
for format in monolithicSparse streamOptimized twoGbMaxExtentSparse; do
  goal "convert / qemu-img" "$format" convert qemu-img 0.5
done
goal "convert / qemu-img" monolithicFlat convert qemu-img 0.8
goal "convert / qemu-img" sparse20g convert qemu-img 0.5
goal "convert / qemu-img" sparse200g convert qemu-img 0.5
for format in "${formats[@]}"; do goal "--full / cp --sparse=never" "$format" full cp-full 1.05; done
for format in "${formats[@]}"; do digest_goal "$format"; done
if ((busy)); then
  for format in "${formats[@]}"; do
    goal "convert / qemu-img" "$format (one core busy)" convert qemu-img 0.8
  done
fi
echo
echo "$runs runs each, medians of wall time; $(nproc) CPUs: $(lscpu | sed -n 's/^Model name: *//p')"
if ((clean)); then rm -rf "$dir"; fi
