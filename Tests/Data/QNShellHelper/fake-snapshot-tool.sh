#!/bin/sh
# Stands in for the machine's snapshot tool in the tests. It speaks the tool protocol:
#   -p -script=<file> <volume>...   take a persistent set, write "SET SHADOW_..." lines to <file>
#   -dx=<set id>                    delete the set
# A "snapshot" is a copy of the volume's folder under $QN_FAKE_SNAPSHOT_DIR. Every call is logged
# to $QN_FAKE_SNAPSHOT_DIR/calls.log. $QN_FAKE_SNAPSHOT_MODE picks the behaviour:
#   success   every volume snapshotted
#   plain     every volume snapshotted, the script without "SET SHADOW_VOLUME_<n>" lines
#   partial   only the first volume snapshotted
#   swapped   the snapshots written in the reverse order of the command line
#   stranger  the snapshot of the first volume claims another volume
#   fail      a set is made, then exit code 3
#   garbage   binary output, a long line without end, a script of nonsense
#   timeout   silent forever (with a child of its own)
# With $QN_FAKE_SNAPSHOT_DELETE set to "fail", a deletion fails with exit code 4.
dir="${QN_FAKE_SNAPSHOT_DIR:?}"
mode="${QN_FAKE_SNAPSHOT_MODE:-success}"
echo "$*" >> "$dir/calls.log"

case "$1" in
  -dx=*)
    if [ "${QN_FAKE_SNAPSHOT_DELETE:-}" = fail ]; then echo "cannot delete" >&2; exit 4; fi
    rm -rf "$dir"/shadow*
    echo "deleted ${1#-dx=}" >> "$dir/calls.log"
    exit 0 ;;
  -p) ;;
  *) echo "unknown command $1" >&2; exit 2 ;;
esac
script="${2#-script=}"
shift 2

case "$mode" in
  timeout)
    echo $$ > "$dir/tool.pid"
    sleep 600 &
    echo $! > "$dir/sleep.pid"
    wait
    exit 0 ;;
  garbage)
    printf 'garbage \001\002\377 and no line end'
    head -c 200000 /dev/zero | tr '\0' 'x' >&2
    printf 'SET SHADOW_SET_ID=not an id\n\377\376 nonsense\n=\nSET SHADOW_DEVICE_1=\nSET SHADOW_DEVICE_x=/tmp\n' > "$script"
    exit 0 ;;
  fail)
    echo "SET SHADOW_SET_ID={fake-set-failed}" > "$script"
    echo "cannot make the snapshot" >&2
    exit 3 ;;
esac

echo "SET SHADOW_SET_ID={fake-set-1}" > "$script"
count=$#
i=0
for volume in "$@"; do
  i=$((i + 1))
  [ "$mode" = partial ] && [ $i -gt 1 ] && continue
  shadow="$dir/shadow$i"
  mkdir -p "$shadow"
  # Only test folders are copied.
  case "$volume" in "$QN_FAKE_SNAPSHOT_ROOT"/*) cp -R "$volume/." "$shadow/" ;; esac
  index=$i
  [ "$mode" = swapped ] && index=$((count + 1 - i))
  claimed="$volume"
  [ "$mode" = stranger ] && [ $i -eq 1 ] && claimed="/somewhere/else"
  echo "SET SHADOW_ID_$index={fake-shadow-$i}" >> "$script"
  echo "SET SHADOW_DEVICE_$index=$shadow" >> "$script"
  [ "$mode" = plain ] || echo "SET SHADOW_VOLUME_$index=$claimed" >> "$script"
done
echo "snapshot set {fake-set-1} made"
exit 0
