#!/bin/sh
# Stands in for mount.cifs and umount in tests. Appends to the file $QN_FAKE_MOUNT_RECORD one
# "arg=" line per argument; for a "credentials=<file>" option also the modes of that file and of
# its folder and the file's lines ("cred=" before each); then the environment ("env=" before each
# line). Writes $QN_FAKE_MOUNT_OUTPUT to standard error and exits with $QN_FAKE_MOUNT_EXIT (0).
record=${QN_FAKE_MOUNT_RECORD:?}
for arg in "$@"; do
  printf 'arg=%s\n' "$arg" >>"$record"
  case "$arg" in
    *credentials=*)
      file=${arg#*credentials=}
      printf 'file=%s\n' "$file" >>"$record"
      printf 'mode=%s\n' "$(stat -c %a "$file")" >>"$record"
      printf 'folder-mode=%s\n' "$(stat -c %a "$(dirname "$file")")" >>"$record"
      sed 's/^/cred=/' "$file" >>"$record"
      ;;
  esac
done
env | sed 's/^/env=/' >>"$record"
if [ -n "$QN_FAKE_MOUNT_OUTPUT" ]; then printf '%s\n' "$QN_FAKE_MOUNT_OUTPUT" >&2; fi
exit "${QN_FAKE_MOUNT_EXIT:-0}"
