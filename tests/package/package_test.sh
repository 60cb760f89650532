#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack, unpacked into a
# scratch root, its programs run from there on the sample image (libvmdk
# found through the installed link), lintian's verdict, both manual pages
# rendered, and the completion's first words.
#   package_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR
set -euo pipefail
build=$1
source=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir/root"

(cd "$dir" && cpack --config "$build/CPackConfig.cmake" -B "$dir" > cpack.log 2>&1) ||
  { cat "$dir/cpack.log"; exit 1; }
deb=$(ls "$dir"/tessaly_*_amd64.deb)
echo "built $(basename "$deb")"
dpkg-deb -x "$deb" "$dir/root"

dpkg-deb -f "$deb" Depends | grep -q 'libvmdk1' || { echo "libvmdk1 is not a dependency"; exit 1; }

# The programs through their links on the PATH, as installed.
cli=$dir/root/usr/bin/tessaly-cli
[ -L "$cli" ] || { echo "bin/tessaly-cli is not a link"; exit 1; }
[ -L "$dir/root/usr/lib/tessaly/libvmdk.so" ] || { echo "lib/tessaly/libvmdk.so is not a link"; exit 1; }
"$cli" size "$source/examples/sample.vmdk" > "$dir/size"
grep -qx '4194304 Bytes' "$dir/size" || { echo "size:"; cat "$dir/size"; exit 1; }
"$cli" convert "$source/examples/sample.vmdk" -o "$dir/sample.dd" 2> "$dir/err"
[ "$(sha256sum < "$dir/sample.dd" | cut -d' ' -f1)" = "$(cat "$source/examples/sample.sha256")" ] ||
  { echo "the unpacked program wrote other bytes"; cat "$dir/err"; exit 1; }
echo "ok   the unpacked tessaly-cli converts the sample"

# lintian: no errors; the warnings it gives are listed in the README. It
# exits 2 when it finds errors and 1 when it could not look at all.
if command -v lintian > /dev/null; then
  status=0
  lintian --no-tag-display-limit "$deb" > "$dir/lintian" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || grep -q '^E:' "$dir/lintian"; then
    echo "lintian exited $status:"
    cat "$dir/lintian"
    exit 1
  fi
  grep '^W:' "$dir/lintian" | sed 's/^/  lintian /' || true
  echo "ok   lintian reports no errors"
else
  echo "lintian is not installed"
  exit 1
fi

# Both manual pages render without a warning.
for page in tessaly-cli tessaly; do
  warnings=$(MANWIDTH=80 man --warnings -l "$dir/root/usr/share/man/man1/$page.1.gz" 2>&1 > /dev/null)
  [ -z "$warnings" ] || { echo "man $page: $warnings"; exit 1; }
done
echo "ok   both manual pages render"

# The completion offers the commands after "tessaly-cli ".
offered=$(bash -c '
  source /usr/share/bash-completion/bash_completion
  source "$1"
  COMP_WORDS=(tessaly-cli "") COMP_CWORD=1 COMP_LINE="tessaly-cli " COMP_POINT=12
  _tessaly_cli
  echo "${COMPREPLY[*]}"' _ "$dir/root/usr/share/bash-completion/completions/tessaly-cli")
for word in size info convert hash compare; do
  [[ " $offered " == *" $word "* ]] || { echo "the completion does not offer $word: $offered"; exit 1; }
done
echo "ok   the completion offers: $offered"
rm -rf "$dir"
