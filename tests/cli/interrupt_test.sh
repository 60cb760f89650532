#!/usr/bin/env bash
# SIGINT, SIGTERM, SIGHUP and SIGQUIT during a conversion: exit 130, "interrupted", no
# partial file left behind and the old target as it was; SIGKILL leaves no
# file under the target's name.
#   interrupt_test.sh TESSALY_CLI SCRATCH_DIR
set -euo pipefail
cli=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
: > "$dir/disk.vmdk"
# The conversion under test, while one runs: a check that fails ends the
# script, and the conversion with it.
pid=
trap '[ -z "$pid" ] || kill -KILL "$pid" 2> /dev/null' EXIT

# Starts a conversion to out.dd that takes far longer than the test waits
# (64 GiB at 1 ms a read) and waits until its partial file holds bytes.
# $1: the image (default: disk.vmdk).
start() {
  FAKE_LIBVMDK_MEDIA_SIZE=$((1 << 36)) FAKE_LIBVMDK_READ_DELAY_US=1000 \
    "$cli" convert "${1:-$dir/disk.vmdk}" -o "$dir/out.dd" --sparse 2> "$dir/err" &
  pid=$!
  for _ in $(seq 200); do
    for partial in "$dir"/out.dd.partial-*; do
      [ -s "$partial" ] && return 0
    done
    sleep 0.05
  done
  kill -KILL "$pid"
  echo "the conversion never started writing"
  exit 1
}

# Waits for $pid, which was told to stop ($1 names the case): exit 130,
# "interrupted" on stderr, the old target as it was, no partial file left.
# Bounded even when the stop is not heard: 10 s, then SIGKILL (exit 137).
expect_stopped() {
  local code=0
  for _ in $(seq 100); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2> /dev/null || true
  wait "$pid" || code=$?
  pid=
  [ "$code" -eq 130 ] || { echo "$1: exit $code, expected 130"; cat "$dir/err"; exit 1; }
  grep -qx "tessaly-cli: interrupted" "$dir/err" || { echo "$1: no 'interrupted' on stderr"; cat "$dir/err"; exit 1; }
  [ "$(cat "$dir/out.dd")" = "the old image" ] || { echo "$1: the old target was lost"; exit 1; }
  ! ls "$dir"/out.dd.partial-* >/dev/null 2>&1 || { echo "$1: a partial file was left behind"; exit 1; }
}

for sig in INT TERM HUP QUIT; do
  echo "the old image" > "$dir/out.dd"
  start
  kill -s "$sig" "$pid"
  expect_stopped "SIG$sig"
  [ -e "$dir/disk.vmdk" ] || { echo "SIG$sig: the source is gone"; exit 1; }
done

# The same during the only disk of an appliance: the appliance's status is
# its last disk's, 130.
mkdir -p "$dir/ova"
: > "$dir/ova/disk.vmdk"
cat > "$dir/ova/vm.ovf" << 'EOF_OVF'
<?xml version="1.0"?>
<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1" xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1">
<References><File ovf:href="disk.vmdk" ovf:id="f"/></References>
<DiskSection><Disk ovf:diskId="d" ovf:fileRef="f"/></DiskSection></Envelope>
EOF_OVF
tar -C "$dir/ova" -cf "$dir/vm.ova" vm.ovf disk.vmdk
echo "the old image" > "$dir/out.dd"
start "$dir/vm.ova"
kill -INT "$pid"
expect_stopped "an appliance's only disk"

# A stop while the image is still being opened (here, opening takes a
# minute unless aborted): the same answer, and the old target as it was.
for deaf in "" 1; do
  echo "the old image" > "$dir/out.dd"
  env FAKE_LIBVMDK_OPEN_DELAY_US=60000000 ${deaf:+FAKE_LIBVMDK_OPEN_DEAF=1} \
    "$cli" convert "$dir/disk.vmdk" -o "$dir/out.dd" 2> "$dir/err" &
  pid=$!
  sleep 0.5
  kill -INT "$pid"
  if [ -n "$deaf" ]; then
    # libvmdk does not heed the abort: the first request waits for it, a
    # second ends the program at once.
    sleep 0.5
    kill -0 "$pid" 2>/dev/null || { echo "opening: ended before libvmdk returned"; exit 1; }
    kill -INT "$pid"
  fi
  expect_stopped "opening${deaf:+ (deaf)}"
done

# SIGKILL cannot be answered: the partial file stays under its own name, and
# nothing that looks whole has the target's.
rm -f "$dir/out.dd"
start
kill -KILL "$pid"
wait "$pid" || true
pid=
[ ! -e "$dir/out.dd" ] || { echo "SIGKILL: a file has the target's name"; exit 1; }
ls "$dir"/out.dd.partial-* > /dev/null 2>&1 || { echo "SIGKILL: the partial file is not there"; exit 1; }
rm -rf "$dir"
echo "interrupt: ok"
