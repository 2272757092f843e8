#!/usr/bin/env python3
"""Sets the Subsystem field of a PE32 image: pe_subsystem.py FILE VALUE
(10 EFI application, 11 EFI boot-service driver)."""

import struct
import sys


def main() -> int:
    path, value = sys.argv[1], int(sys.argv[2], 0)
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", data, pe + 24)[0] != 0x10B:
            print(f"pe_subsystem: {path} is not a PE32 image", file=sys.stderr)
            return 1
        struct.pack_into("<H", data, pe + 24 + 68, value)
        f.seek(0)
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
