#!/usr/bin/env bash
# Every kind of target a user names, one row each: the exit code, the first
# line on stderr, what the target is afterwards (kind and bytes), and that
# nothing else in the scratch folder changed.
#   targets_test.sh TESSALY_CLI IMAGES_DIR SCRATCH_DIR
# A row starts with `row NAME` and ends in ok, fail or skip; every check in it
# fails the row when it does not hold, and a row that reaches neither verdict
# counts as failed. The scratch folder is removed when every row passed, and
# kept for a look otherwise.
set -uo pipefail
cli=$1
images=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir"
image=$images/streamOptimized/disk.vmdk
expected=$images/streamOptimized/expected.raw
disk_size=$(stat -c %s "$expected")
failures=0
passed=0
skipped=0
row=
verdict=
loops=()
group=
all_passed=
cleanup() {
  [ -z "$group" ] || kill -KILL -- "-$group" 2> /dev/null
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null; done
  [ -z "$all_passed" ] || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# row NAME: ends the row before and starts NAME.
row() {
  end_row
  row=$1
  verdict=
}
# end_row: a row that neither passed, failed nor was skipped fails here.
end_row() {
  [ -z "$row" ] || [ -n "$verdict" ] || fail "the row ended without a verdict"
}
# fail WHY: the row fails (once, however many of its checks do).
fail() {
  echo "FAIL $row: $*"
  [ -s "$dir/err" ] && sed 's/^/  stderr: /' "$dir/err"
  [ "$verdict" = failed ] || failures=$((failures + 1))
  verdict=failed
}
skip() {
  echo "SKIP $row: $*"
  skipped=$((skipped + 1))
  verdict=skipped
}
ok() {
  [ -z "$verdict" ] || return 1
  passed=$((passed + 1))
  verdict=passed
  echo "ok   $row"
}

# bounded SECONDS COMMAND...: runs COMMAND in a session of its own and sets
# $code as timeout(1) would (124 on a time-out). timeout(1) signals its own
# process group but stops at its first child's end: a shell or unshare
# between it and a program that takes SIGTERM for a clean stop and then
# hangs would leave that program running. Here the whole group gets SIGTERM,
# SIGKILL 5 s later, and whatever of it is left when COMMAND ends.
bounded() {
  local limit=$(($1 * 10)) ticks=0
  shift
  setsid "$@" &
  group=$!
  while kill -0 "$group" 2> /dev/null; do
    ticks=$((ticks + 1))
    if [ "$ticks" -eq "$limit" ]; then
      kill -TERM -- "-$group" 2> /dev/null
    elif [ "$ticks" -eq $((limit + 50)) ]; then
      kill -KILL -- "-$group" 2> /dev/null
    fi
    sleep 0.1
  done
  code=0
  wait "$group" || code=$?
  kill -KILL -- "-$group" 2> /dev/null
  group=
  [ "$ticks" -lt "$limit" ] || code=124
}

# convert ARGS...: runs the CLI (bounded in time), stdout to $dir/out, stderr
# to $dir/err; sets $code.
convert() {
  code=0
  timeout -k 5 60 "$cli" convert "$@" > "$dir/out" 2> "$dir/err" < /dev/null || code=$?
}
# expect CODE REGEX: the exit code and the first line on stderr.
expect() {
  [ "$code" -eq "$1" ] || { fail "exit $code, expected $1"; return 1; }
  head -n1 "$dir/err" | grep -Eq -- "$2" || { fail "stderr's first line does not match /$2/"; return 1; }
}
# check WHAT TEST...: TEST must hold; the row fails with "expected WHAT" if not.
check() {
  local what=$1
  shift
  "$@" || { fail "expected $what"; return 1; }
}
not() { ! "$@"; }
same() { cmp -s "$1" "$2" || { fail "$1 differs from $2"; return 1; }; }
no_partials() {
  ! ls "$1"/*.partial-* > /dev/null 2>&1 || { fail "a partial file was left in $1"; return 1; }
}

row "a new path"
convert "$image" -o "$dir/new.dd"
expect 0 "^wrote [0-9]+ bytes to " && same "$dir/new.dd" "$expected" && no_partials "$dir" && ok

row "an old regular file is replaced whole, and keeps its permissions"
echo old > "$dir/old.dd"
chmod 0600 "$dir/old.dd"
convert "$image" -o "$dir/old.dd"
expect 0 "^wrote [0-9]+ bytes to " && same "$dir/old.dd" "$expected" && no_partials "$dir" &&
  check "mode 600 still" [ "$(stat -c %a "$dir/old.dd")" = 600 ] && ok

row "an old file the user may not write is refused, untouched"
echo old > "$dir/readonly.dd"
chmod 0444 "$dir/readonly.dd"
chmod 0777 "$dir"
if [ "$(id -u)" -ne 0 ]; then
  convert "$image" -o "$dir/readonly.dd"
  expect 1 "^tessaly-cli: .*: Permission denied" &&
    check "the old bytes still" [ "$(cat "$dir/readonly.dd")" = old ] && ok
elif command -v setpriv > /dev/null; then
  # Root may write anything: the row runs as nobody.
  code=0
  timeout -k 5 60 setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$cli" convert "$image" -o "$dir/readonly.dd" > "$dir/out" 2> "$dir/err" < /dev/null || code=$?
  expect 1 "^tessaly-cli: .*: Permission denied" &&
    check "the old bytes still" [ "$(cat "$dir/readonly.dd")" = old ] && no_partials "$dir" && ok
else
  skip "root, and no setpriv to be someone else"
fi

row "a target that cannot be read back fails --verify: exit 1"
if [ "$(id -u)" -ne 0 ] || command -v setpriv > /dev/null; then
  as_user=()
  [ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  # Under umask 0777 the new file has no permission bits: written through
  # the descriptor that made it, it cannot be opened again to be read back.
  code=0
  timeout -k 5 60 "${as_user[@]}" bash -c 'umask 0777; exec "$@"' - \
    "$cli" convert "$image" -o "$dir/unreadable.dd" --verify > "$dir/out" 2> "$dir/err" \
    < /dev/null || code=$?
  expect 1 "^wrote [0-9]+ bytes to " &&
    check "the verification's failure said" \
      grep -q "^tessaly-cli: verification failed: .*unreadable.dd could not be read back: Permission denied" \
      "$dir/err" && ok
  rm -f "$dir/unreadable.dd"
else
  skip "root, and no setpriv to be someone else"
fi
chmod 0755 "$dir"

row "an image the user may not read: size, convert and info say so"
cp "$image" "$dir/secret.vmdk"
chmod 0600 "$dir/secret.vmdk"
if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
elif [ "$(id -u)" -ne 0 ]; then
  as_nobody=()
  chmod 0000 "$dir/secret.vmdk"
else
  as_nobody=(false)
fi
if [ "${as_nobody[0]:-}" != false ]; then
  cause="$dir/secret.vmdk: Permission denied"
  all=1
  for cmd in size convert info; do
    code=0
    timeout -k 5 60 "${as_nobody[@]}" "$cli" "$cmd" "$dir/secret.vmdk" > "$dir/out" 2> "$dir/err" < /dev/null ||
      code=$?
    case $cmd in
      size) expect 1 "^tessaly-cli: $cause\$" || all=0 ;;
      *) expect 1 "^tessaly-cli: $cause\$" || all=0 ;;
    esac
  done
  [ "$all" -eq 1 ] && ok
else
  skip "root, and no setpriv to be someone else"
fi

row "a hard-linked old file: the name given gets the image, the other keeps the old one"
echo old > "$dir/a.dd"
ln "$dir/a.dd" "$dir/b.dd"
convert "$image" -o "$dir/a.dd"
expect 0 "^wrote [0-9]+ bytes to " && same "$dir/a.dd" "$expected" &&
  check "the old bytes in b.dd" [ "$(cat "$dir/b.dd")" = old ] && ok

row "a symlink to a file: the file is replaced, the link stays a link"
echo old > "$dir/real.dd"
ln -s real.dd "$dir/link.dd"
convert "$image" -o "$dir/link.dd"
expect 0 "^wrote [0-9]+ bytes to " && check "link.dd a link still" [ -L "$dir/link.dd" ] &&
  check "link.dd to lead to real.dd" [ "$(readlink "$dir/link.dd")" = real.dd ] &&
  same "$dir/real.dd" "$expected" && ok

row "a symlink that leads nowhere is refused and stays a link"
ln -s nowhere.dd "$dir/dangling.dd"
convert "$image" -o "$dir/dangling.dd"
expect 1 "^tessaly-cli: .*dangling.dd is a link that leads nowhere" &&
  check "dangling.dd a link still" [ -L "$dir/dangling.dd" ] &&
  check "no nowhere.dd" [ ! -e "$dir/nowhere.dd" ] && no_partials "$dir" && ok

row "a folder gets the image's name with .dd"
mkdir "$dir/folder"
convert "$image" -o "$dir/folder"
expect 0 "^wrote [0-9]+ bytes to " && same "$dir/folder/disk.dd" "$expected" && no_partials "$dir/folder" && ok

row "a character device is written, never unlinked"
if mknod "$dir/null" c 1 3 2> /dev/null && echo > "$dir/null" 2> /dev/null; then
  convert "$image" -o "$dir/null" --hash sha256
  expect 0 "^wrote [0-9]+ bytes to " && check "a character device still" [ -c "$dir/null" ] &&
    check "the image's digest on stdout" \
      grep -q "^$(cut -c1-64 "$images/streamOptimized/expected.sha256")  $dir/null\$" "$dir/out" && ok
else
  skip "devices cannot be made or used here"
fi

row "a FIFO gets the bytes in order, and stays a FIFO"
mkfifo "$dir/fifo"
timeout -k 5 60 cat "$dir/fifo" > "$dir/from-fifo" &
reader=$!
convert "$image" -o "$dir/fifo"
wait "$reader"
expect 0 "^wrote [0-9]+ bytes to " && check "a FIFO still" [ -p "$dir/fifo" ] &&
  same "$dir/from-fifo" "$expected" && ok

row "a FIFO nobody reads: Ctrl-C still stops the wait"
mkfifo "$dir/lonely"
timeout -k 5 60 "$cli" convert "$image" -o "$dir/lonely" > "$dir/out" 2> "$dir/err" < /dev/null &
pid=$!
sleep 1
kill -INT "$pid"
code=0
wait "$pid" || code=$?
expect 130 "^tessaly-cli: interrupted" && check "a FIFO still" [ -p "$dir/lonely" ] && ok

row "- writes to the standard output; the digest goes to stderr"
code=0
timeout -k 5 60 "$cli" convert "$image" -o - --hash sha256 2> "$dir/err" < /dev/null |
  cat > "$dir/piped" || code=$?
expect 0 "^[0-9a-f]{64}  -$" && same "$dir/piped" "$expected" &&
  check "the image's digest on stderr" \
    grep -q "^$(cat "$images/streamOptimized/expected.sha256")  -\$" "$dir/err" && ok

row "- into a reader that stops early: a plain failure, not a silent death"
# The left side of a pipe runs in a subshell: its exit code comes back in a file.
{
  c=0
  timeout -k 5 60 "$cli" convert "$image" -o - 2> "$dir/err" < /dev/null || c=$?
  echo "$c" > "$dir/code"
} | head -c 100 > /dev/null
code=$(cat "$dir/code")
expect 1 "^tessaly-cli: the standard output: Broken pipe" && ok

row "- is refused when the standard output is a terminal"
if command -v script > /dev/null; then
  # The program is bounded itself: script(1) puts it in a session of its own.
  bounded 60 script -qec "timeout --foreground -k 5 50 '$cli' convert '$image' -o -" "$dir/typescript" \
    > "$dir/err" 2>&1 < /dev/null
  expect 2 "not written to a terminal" && ok
else
  skip "no script(1) to make a terminal"
fi

row "two conversions to one path at once: the file is one of them, whole"
other=$images/zero-tail/disk.vmdk
timeout -k 5 60 "$cli" convert "$image" -o "$dir/both.dd" 2> /dev/null &
first=$!
timeout -k 5 60 "$cli" convert "$other" -o "$dir/both.dd" 2> /dev/null
second=$?
wait "$first"
first=$?
if [ "$first" -eq 0 ] && [ "$second" -eq 0 ] &&
  { cmp -s "$dir/both.dd" "$expected" || cmp -s "$dir/both.dd" "$images/zero-tail/expected.raw"; }; then
  no_partials "$dir" && ok
else
  fail "exits $first and $second, or a file that is neither image"
fi

row "a file size limit is said up front, with --sparse too"
code=0
(ulimit -f 1024 && exec timeout -k 5 60 "$cli" convert "$image" -o "$dir/limited.dd" --sparse) \
  > "$dir/out" 2> "$dir/err" < /dev/null || code=$?
expect 1 "^tessaly-cli: .*: the raw image needs $disk_size bytes, but files where it goes can hold at most 1048576 bytes" &&
  check "no limited.dd" [ ! -e "$dir/limited.dd" ] && no_partials "$dir" && ok

# Rows on a small tmpfs of their own, in a private mount namespace.
# in_tmpfs SIZE COMMAND: runs the shell COMMAND with $T a fresh tmpfs of SIZE,
# stdout to $dir/out, stderr to $dir/err; sets $code. The mount ends with the
# namespace; the folder it was on goes with the row.
in_tmpfs() {
  local size=$1 mount_point
  mount_point=$(mktemp -d "$dir/tmpfs.XXXXXX")
  bounded 120 env T="$mount_point" unshare -rm bash -c 'mount -t tmpfs -o size='"$size"' tmpfs "$T" && '"$2" \
    > "$dir/out" 2> "$dir/err" < /dev/null
  rmdir "$mount_point"
}
if unshare -rm true 2> /dev/null; then
  row "a target of more than 2 GiB on tmpfs, with --sparse"
  qemu-img create -q -f vmdk "$dir/big.vmdk" 3G
  in_tmpfs 16m "'$cli' convert '$dir/big.vmdk' -o \$T/big.dd --sparse && stat -c %s \$T/big.dd >&2"
  expect 0 "^wrote [0-9]+ bytes to " && check "a file of 3 GiB" grep -qx "$((3 << 30))" "$dir/err" && ok

  row "with --full, a disk larger than the free room is refused before anything is written"
  in_tmpfs 1m "'$cli' convert '$image' -o \$T/full.dd --full; c=\$?; echo \"left: \$(ls -A \$T)\" >&2; exit \$c"
  expect 1 "^tessaly-cli: .*: the raw image needs $disk_size bytes, but only [0-9]+ bytes are free" &&
    check "an empty tmpfs" grep -qx "left: " "$dir/err" && ok

  row "a file system that fills up: No space left on device, nothing left behind"
  in_tmpfs 1m "'$cli' convert '$image' -o \$T/full.dd --sparse; c=\$?; echo \"left: \$(ls -A \$T)\" >&2; exit \$c"
  expect 1 "^tessaly-cli: .*: No space left on device" && check "an empty tmpfs" grep -qx "left: " "$dir/err" && ok

  row "a target that is not written: its map marks nothing as rescued"
  in_tmpfs 1m "'$cli' convert '$image' -o \$T/full.dd --salvage --map '$dir/full.map'"
  expect 1 "^tessaly-cli: .*: No space left on device" &&
    check "a map of what was never tried" grep -Eq '^0x0+ +0x[0-9A-F]+ +\?$' "$dir/full.map" &&
    check "no rescued region" not grep -Eq '^0x[0-9A-F]+ +0x[0-9A-F]+ +\+$' "$dir/full.map" && ok

  # An appliance's disks are copied out under TMPDIR, here a small tmpfs: a
  # gzipped member that unpacks to far more than the 4 MiB disk its OVF
  # names fills it no further than that bound allows, and leaves nothing.
  truncate -s 80M "$dir/zeros.raw"
  gzip -c "$dir/zeros.raw" > "$dir/bomb.vmdk.gz" && rm "$dir/zeros.raw"
  cat > "$dir/bomb.ovf" << 'OVF'
<?xml version="1.0"?>
<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">
  <References><File ovf:href="bomb.vmdk.gz" ovf:id="f1" ovf:compression="gzip"/></References>
  <DiskSection><Info>disks</Info>
    <Disk ovf:diskId="d1" ovf:fileRef="f1" ovf:capacity="4" ovf:capacityAllocationUnits="byte * 2^20"/>
  </DiskSection>
</Envelope>
OVF
  tar --format=ustar -cf "$dir/bomb.ova" -C "$dir" bomb.ovf bomb.vmdk.gz
  row "an appliance's disk that may not fit TMPDIR is refused before it is copied out"
  in_tmpfs 16m "TMPDIR=\$T '$cli' convert '$dir/bomb.ova' -o '$dir/bomb.dd'; c=\$?; echo \"left: \$(ls -A \$T)\" >&2; exit \$c"
  grep -v ' (disk 1 of 1 in ' "$dir/err" > "$dir/err.disk" && mv "$dir/err.disk" "$dir/err"
  expect 1 "^tessaly-cli: the disk bomb.vmdk.gz of .*bomb.ova may take [0-9]+ bytes, and .* has [0-9]+ free \(TMPDIR chooses where it goes\)" &&
    check "an empty tmpfs" grep -qx "left: " "$dir/err" && check "no bomb.dd" [ ! -e "$dir/bomb.dd" ] && ok

  row "an appliance's disk that unpacks past its disk's size stops there, and leaves nothing"
  in_tmpfs 128m "TMPDIR=\$T '$cli' convert '$dir/bomb.ova' -o '$dir/bomb.dd'; c=\$?; echo \"left: \$(ls -A \$T)\" >&2; exit \$c"
  grep -v ' (disk 1 of 1 in ' "$dir/err" > "$dir/err.disk" && mv "$dir/err.disk" "$dir/err"
  expect 1 "^tessaly-cli: the disk bomb.vmdk.gz of .*bomb.ova unpacks to more than its disk holds" &&
    check "an empty tmpfs" grep -qx "left: " "$dir/err" && check "no bomb.dd" [ ! -e "$dir/bomb.dd" ] && ok
else
  row "tmpfs rows"
  skip "no private mount namespace here"
fi

# Block devices: loop devices on scratch files.
new_loop() { # SIZE_BYTES: a loop device on a scratch file full of 0xAA
  local file=$dir/loop-$1
  head -c "$1" /dev/zero | tr '\0' '\252' > "$file"
  losetup -f --show "$file" 2> /dev/null
}
if [ "$(id -u)" -eq 0 ] && loop=$(new_loop 8388608) && [ -b "$loop" ]; then
  loops+=("$loop")
  ln -s "$loop" "$dir/device"
  row "a block device is written in place; bytes past the disk stay"
  convert "$image" -o "$dir/device"
  sync
  expect 0 "^wrote [0-9]+ bytes to " && check "$loop a block device still" [ -b "$loop" ] &&
    check "device a link still" [ -L "$dir/device" ] &&
    check "the image's bytes at the start of $loop" cmp -s -n "$disk_size" "$loop" "$expected" &&
    check "0xAA past the disk" [ "$(tail -c +$((disk_size + 1)) "$loop" | tr -d '\252' | wc -c)" -eq 0 ] && ok

  row "compare takes a block device larger than the disk, as --verify does"
  code=0
  timeout -k 5 60 "$cli" compare "$image" "$loop" > "$dir/out" 2> "$dir/err" || code=$?
  if [ "$code" -eq 0 ]; then
    check "the same said" grep -q "^$loop holds the disk of " "$dir/out" && ok
  else
    fail "exit $code, expected 0"
  fi

  row "a block device smaller than the disk is refused, untouched"
  if small=$(new_loop 1048576) && [ -b "$small" ]; then
    loops+=("$small")
    convert "$image" -o "$small"
    expect 1 "^tessaly-cli: the device $small holds 1048576 bytes, but the disk has $disk_size" &&
      check "nothing but 0xAA on $small" [ "$(tr -d '\252' < "$small" | wc -c)" -eq 0 ] && ok
  else
    skip "no second loop device"
  fi

  row "a block device of exactly the disk's size takes it"
  if exact=$(new_loop "$disk_size") && [ -b "$exact" ]; then
    loops+=("$exact")
    convert "$image" -o "$exact"
    sync
    expect 0 "^wrote $disk_size bytes to " && same "$exact" "$expected" && ok
  else
    skip "no loop device of the disk's size"
  fi

  row "a mounted block device, holding the image itself, is refused, untouched"
  if command -v mkfs.ext4 > /dev/null && fs=$(new_loop 16777216) && [ -b "$fs" ]; then
    loops+=("$fs")
    mkfs.ext4 -q -F "$fs"
    mkdir -p "$dir/mnt"
    bounded 120 unshare -m bash -c "mount '$fs' '$dir/mnt' && cp '$image' '$dir/mnt/' &&
      '$cli' convert '$dir/mnt/disk.vmdk' -o '$fs'" > "$dir/out" 2> "$dir/err" < /dev/null
    # The mount was private to that namespace and is gone with it; the file
    # system's magic number (0xEF53 at byte 1080) is still there.
    expect 1 "^tessaly-cli: $fs is in use" &&
      check "the ext4 magic number still" \
        [ "$(dd if="$fs" bs=1 skip=1080 count=2 2> /dev/null | od -An -tx1 | tr -d ' ')" = 53ef ] &&
      ok
  else
    skip "no mkfs.ext4, or no third loop device"
  fi

  row "a loop device that reads the image's own extent file is refused"
  cp -r "$images/monolithicFlat" "$dir/flat"
  if flat=$(losetup -f --show "$dir/flat/disk-flat.vmdk" 2> /dev/null) && [ -b "$flat" ]; then
    loops+=("$flat")
    convert "$dir/flat/disk.vmdk" -o "$flat"
    expect 1 "^tessaly-cli: source and target are the same file" &&
      same "$dir/flat/disk-flat.vmdk" "$images/monolithicFlat/disk-flat.vmdk" && ok
  else
    skip "no loop device for the extent file"
  fi
else
  row "block device rows"
  skip "not root, or no loop devices here"
fi

end_row
echo "$passed passed, $failures failed, $skipped skipped"
[ "$failures" -eq 0 ] && all_passed=1
