#!/usr/bin/env bash
# Windows file names as Windows users write them, run under Wine as Western
# (ANSI code page 1252) and Russian (1251) Windows: an image, its folder, its
# extent, the target and the current folder named in accented Latin,
# Cyrillic, Japanese and an emoji; each conversion gives the disk's bytes
# and never touches a look-alike ("Bebe.vmdk" beside "Bébé.vmdk"). Then a
# snapshot chain, extent names in five encodings, device names as outputs, a
# path of more than 300 characters, and the temporary folder empty after
# every run.
#   windows_names_test.sh WINE TESSALY_CLI_EXE SCRATCH_DIR PREFIX_DIR
# The Wine prefix is the test's own (made once, kept between runs): its
# serial and parallel ports lead to scratch files, so that a device name
# that got through could write nowhere else.
set -uo pipefail
wine=$1
exe=$(realpath "$2")
dir=$3
export WINEPREFIX=$4
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$dir"
mkdir -p "$dir"
# What no check looks at goes here, never to a device node.
discard=$dir/discard
failures=0
checks=0

# check WHAT COMMAND...: counts a failure, with WHAT, unless COMMAND holds.
check() {
  local what=$1
  shift
  checks=$((checks + 1))
  if ! "$@"; then
    echo "FAIL: $what"
    [ -s "$dir/err" ] && sed 's/^/  stderr: /' "$dir/err"
    failures=$((failures + 1))
  fi
}
same() { cmp -s "$1" "$2"; }
# windows PATH: the Unix path as Wine's Z: drive names it.
windows() { printf 'Z:%s' "${1//\//\\}"; }
# run LANG ARGS...: the program under Wine with the code page of LANG, its
# stderr in $dir/err, bounded in time; returns its exit status.
# The program never ends in failure without a word; where Wine did (once,
# in 117 runs of a busy check), the run is made again, and said.
run() {
  local lang=$1
  shift
  LOCPATH=$dir/locales LANG=$lang LC_ALL=$lang timeout -k 5 60 "$wine" "$exe" "$@" 2> "$dir/err"
  local status=$?
  if [[ "$status" -ne 0 && ! -s "$dir/err" ]]; then
    echo "note: Wine ended the program with $status and no word; running it again" >&2
    LOCPATH=$dir/locales LANG=$lang LC_ALL=$lang timeout -k 5 60 "$wine" "$exe" "$@" 2> "$dir/err"
    status=$?
  fi
  return "$status"
}

# Wine takes the ANSI code page from the locale: make the two locales here,
# without touching the system's.
mkdir -p "$dir/locales"
for locale in en_US ru_RU; do
  if ! localedef -i "$locale" -f UTF-8 "$dir/locales/$locale.UTF-8" 2>> "$discard"; then
    echo "FAIL: the locale $locale.UTF-8 could not be made (Debian's locales package has its sources)"
    exit 1
  fi
done

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  timeout 300 "$wine" wineboot --init > "$discard" 2>&1
fi
# The ports lead to scratch files, through Wine's own setting for them.
for port in COM1 COM2 COM9 LPT1 LPT2; do
  : > "$dir/$port.out"
  timeout 60 "$wine" reg add 'HKLM\Software\Wine\Ports' /v "$port" /d "$dir/$port.out" /f > "$discard" 2>&1
done
wineserver=$(dirname "$wine")/wineserver
"$wineserver" -w
# One server for every run of the test, so that no run starts while the
# last one's server is going away; ended with the test.
"$wineserver" -p
stop_server() { "$wineserver" -k 2>> "$discard"; }
trap 'if [ -d "$dir" ]; then stop_server; fi' EXIT
timeout 60 "$wine" cmd /c exit > "$discard" 2>&1  # mountmgr makes the port links anew
for port in com1 com2 com9 lpt1 lpt2; do
  link=$(readlink "$WINEPREFIX/dosdevices/$port" 2>> "$discard")
  if [[ -n "$link" && "$link" != "$dir/"* ]]; then
    echo "FAIL: $port of the test's Wine prefix leads to $link, not to a scratch file"
    exit 1
  fi
