#!/usr/bin/env python3
"""Boot-test runner: boots images under QEMU through the test loader.

  run.py --build BUILD list                 the test cases
  run.py --build BUILD test CASE [CASE...]  run cases (CTest runs one each)
  run.py --build BUILD show [options]       boot once and print what came out

show boots the image around the test kernel (or --image) and prints the
loader's lines, the image's serial console, the kernel's report and the
text screen, e.g.:

  python3 tests/boot/run.py --build build show
  python3 tests/boot/run.py --build build show --loader "load=17M dirty" --append "nokaslr"
  python3 tests/boot/run.py --build build show --qemu -cpu --qemu pentium3

  run.py --build BUILD kaslr [--boots N] [options]  boot N times without
                                            nokaslr and show where the kernel went

Artefacts of each run (serial.txt, qemu.log, screen dumps, command.txt) are
kept in BUILD/tests/boot/runs/NAME/.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing generated in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))

import bootlib  # noqa: E402
import cases  # noqa: E402


def run_cases(ctx: cases.Context, names: list[str]) -> int:
    failed = 0
    for name in names:
        case = cases.CASES.get(name)
        if case is None:
            print(f"unknown case {name!r}; try 'list'", file=sys.stderr)
            return 2
        start = time.monotonic()
        try:
            case(ctx)
        except cases.CaseFailed as e:
            failed += 1
            print(f"FAIL {name} ({time.monotonic() - start:.1f} s)")
            print(str(e))
        except bootlib.BootError as e:
            failed += 1
            print(f"ERROR {name}: {e}")
        else:
            print(f"PASS {name} ({time.monotonic() - start:.1f} s)")
    print(f"{len(names) - failed} passed, {failed} failed")
    return 1 if failed else 0


def show(ctx: cases.Context, args) -> int:
    image = Path(args.image) if args.image else ctx.image
    result = ctx.boot("show", image=image, loader_options=args.loader or "", append=args.append,
                      ramdisk=args.ramdisk, qemu_args=args.qemu or [], timeout=args.timeout,
                      memory_mib=args.memory)
    print("== loader")
    for line in result.loader_lines:
        if not line.startswith("loader: page["):
            print(line)
    print("== serial console of the image")
    for line in result.console:
        print(line)
    print("== test kernel report")
    for key, value in result.report.items():
        if not key.startswith("page[") and not key.startswith("screen_"):
            print(f"{key}: {value}")
    for name, ok in result.checks.items():
        print(f"check {name} {'pass' if ok else 'fail'}")
    print(result.verdict or "(no report)")
    for name in bootlib.SCREENS:
        rows = result.screens.get(name)
        print(f"== text screen {name}" + ("" if rows is not None else ": not decoded"))
        for i, row in enumerate(rows or []):
            if row.strip():
                print(f"{i:02d} | {row}")
    print(f"== status: {result.status} (exit code {result.exit_code}); artefacts in {result.workdir}")
    return 0 if result.status == "pass" else 1


def kaslr(ctx: cases.Context, args) -> int:
    """Many boots without nokaslr: each address, the rules it broke, and how
    the addresses spread over the slots that were open."""
    boots, slots = cases.kaslr_survey(ctx, args.boots, options=args.loader or "", append=args.append,
                                      memory_mib=args.memory, qemu_args=tuple(args.qemu or ()))
    addresses = [b.address for b in boots if b.address is not None]
    for i, b in enumerate(boots):
        where = f"0x{b.address:08x}" if b.address is not None else f"(status {b.result.status})"
        print(f"boot {i:3d}: {where}" + "".join(f"\n    {p}" for p in b.problems))
    print(f"{len(addresses)} placements, {len(set(addresses))} different addresses, {len(slots)} open slots"
          + (f" from 0x{slots[0]:08x} to 0x{slots[-1]:08x}" if slots else ""))
    if slots:
        # The open slots in eight runs of equal length: how many draws fell in each.
        width = (len(slots) + 7) // 8
        for k in range(0, len(slots), width):
            group = slots[k:k + width]
            hits = sum(1 for a in addresses if group[0] <= a <= group[-1])
            print(f"  slots {k:3d}-{k + len(group) - 1:3d} (0x{group[0]:08x}-0x{group[-1]:08x}): "
                  f"{hits:3d} {'#' * hits}")
        repeated = {a: addresses.count(a) for a in set(addresses) if addresses.count(a) > 1}
        if repeated:
            print("  drawn more than once: " + ", ".join(f"0x{a:08x} x{n}" for a, n in sorted(repeated.items())))
    return 0 if all(not b.problems for b in boots) else 1


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--accel", default=os.environ.get("BOOT_TEST_ACCEL", "tcg"), help="QEMU accelerator (tcg)")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("list")
    t = sub.add_parser("test")
    t.add_argument("cases", nargs="+")
    s = sub.add_parser("show")
    s.add_argument("--image", help="image file (default: the test kernel's image)")
    s.add_argument("--loader", help="loader options, e.g. \"load=17M dirty\"")
    s.add_argument("--append", default=cases.BASE_APPEND, help="kernel command line")
    s.add_argument("--ramdisk", help="initial RAM disk file")
    s.add_argument("--qemu", action="append", help="one further QEMU argument (repeatable)")
    s.add_argument("--memory", type=int, default=256, help="MiB of memory")
    s.add_argument("--timeout", type=float, default=60.0)
    k = sub.add_parser("kaslr")
    k.add_argument("--boots", type=int, default=50)
    k.add_argument("--loader", help="loader options")
    k.add_argument("--append", default="", help="kernel command line (default: empty)")
    k.add_argument("--qemu", action="append", help="one further QEMU argument (repeatable)")
    k.add_argument("--memory", type=int, default=cases.KASLR_MEMORY_MIB, help="MiB of memory")
    args = parser.parse_args(argv)
    ctx = cases.Context(build=Path(args.build).resolve(), accel=args.accel)
    if args.command == "list":
        for name, fn in cases.CASES.items():
            summary = " ".join((fn.__doc__ or "").strip().split("\n\n")[0].split())
            print(f"{name:18} {summary}")
        return 0
    if args.command == "test":
        return run_cases(ctx, args.cases)
    if args.command == "kaslr":
        return kaslr(ctx, args)
    return show(ctx, args)


if __name__ == "__main__":
    sys.exit(main())
