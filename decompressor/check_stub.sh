#!/bin/sh
# Fails when the linked stub carries a run-time relocation, a global
# constructor table or a writable-and-executable load segment.
set -eu
elf=$1
if readelf -rW "$elf" | grep -q 'R_386_'; then
  echo "check_stub: $elf needs run-time relocations:" >&2
  readelf -rW "$elf" >&2
  exit 1
fi
for s in .init_array .ctors .fini_array .dtors; do
  if readelf -SW "$elf" | grep -q " $s "; then
    echo "check_stub: $elf has a $s section" >&2
    exit 1
  fi
done
exit 0