done
temp=$(ls -d "$WINEPREFIX"/drive_c/users/*/Temp 2>> "$discard" | grep -v /Public/ | head -n 1)

expected_sparse() { qemu-img convert -f vmdk -O raw "$1" "$2"; }

names=("Bébé" "Кот" "猫の箱" "😀")
for lang in en_US.UTF-8 ru_RU.UTF-8; do
  for name in "${names[@]}"; do
    case=$dir/$lang/$name-папка
    mkdir -p "$case"
    # A flat disk whose descriptor names its extent in UTF-8.
    head -c 1048576 /dev/urandom > "$case/$name-flat.vmdk"
    printf '# Disk DescriptorFile\nversion=1\nencoding="UTF-8"\nCID=fffffffe\nparentCID=ffffffff\ncreateType="monolithicFlat"\n\nRW 2048 FLAT "%s-flat.vmdk" 0\n\nddb.adapterType = "lsilogic"\n' \
      "$name" > "$case/$name.vmdk"
    # A sparse disk that holds its own descriptor, which names the file.
    qemu-img create -q -f vmdk "$case/$name-s.vmdk" 2M
    qemu-io -c 'write -P 0x5a 65536 65536' "$case/$name-s.vmdk" > "$discard"
    expected_sparse "$case/$name-s.vmdk" "$dir/expected.raw"
    # Look-alikes the best-fit code page would turn the names into.
    head -c 1048576 /dev/urandom > "$case/Bebe-flat.vmdk"
    sed 's/"[^"]*-flat.vmdk"/"Bebe-flat.vmdk"/' "$case/$name.vmdk" > "$case/Bebe.vmdk"
    echo "an older conversion" > "$case/Bebe.dd"
    cp "$case/Bebe.dd" "$dir/lookalike.before"

    # Relative names, from a current folder named so too.
    (cd "$case" && run "$lang" convert "$name.vmdk" -o "$name.dd")
    status=$?
    check "$lang $name: convert by relative names exits 0 (got $status)" test "$status" -eq 0
    check "$lang $name: the flat disk's bytes" same "$case/$name-flat.vmdk" "$case/$name.dd"
    # By absolute name, the target in the image's folder by default.
    run "$lang" convert "$(windows "$case/$name-s.vmdk")" > "$discard"
    status=$?
    check "$lang $name: convert of the sparse disk exits 0 (got $status)" test "$status" -eq 0
    check "$lang $name: the sparse disk's bytes" same "$dir/expected.raw" "$case/$name-s.dd"
    check "$lang $name: the look-alike's target is untouched" same "$dir/lookalike.before" "$case/Bebe.dd"
    # The record carries the name as it is, in UTF-8.
    (cd "$case" && run "$lang" info "$name.vmdk" --json > "$dir/info.json")
    check "$lang $name: info --json names the extent exactly" grep -qF "\"$name-flat.vmdk\"" "$dir/info.json"
    check "$lang $name: no staging folder left in %TEMP%" test -z "$(ls -A "$temp" 2>> "$discard" | grep '^tessaly-')"
  done
done

# A snapshot and its parent, both named in Cyrillic: the parent is found by
# the snapshot's hint.
chain=$dir/chain
mkdir -p "$chain"
qemu-img create -q -f vmdk "$chain/Родитель.vmdk" 4M
qemu-io -c 'write -P 0x11 0 1M' "$chain/Родитель.vmdk" > "$discard"
qemu-img create -q -f vmdk -F vmdk -b Родитель.vmdk "$chain/Снимок.vmdk" 4M
qemu-io -c 'write -P 0x22 512k 64k' "$chain/Снимок.vmdk" > "$discard"
expected_sparse "$chain/Снимок.vmdk" "$dir/expected.raw"
for lang in en_US.UTF-8 ru_RU.UTF-8; do
  rm -f "$chain/Снимок.dd"
  run "$lang" convert "$(windows "$chain/Снимок.vmdk")" > "$discard"
  status=$?
  check "$lang: a Cyrillic snapshot of a Cyrillic parent exits 0 (got $status)" test "$status" -eq 0
  check "$lang: the snapshot's bytes" same "$dir/expected.raw" "$chain/Снимок.dd"
done

# Extent names in the descriptor's own encoding, whatever the code page.
encodings=("UTF-8|B\xc3\xa9b\xc3\xa9|Bébé" "windows-1252|B\xe9b\xe9|Bébé" "Shift_JIS|\x94\x4c|猫"
  "GBK|\xc3\xa8|猫" "windows-1251|\xca\xee\xf2|Кот")
for lang in en_US.UTF-8 ru_RU.UTF-8; do
  for row in "${encodings[@]}"; do
    IFS='|' read -r encoding bytes file <<< "$row"
    case=$dir/$lang/encoding-$encoding
    mkdir -p "$case"
    head -c 1048576 /dev/urandom > "$case/$file-flat.vmdk"
    printf '# Disk DescriptorFile\nversion=1\nencoding="%s"\nCID=fffffffe\nparentCID=ffffffff\ncreateType="monolithicFlat"\n\nRW 2048 FLAT "%b-flat.vmdk" 0\n' \
      "$encoding" "$bytes" > "$case/disk.vmdk"
    run "$lang" convert "$(windows "$case/disk.vmdk")" > "$discard"
    status=$?
    check "$lang $encoding: convert exits 0 (got $status)" test "$status" -eq 0
    check "$lang $encoding: the extent's bytes" same "$case/$file-flat.vmdk" "$case/disk.dd"
  done
done

# Device names are refused as outputs, in any case and with any extension;
# nothing reaches the ports.
image=$(windows "$dir/en_US.UTF-8/Bébé-папка/Bébé.vmdk")
# refused OPTION... : the conversion with these outputs is refused.
refused() {
  (cd "$dir" && run en_US.UTF-8 convert "$image" "$@" > "$dir/out")
  local status=$?
  check "$* is refused with exit 2 (got $status)" test "$status" -eq 2
  check "$*: the refusal names the device" grep -q "is the device" "$dir/err"
  check "$*: nothing on the standard output" test ! -s "$dir/out"
}
refused -o aux.dd
refused -o COM1
refused -o com9.txt
refused -o LPT1.dd
refused -o nul.dd
refused -o CON
refused -o "Prn .x"
refused --log nul.log
refused --salvage --map lpt2
for port in COM1 COM2 COM9 LPT1 LPT2; do
  check "nothing was written to $port" test ! -s "$dir/$port.out"
done
# As a device, asked for as one, NUL takes the bytes.
run en_US.UTF-8 convert "$image" -o '\\.\NUL' > "$discard"
status=$?
check "\\\\.\\NUL is written to (got $status)" test "$status" -eq 0

# A path of more than 300 characters.
long=$dir/long
for part in 1 2 3 4 5 6; do long=$long/$(printf 'folder-%s-%040d' "$part" 0); done
mkdir -p "$long"
cp "$dir/en_US.UTF-8/Bébé-папка/Bébé.vmdk" "$dir/en_US.UTF-8/Bébé-папка/Bébé-flat.vmdk" "$long/"
path=$(windows "$long/Bébé.vmdk")
check "the long path is longer than 300 characters" test "${#path}" -gt 300
run en_US.UTF-8 convert "$path" -o "$(windows "$long/Bébé.dd")" > "$discard"
status=$?
check "a ${#path}-character path converts (got $status)" test "$status" -eq 0
check "the long path's bytes" same "$long/Bébé-flat.vmdk" "$long/Bébé.dd"
check "no staging folder left in %TEMP% at the end" test -z "$(ls -A "$temp" 2>> "$discard" | grep '^tessaly-')"

echo "$checks checks, $failures failed"
stop_server
[ "$failures" -eq 0 ] && rm -rf "$dir"
[ "$failures" -eq 0 ]
