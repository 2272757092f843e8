"""The boot tests: one function per CTest case (``run.py test NAME``).

Each case boots through ``Context.boot`` and returns nothing when all is well;
it raises ``CaseFailed`` with every problem it found otherwise. Expected
screen and serial lines are listed per case (see ``good_boot_lines``), and
lines nobody expected are reported as such.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import re
from pathlib import Path

import bootlib
from bootlib import KERNEL_LINK_ADDRESS, Pattern, hex32

# The kernel command line of the tests: nokaslr keeps the load address
# where the 32-bit entry puts it.
BASE_APPEND = "nokaslr"



class CaseFailed(Exception):
    def __init__(self, problems: list[str], result: bootlib.BootResult | None = None):
        self.problems = problems
        self.result = result
        text = "\n".join(problems)
        if result is not None:
            text += "\n" + result.describe()
        super().__init__(text)


@dataclasses.dataclass
class Context:
    build: Path
    accel: str = "tcg"

    @property
    def loader(self) -> Path:
        return self.build / "tests/loader/test_loader.elf"

    @property
    def kernel_elf(self) -> Path:
        return self.build / "tests/kernel/test_kernel.elf"

    @property
    def image(self) -> Path:
        return self.build / "tests/boot/test_kernel.img"

    @property
    def stub_elf(self) -> Path:
        return self.build / "stub.elf"

    @property
    def reference_entry(self) -> Path:
        return self.build / "tests/boot/reference_entry.bin"

    @property
    def runs(self) -> Path:
        path = self.build / "tests/boot/runs"
        path.mkdir(parents=True, exist_ok=True)
        return path

    def boot(self, name: str, image: Path | None = None, **kwargs) -> bootlib.BootResult:
        # A boot of the test kernel takes about a second under TCG.
        kwargs.setdefault("timeout", 20.0)
        kwargs.setdefault("accel", self.accel)
        return bootlib.boot(image or self.image, self.loader, name=name, workdir_root=self.runs, **kwargs)

    def reference_image(self, name: str, **kwargs) -> Path:
        path = self.runs / f"{name}.img"
        return bootlib.make_reference_image(self.kernel_elf, self.reference_entry, path, **kwargs)


# ---------------------------------------------------------------- expectations


@dataclasses.dataclass
class StubFeatures:
    """Which optional steps the linked stub has (unused routines are dropped
    by the link), so that the expected lines follow the build."""
    rsdp_search: bool
    kaslr: bool

    @classmethod
    def of(cls, stub_elf: Path) -> "StubFeatures":
        names = bootlib.elf_symbol_names(stub_elf) if stub_elf.is_file() else set()
        has = lambda routine: any(routine in n for n in names)
        return cls(rsdp_search=has("locate_acpi_rsdp"), kaslr=has("randomize_load_address"))


def size_lines(info: bootlib.ImageInfo, output: int) -> list:
    return [
        Pattern(r"input_data: 0x[0-9a-f]{8}"),
        f"input_len: 0x{hex32(info.payload_length)}",
        f"output: 0x{hex32(output)}",
        f"output_len: 0x{hex32(info.output_len)}",
        f"kernel_total_size: 0x{hex32(info.kernel_total_size)}",
        f"needed_size: 0x{hex32(info.needed_size)}",
    ]


def warning_text(message: str) -> str:
    """What print_warning writes: two line breaks, the message, two line breaks."""
    return "\n\n" + message + "\n\n"


NOKASLR_WARNING = "KASLR disabled: 'nokaslr' on cmdline."


def opening_lines(info: bootlib.ImageInfo, output: int, features: StubFeatures, kaslr_text: str | None = None,
                  rsdp_line: bool | list[str] = True) -> list:
    """The console lines of a boot up to "Decompressing Orvex... ".

    kaslr_text is what the load-address choice writes after the size lines
    (default: the nokaslr warning, when the stub has the choice); rsdp_line
    False for a page that brings its own rsdp_address (no search, no line),
    or the lines the search writes for a page with an EFI record."""
    lines = []
    if features.rsdp_search and rsdp_line:
        lines += rsdp_line if isinstance(rsdp_line, list) else ["No EFI environment detected."]
    lines.append("early console in extract_kernel")
    lines += size_lines(info, output)
    if kaslr_text is None:
        kaslr_text = warning_text(NOKASLR_WARNING) if features.kaslr else ""
    # The text starts on a fresh line; "\nDecompressing" ends its last one.
    lines += (kaslr_text + "\n").split("\n")[:-1]
    return lines


def good_boot_lines(info: bootlib.ImageInfo, output: int, features: StubFeatures, kaslr_text: str | None = None,
                    placed: int | None = None, rsdp_line: bool | list[str] = True) -> list:
    """A boot that reaches the kernel; placed is where the kernel went (default: output)."""
    placed = output if placed is None else placed
    relocation = "No relocation needed... " if placed == KERNEL_LINK_ADDRESS else "Performing relocations... "
    return opening_lines(info, output, features, kaslr_text, rsdp_line) + [
        "Decompressing Orvex... Parsing ELF... " + relocation + "done.",
        f"Booting the kernel (entry_offset: 0x{hex32(info.entry_offset)}).",
    ]


def halt_lines(info: bootlib.ImageInfo, output: int, features: StubFeatures, message: str,
               kaslr_text: str | None = None) -> list:
    """A fatal halt during decompression: the message framed by blank lines."""
    return opening_lines(info, output, features, kaslr_text) + ["Decompressing Orvex...", "", message, "",
                                                                " -- System halted"]


def check_input_data(info: bootlib.ImageInfo, output: int, lines: list[str]) -> list[str]:
    """input_data is the payload in the moved copy, at the top of [output, output + init_size)."""
    for line in lines:
        m = re.fullmatch(r"input_data: 0x([0-9a-f]{8})", line.rstrip())
        if m:
            copy_base = int(m.group(1), 16) - info.payload_offset
            if copy_base < output or copy_base + info.syssize * 16 > output + info.init_size or copy_base % 4096:
                return [f"input_data 0x{m.group(1)} does not lie in a copy at the top of the output buffer"]
            return []
    return []


# What the test kernel calls the hand-off of the 32-bit road.
BOOT_PROTOCOL = "boot-protocol"


def check_kernel_pass(result: bootlib.BootResult, handoff: str = BOOT_PROTOCOL) -> list[str]:
    """The test kernel passed and recognised the hand-off this road makes."""
    problems = []
    if result.reached_kernel and result.report.get("handoff") != handoff:
        problems.append(f"the test kernel recognised the hand-off {result.report.get('handoff')!r}, "
                        f"expected {handoff!r}")
    if result.status == "pass":
        return problems
    if result.failed_checks:
        return problems + [f"the test kernel's checks failed: {' '.join(result.failed_checks)}"]
    return problems + [f"the boot did not reach a passing test kernel (status {result.status})"]


def check_placement(result: bootlib.BootResult, info: bootlib.ImageInfo, output: int) -> list[str]:
    problems = []
    if result.number("kernel_load_address") != output:
        problems.append(f"kernel runs at {result.report['kernel_load_address']}, expected 0x{hex32(output)}")
    if result.number("kernel_entry") != output + info.entry_offset:
        problems.append(f"kernel entered at {result.report['kernel_entry']}, expected 0x{hex32(output + info.entry_offset)}")
    return problems


def check_screen(result: bootlib.BootResult, expected: list, screen: str = "b8000",
                 info: bootlib.ImageInfo | None = None, output: int | None = None) -> list[str]:
    """The text screen holds exactly the expected lines, the page's cursor is
    right after them, and the hardware cursor agrees with the page's."""
    lines = result.screen_lines(screen)
    problems = bootlib.expect_lines(lines, expected, f"screen {screen}")
    if info is not None and output is not None:
        problems += check_input_data(info, output, lines)
    if result.reached_kernel:
        x, y = result.number("cursor_x"), result.number("cursor_y")
        if (x, y) != (0, len(lines)):
            problems.append(f"page cursor at ({x}, {y}), expected (0, {len(lines)}) after {len(lines)} lines")
        port = "3b4" if screen == "b0000" else "3d4"
        hw = result.number(f"hw_cursor_{port}")
        if hw != y * 80 + x:
            problems.append(f"hardware cursor (CRT {port}) at {hw}, page cursor at {y * 80 + x}")
        other = "b8000" if screen == "b0000" else "b0000"
        if result.report.get(f"screen_{other}") != "unmapped":
            problems.append(f"text memory {other} should not decode in this mode")
    return problems


# Page bytes that the image writes on its way: the cursor, entry_scratch (a
# one-word stack), KASLR_FLAG in loadflags, rsdp_address.
CURSOR = range(0x000, 0x002)
RSDP = range(0x070, 0x078)
ENTRY_SCRATCH = range(0x1E4, 0x1E8)
LOADFLAGS = 0x211


def check_page_kept(result: bootlib.BootResult) -> list[str]:
    """The page reaches the kernel as the loader built it, apart from the
    fields the image writes."""
    before, after = result.loader_page(), result.page()
    if before is None or after is None:
        return ["no page dump from the loader or the kernel"]
    problems = []
    for offset, length in bootlib.page_differences(before, after):
        for i in range(offset, offset + length):
            if i in CURSOR or i in RSDP or i in ENTRY_SCRATCH:
                continue
            if i == LOADFLAGS and (before[i] ^ after[i]) == 0x02:
                continue
            problems.append(f"page byte 0x{i:03x} changed from 0x{before[i]:02x} to 0x{after[i]:02x}")
    return problems[:20]


def check_page_cleaned(result: bootlib.BootResult) -> list[str]:
    """A dirty page: every keep-list byte as the loader left it (apart from
    the fields the image writes), every other byte 0 (rsdp_address apart)."""
    before, after = result.loader_page(), result.page()
    if before is None or after is None:
        return ["no page dump from the loader or the kernel"]
    problems = []
    outside = [i for i in range(4096) if not bootlib.in_keep_list(i)]
    if any(before[i] == 0 for i in outside):
        problems.append("the loader's dirty page has zero bytes outside the keep list: the test proves nothing")
    for i in range(4096):
        if i in CURSOR or i in ENTRY_SCRATCH or i in RSDP:
            continue
        if bootlib.in_keep_list(i):
            if before[i] != after[i] and not (i == LOADFLAGS and (before[i] ^ after[i]) == 0x02):
                problems.append(f"keep-list byte 0x{i:03x} changed from 0x{before[i]:02x} to 0x{after[i]:02x}")
        elif after[i] != 0:
            problems.append(f"byte 0x{i:03x} outside the keep list is 0x{after[i]:02x}, not 0")
    return problems[:20]


def check_boot_flags(result: bootlib.BootResult, features: StubFeatures) -> list[str]:
    """With nokaslr KASLR_FLAG is clear; rsdp_address names the firmware's
    RSDP once the search is in the stub, and is 0 before."""
    problems = []
    if result.number("loadflags") & 0x02:
        problems.append(f"KASLR_FLAG set in loadflags {result.report['loadflags']} although nokaslr was given")
    if features.rsdp_search:
        problems += check_values(result, {"rsdp_signature": "valid"})
    else:
        problems += check_values(result, {"rsdp_address": "0x0000000000000000"})
    return problems


def check_serial_quiet(result: bootlib.BootResult) -> list[str]:
    """Without earlyprintk= or console= the image sends nothing to COM1."""
    written = bootlib.image_serial_bytes(result.serials_raw[0]) if result.serials_raw else None
    if written:
        return [f"the image wrote {len(written)} bytes to COM1 without a serial console option: {written[:80]!r}"]
    return []


def check_values(result: bootlib.BootResult, expected: dict[str, str]) -> list[str]:
    return [f"{key}: {result.report.get(key)!r}, expected {value!r}"
            for key, value in expected.items() if result.report.get(key) != value]


def finish(problems: list[str], result: bootlib.BootResult | None = None) -> None:
    if problems:
        raise CaseFailed(problems, result)


# ---------------------------------------------------------------- image cases


def image_boot(ctx: Context, name: str, load: int | None = None, options: str = "", append: str = BASE_APPEND,
               **kwargs):
    """Boots the image around the test kernel. The loader hands ES, FS and GS
    over as 0x20 (its second flat data selector), so that the kernel's checks
    show that the image loads its own selectors."""
    if not ctx.image.is_file():
        raise CaseFailed([f"missing image {ctx.image} (build the boot_fixtures target)"])
    info = bootlib.image_info(ctx.image)
    load_words = [f"load=0x{load:x}"] if load is not None else []
    result = ctx.boot(name, loader_options=load_words + options.split(), append=append, **kwargs)
    output = info.output_for(info.code32_start if load is None else load)
    return result, info, output, StubFeatures.of(ctx.stub_elf)


def good_image_problems(ctx: Context, name: str, load: int | None = None, options: str = "",
                        screen: str = "b8000") -> tuple[list[str], bootlib.BootResult]:
    """What is wrong with a boot that must reach the kernel, at the expected
    place (the image's own alignment applies), with the expected screen and
    the page as the loader built it."""
    result, info, output, features = image_boot(ctx, name, load, options)
    problems = check_kernel_pass(result)
    if result.reached_kernel:
        problems += check_placement(result, info, output)
        problems += check_screen(result, good_boot_lines(info, output, features), screen, info, output)
        problems += check_values(result, {"cmdline": BASE_APPEND, "type_of_loader": "0xff",
                                          "cmd_line_ptr_high": "0x00000000"})
        problems += check_boot_flags(result, features)
        problems += check_serial_quiet(result)
        if "dirty" not in options:
            problems += check_page_kept(result)
    return problems, result


def good_image_boot(ctx: Context, name: str, load: int | None = None, options: str = "",
                    screen: str = "b8000") -> bootlib.BootResult:
    problems, result = good_image_problems(ctx, name, load, options, screen)
    finish(problems, result)
    return result


def case_default(ctx: Context):
    """Loaded at code32_start (1 MiB): the kernel runs at 16 MiB unrelocated."""
    good_image_boot(ctx, "default")


def case_load_17m(ctx: Context):
    """Loaded at 17 MiB: output rounded up to 18 MiB, relocations applied."""
    good_image_boot(ctx, "load_17m", load=0x1100000)


def case_load_32m(ctx: Context):
    """Loaded at 32 MiB, already aligned: output 32 MiB."""
    good_image_boot(ctx, "load_32m", load=0x2000000)


# (run name, load address, the page's kernel_alignment): 0 and 3 (no power
# of two) give way to the image's own 2 MiB.
KERNEL_ALIGNMENTS = [
    ("0_at_0x1030000", 0x1030000, 0),
    ("0_at_32m", 0x2000000, 0),
    ("3_at_17m", 0x1100000, 3),
]


def case_kernel_alignment(ctx: Context):
    """A loader that rewrote kernel_alignment to 0 or 3: the image rounds up
    to its own 2 MiB. Loaded at 0x1030000 with 0 the kernel runs at 18 MiB
    (a mask of 0 would force 16 MiB, and the move would overwrite the
    image's own code), at 32 MiB with 0 it stays at 32 MiB, at 17 MiB with 3
    it runs at 18 MiB."""
    def run(job):
        name, load, alignment = job
        problems, result = good_image_problems(ctx, f"kernel_alignment_{name}", load=load,
                                               options=f"kernel_alignment={alignment}")
        if result.reached_kernel and result.number("kernel_alignment") != alignment:
            problems.append(f"the page's kernel_alignment is {result.report['kernel_alignment']}, "
                            f"the loader wrote {alignment}")
        return [f"{name}: {p}" for p in problems] + ([result.describe()] if problems else [])
    finish([p for problems in boot_many(KERNEL_ALIGNMENTS, run) for p in problems])


def case_dirty_page(ctx: Context):
    """A dirty page is cleaned: keep-list fields survive, the rest is 0."""
    result = good_image_boot(ctx, "dirty_page", options="dirty")
    finish(check_page_cleaned(result) + check_values(result, {"dirty_marker": "0x00"}), result)


def case_screen_off(ctx: Context):
    """text_rows 0: nothing reaches text memory and the CRT is not touched."""
    result, info, output, features = image_boot(ctx, "screen_off", options="screen=off")
    problems = check_kernel_pass(result)
    if result.reached_kernel:
        problems += check_placement(result, info, output)
        problems += bootlib.expect_lines(result.screen_lines("b8000"), [], "screen b8000")
        problems += check_values(result, {"cursor_x": "0x00", "cursor_y": "0x00", "text_rows": "0x00",
                                          "hw_cursor_3d4": "0x0123"})
        problems += check_page_kept(result)
    finish(problems, result)


def case_mono(ctx: Context):
    """Video mode 7: the text goes to 0xb0000 and the cursor through 0x3b4."""
    good_image_boot(ctx, "mono", options="mono", screen="b0000")


def case_cursor_scroll(ctx: Context):
    """The cursor starts on row 20: the boot's lines begin there and scroll
    the screen; the cursor ends on the last row."""
    start_row = 20
    result, info, output, features = image_boot(ctx, "cursor_scroll", options=f"cursor=0:{start_row}")
    problems = check_kernel_pass(result)
    if result.reached_kernel:
        lines = good_boot_lines(info, output, features)
        # The screen after writing the lines from start_row on, each ending
        # with a line break: a break on the last row scrolls.
        screen, y = [""] * bootlib.TEXT_ROWS, start_row
        for line in lines:
            screen[y] = line
            if y + 1 < bootlib.TEXT_ROWS:
                y += 1
            else:
                screen = screen[1:] + [""]
        expected = screen
        while expected and expected[-1] == "":
            expected.pop()
        problems += bootlib.expect_lines(result.screen_lines("b8000"), expected, "screen b8000")
        problems += check_values(result, {"cursor_x": "0x00", "cursor_y": f"0x{bootlib.TEXT_ROWS - 1:02x}",
                                          "hw_cursor_3d4": f"0x{(bootlib.TEXT_ROWS - 1) * 80:04x}"})
    finish(problems, result)


def case_screen_geometry(ctx: Context):
    """A loader's screen that does not fit text memory, or a cursor off the
    screen: 255 columns by 255 rows keep their columns and get the 64 rows
    that fit in 32 KiB, so the cursor on row 250 starts on row 63 and ends
    there; on 80 by 25 a cursor at (200, 30) starts on the last row."""
    problems = []
    result = None
    for name, options, cols, row in (("screen_geometry_255x255", "geometry=255:255 cursor=0:250", 255, 63),
                                     ("screen_geometry_cursor_off", "cursor=200:30", 80, 24)):
        result, info, output, features = image_boot(ctx, name, options=options)
        problems += [f"{name}: {p}" for p in check_kernel_pass(result)]
        if result.reached_kernel:
            problems += [f"{name}: {p}" for p in check_values(result, {
                "cursor_x": "0x00", "cursor_y": f"0x{row:02x}", "hw_cursor_3d4": f"0x{row * cols:04x}"})]
    finish(problems, result)


def case_interrupts_on(ctx: Context):
    """Entered with interrupts on: the hand-off has them off."""
    good_image_boot(ctx, "interrupts_on", options="sti")


def case_flags_at_entry(ctx: Context):
    """Entered with DF, NT, AC and ID set: the hand-off has every system flag 0."""
    good_image_boot(ctx, "flags_at_entry", options="eflags=0x244400")


def damaged_payload_halt(ctx: Context, name: str, damage) -> None:
    """Boots a copy of the image that damage(image, copy) wrote: "uncompression
    error", a halt, no kernel."""
    if not ctx.image.is_file():
        raise CaseFailed([f"missing image {ctx.image}"])
    damaged = ctx.runs / f"{name}.img"
    damage(ctx.image, damaged)
    info = bootlib.image_info(ctx.image)
    output = info.output_for(info.code32_start)
    result = ctx.boot(name, image=damaged, append=BASE_APPEND)
    features = StubFeatures.of(ctx.stub_elf)
    problems = []
    if result.reached_kernel or "TEST-KERNEL BEGIN" in result.serial:
        problems.append("the damaged image reached the kernel")
    if result.status != "halted":
        problems.append(f"expected a halt, got status {result.status}")
    lines = result.screen_lines("b8000")
    problems += bootlib.expect_lines(lines, halt_lines(info, output, features, "uncompression error"), "screen b8000")
    problems += check_input_data(info, output, lines)
    finish(problems, result)


def case_corrupt_payload(ctx: Context):
    """Damaged deflate data: "uncompression error", a halt, no kernel."""
    damaged_payload_halt(ctx, "corrupt_payload", bootlib.corrupt_payload)


def case_short_payload(ctx: Context):
    """A deflate stream that ends after half of output_len bytes (the ELF
    file's segments whole, the relocation list missing): "uncompression
    error", a halt, no kernel."""
    def first_half(image, copy):
        content = bootlib.payload_content(image)
        bootlib.replace_payload(image, copy, content[:len(content) // 2])
    damaged_payload_halt(ctx, "short_payload", first_half)


# ---------------------------------------------------------------- several boots


def boot_many(jobs: list, run, workers: int = 4) -> list:
    """Runs run(job) for each job, a few QEMU instances at a time; the
    results come back in the order of the jobs."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(workers, max(1, len(jobs)))) as pool:
        return list(pool.map(run, jobs))


# ---------------------------------------------------------------- the load-address choice

KASLR_LIMIT = 0x20000000        # 512 MiB: the end of what a random placement may use
SLOT = 0x200000                 # 2 MiB
KASLR_MEMORY_MIB = 1024
MIB = 0x100000


def random_source_text(result: bootlib.BootResult) -> str:
    """The line of the random draw, from the processor features that the
    test kernel saw (RDRAND: CPUID 1 ECX bit 30; time-stamp counter: EDX
    bit 4). QEMU's RDRAND never fails, so the i8254 stands in only when
    both are missing."""
    ecx = int(result.report.get("cpuid_1_ecx", "0"), 0)
    edx = int(result.report.get("cpuid_1_edx", "0"), 0)
    rdrand, tsc = bool(ecx & 1 << 30), bool(edx & 1 << 4)
    words = (" RDRAND" if rdrand else "") + (" RDTSC" if tsc else "") + ("" if rdrand or tsc else " i8254")
    return f"Physical KASLR using{words}...\n"


def console_value(lines: list[str], label: str) -> int | None:
    for line in lines:
        m = re.fullmatch(rf"{label}: 0x([0-9a-f]{{8}})", line.rstrip())
        if m:
            return int(m.group(1), 16)
    return None


@dataclasses.dataclass
class PlacementRules:
    """Where a random placement may put the kernel: 2 MiB-aligned addresses
    a, at or above the minimum, with [a, a + needed) inside one RAM range of
    the memory map and below the limit, overlapping no avoided range (a
    range {s, n} is in the way when s < a + needed and s + n > a)."""
    minimum: int
    limit: int
    needed: int
    ram: list[tuple[int, int]]                 # (start, end)
    avoid: list[tuple[str, int, int]]          # (what, start, size)

    def violations(self, address: int) -> list[str]:
        problems = []
        end = address + self.needed
        if address % SLOT:
            problems.append(f"0x{address:x} is not 2 MiB-aligned")
        if address < self.minimum:
            problems.append(f"0x{address:x} lies below the minimum 0x{self.minimum:x}")
        if end > self.limit:
            problems.append(f"0x{address:x} + needed_size 0x{self.needed:x} ends beyond the limit 0x{self.limit:x}")
        if not any(start <= address and end <= ram_end for start, ram_end in self.ram):
            problems.append(f"[0x{address:x}, 0x{end:x}) is not inside one RAM range of the memory map")
        for what, start, size in self.avoid:
            if start < end and start + size > address:
                problems.append(f"[0x{address:x}, 0x{end:x}) overlaps {what} [0x{start:x}, 0x{start + size:x})")
        return problems

    def slots(self) -> list[int]:
        found = set()
        for start, end in self.ram:
            first = (max(start, self.minimum) + SLOT - 1) // SLOT * SLOT
            for a in range(first, min(end, self.limit) - self.needed + 1, SLOT):
                if not self.violations(a):
                    found.add(a)
        return sorted(found)


def report_setup_data(result: bootlib.BootResult) -> list[tuple[str, int, int]]:
    """The setup_data nodes ({address, len + 16}) and the blobs of indirect
    nodes that the test kernel listed."""
    ranges = []
    for key, value in result.report.items():
        m = re.fullmatch(r"setup_data_node\[(\d+)\]", key)
        v = re.fullmatch(r"0x([0-9a-f]+) type=0x[0-9a-f]+ len=0x([0-9a-f]+) next=0x[0-9a-f]+", value)
        if m and v:
            ranges.append((f"setup_data node {m.group(1)}", int(v.group(1), 16), (int(v.group(2), 16) + 16) & 0xFFFFFFFF))
        m = re.fullmatch(r"setup_data_target\[(\d+)\]", key)
        v = re.fullmatch(r"type=0x([0-9a-f]+) len=0x([0-9a-f]+) addr=0x([0-9a-f]+)", value)
        if m and v and int(v.group(1), 16) != 0x80000000:
            ranges.append((f"setup_data blob {m.group(1)}", int(v.group(3), 16), int(v.group(2), 16)))
    return ranges


def placement_rules(result: bootlib.BootResult, info: bootlib.ImageInfo, output: int, limit: int = KASLR_LIMIT,
                    avoid: tuple = ()) -> PlacementRules:
    """The rules of one boot, from what the loader, the image and the kernel
    reported: the memory map, the page, the command line, the RAM disk,
    the setup_data chain and the decompressor's work area (from input_data
    to output + init_size), plus the ranges the test asked to avoid."""
    r = result.report
    ram = []
    for key, value in r.items():
        if re.fullmatch(r"e820\[\d+\]", key):
            base, length, kind = value.split()
            if kind == "1":
                ram.append((int(base, 16), int(base, 16) + int(length, 16)))
    ranges = list(avoid)
    input_data = console_value(result.screen_lines() or result.console, "input_data")
    if input_data is not None:
        ranges.append(("the moved copy and work area", input_data, output + int(r["init_size"], 16) - input_data))
    if int(r.get("ramdisk_size", "0"), 16):
        ranges.append(("the RAM disk", int(r["ramdisk_image"], 16), int(r["ramdisk_size"], 16)))
    if int(r.get("cmd_line_ptr", "0"), 16):
        ranges.append(("the command line", int(r["cmd_line_ptr"], 16), min(int(r.get("cmdline_length", "0")), 2047) + 1))
    ranges.append(("the page", int(r["page_address"], 16), 4096))
    ranges += report_setup_data(result)
    minimum = (min(output, KASLR_LIMIT) + SLOT - 1) // SLOT * SLOT
    return PlacementRules(minimum=minimum, limit=limit, needed=info.needed_size, ram=ram, avoid=ranges)


@dataclasses.dataclass
class KaslrBoot:
    result: bootlib.BootResult
    address: int | None
    rules: PlacementRules | None
    problems: list[str]


def kaslr_boot(ctx: Context, name: str, load: int | None = None, options: str = "", append: str = "",
               limit: int = KASLR_LIMIT, avoid: tuple = (), memory_mib: int = KASLR_MEMORY_MIB,
               **kwargs) -> KaslrBoot:
    """One boot without nokaslr that must place the kernel at random: the
    kernel passes, KASLR_FLAG is set, the console shows the draw's line and
    the relocation, and the address keeps every rule of placement_rules."""
    result, info, output, features = image_boot(ctx, name, load, options, append=append, memory_mib=memory_mib,
                                                **kwargs)
    problems = check_kernel_pass(result)
    address = rules = None
    if result.reached_kernel:
        address = result.number("kernel_load_address")
        rules = placement_rules(result, info, output, limit, avoid)
        if not any(what == "the moved copy and work area" for what, _, _ in rules.avoid):
            problems.append("no input_data line: the work area is unknown")
        problems += rules.violations(address)
        if result.number("kernel_entry") != address + info.entry_offset:
            problems.append(f"kernel entered at {result.report['kernel_entry']}, not at its load address + entry_offset")
        if not result.number("loadflags") & 0x02:
            problems.append(f"KASLR_FLAG clear in loadflags {result.report['loadflags']} after a random placement")
        expected = good_boot_lines(info, output, features, random_source_text(result), placed=address)
        if "screen=off" not in options:
            problems += check_screen(result, expected, "b8000", info, output)
        if "nocmdline" in options.split():
            problems += check_values(result, {"cmd_line_ptr": "0x00000000"})
        else:
            problems += check_values(result, {"cmdline": bootlib.escape(append)})
        problems += check_page_kept(result)
    return KaslrBoot(result, address, rules, [f"{name}: {p}" for p in problems])


def kaslr_boots(ctx: Context, name: str, count: int, **kwargs) -> list[KaslrBoot]:
    return boot_many(list(range(count)), lambda i: kaslr_boot(ctx, f"{name}_{i}", **kwargs))


def finish_boots(boots: list[KaslrBoot], problems: list[str] = ()) -> None:
    problems = list(problems)
    failed = None
    for b in boots:
        problems += b.problems
        if b.problems and failed is None:
            failed = b.result
    finish(problems, failed)


def expect_slots(boots: list[KaslrBoot], wanted: list[int]) -> list[str]:
    """The set-up leaves exactly the slots the test meant to leave (so that
    a placement that ignored an avoided range would show), and every boot
    took one of them."""
    problems = []
    for b in boots:
        if b.rules is not None and b.rules.slots() != wanted:
            problems.append(f"the set-up leaves the slots {[hex(a) for a in b.rules.slots()]}, "
                            f"expected {[hex(a) for a in wanted]}")
            break
    return problems


def case_kaslr_random(ctx: Context):
    """Eight boots without nokaslr (1 GiB): 2 MiB-aligned addresses at or
    above 16 MiB, ending at or below 512 MiB, clear of everything the boot
    uses, KASLR_FLAG set, and several different addresses."""
    boots = kaslr_boots(ctx, "kaslr_random", 8)
    addresses = [b.address for b in boots if b.address is not None]
    problems = []
    if len(addresses) == len(boots) and len(set(addresses)) < len(boots) // 2:
        problems.append(f"only {len(set(addresses))} different addresses in {len(boots)} boots: "
                        f"{[hex(a) for a in addresses]}")
    for b in boots:
        if b.rules is not None and len(b.rules.slots()) < 200:
            problems.append(f"only {len(b.rules.slots())} slots in 1 GiB: the memory map is not what the test expects")
            break
    finish_boots(boots, problems)


def kaslr_survey(ctx: Context, boots: int, options: str = "", append: str = "", memory_mib: int = KASLR_MEMORY_MIB,
                 qemu_args: tuple = ()) -> tuple[list[KaslrBoot], list[int]]:
    """For run.py's kaslr command: many boots, their addresses and the slots
    that were open to them."""
    done = boot_many(list(range(boots)), lambda i: kaslr_boot(ctx, f"kaslr_survey_{i}", options=options, append=append,
                                                               memory_mib=memory_mib, qemu_args=qemu_args))
    slots = next((b.rules.slots() for b in done if b.rules is not None), [])
    return done, slots


def case_kaslr_nokaslr(ctx: Context):
    """The bare word nokaslr keeps the kernel at the default address with
    the warning and without KASLR_FLAG; nokaslr=1 is not that word, and
    without a command line (cmd_line_ptr 0) there is no word at all: the
    kernel moves."""
    result, info, output, features = image_boot(ctx, "kaslr_nokaslr", append="nokaslr", memory_mib=KASLR_MEMORY_MIB)
    problems = check_kernel_pass(result)
    if result.reached_kernel:
        problems += check_placement(result, info, output)
        problems += check_screen(result, good_boot_lines(info, output, features), "b8000", info, output)
        problems += check_boot_flags(result, features)
    moved = boot_many([("kaslr_nokaslr_1", "", "nokaslr=1"), ("kaslr_nokaslr_nocmdline", "nocmdline", "nokaslr")],
                      lambda job: kaslr_boot(ctx, job[0], options=job[1], append=job[2]))
    finish_boots(moved, problems)


# The memory map of the avoidance tests: low memory, 1 MiB to 16 MiB (the
# loader, the page, the command line), and a window of RAM at WINDOW whose
# slots the test fills.
WINDOW = 64 * MIB


def window_map(window_mib: int, start: int = WINDOW) -> str:
    return f"e820=0:0x9fc00:1 e820=0x100000:0xf00000:1 e820=0x{start:x}:0x{window_mib * MIB:x}:1"


def case_kaslr_mem_limit(ctx: Context):
    """mem=128M: every placement ends at or below 128 MiB."""
    boots = kaslr_boots(ctx, "kaslr_mem_limit", 4, append="mem=128M", limit=128 * MIB)
    # 18-126 MiB; without the limit 192 more slots up to 510 MiB would be open.
    finish_boots(boots, expect_slots(boots, [a * MIB for a in range(18, 127, 2)]))


def case_kaslr_memmap(ctx: Context):
    """memmap=64M$64M and memmap=2M!130M, then efi_fake_mem=64M@64M:0x40000
    (specific-purpose memory) in place of the first, the same after a mem=
    that names no size, and memmap=128M$0 (a region at 0, not a limit): the
    regions are avoided. With RAM [64 MiB, 136 MiB) only 128, 132 and
    134 MiB remain."""
    # (name, command line, the first region as (start, size))
    setups = [("memmap", "memmap=64M$64M memmap=2M!130M", (64 * MIB, 64 * MIB)),
              ("efi_fake_mem", "efi_fake_mem=64M@64M:0x40000 memmap=2M!130M", (64 * MIB, 64 * MIB)),
              ("after_mem_xyz", "mem=xyz memmap=64M$64M memmap=2M!130M", (64 * MIB, 64 * MIB)),
              ("at_0", "memmap=128M$0 memmap=2M!130M", (0, 128 * MIB))]
    jobs = [(name, append, first, i) for name, append, first in setups for i in range(4)]
    boots = boot_many(jobs, lambda job: kaslr_boot(
        ctx, f"kaslr_memmap_{job[0]}_{job[3]}", options=window_map(72), append=job[1],
        avoid=((f"the first region of {job[1]!r}", *job[2]), ("memmap=2M!130M", 130 * MIB, 2 * MIB))))
    finish_boots(boots, expect_slots(boots, [128 * MIB, 132 * MIB, 134 * MIB]))


def case_kaslr_setup_data(ctx: Context):
    """A setup_data node that covers [64 MiB, 80 MiB) and the 14 MiB blob
    of an indirect node from 80 MiB are avoided: of RAM [64 MiB, 96 MiB)
    only 94 MiB remains."""
    options = window_map(32) + " sd=0x4000000:5:0xfffff0 sdi=0x3000000:7:0x5000000:0xe00000"
    boots = kaslr_boots(ctx, "kaslr_setup_data", 4, options=options)
    problems = expect_slots(boots, [94 * MIB])
    for b in boots[:1]:
        if b.result.reached_kernel and len(report_setup_data(b.result)) != 3:
            problems.append(f"the kernel reports setup_data {report_setup_data(b.result)}, expected two nodes and a blob")
    finish_boots(boots, problems)


def case_kaslr_loader_ranges(ctx: Context):
    """The RAM disk, the page and the command line are avoided: in RAM
    [64 MiB, 78 MiB) the RAM disk covers 64-70 MiB, the page 72 MiB and the
    command line 74 MiB, so only 76 MiB remains (eight boots: one that
    ignored the page or the command line would show with odds of 255 in 256)."""
    ramdisk = ctx.runs / "kaslr_loader_ranges.ramdisk"
    ramdisk.write_bytes(bytes((i * 89 + 3) & 0xFF for i in range(6 * MIB + 0x1000)))
    options = window_map(14) + f" ramdisk=0x{WINDOW:x} page=0x{72 * MIB + 0x10000:x} cmdline=0x{74 * MIB + 0x800:x}"
    boots = kaslr_boots(ctx, "kaslr_loader_ranges", 8, options=options, append="loader ranges", ramdisk=ramdisk)
    finish_boots(boots, expect_slots(boots, [76 * MIB]))


def case_kaslr_minimum(ctx: Context):
    """Loaded at 64 MiB: the minimum is 64 MiB, and the moved copy and work
    area just above it take that slot; of RAM [1 MiB, 68 MiB) only 66 MiB
    remains (eight boots: one that ignored the work area would show with
    odds of 255 in 256)."""
    options = "e820=0:0x9fc00:1 e820=0x100000:0x4300000:1"
    boots = kaslr_boots(ctx, "kaslr_minimum", 8, load=WINDOW, options=options)
    finish_boots(boots, expect_slots(boots, [66 * MIB]))


def case_kaslr_high_load(ctx: Context):
    """Loaded high (1 GiB machine): at 496 MiB the choice keeps to
    [496 MiB, 512 MiB) and the work area takes 496 MiB, so 498-510 MiB
    remain; at 768 MiB (minimum 512 MiB) there is no room and the kernel
    stays; at 892 MiB the early heap still lies below 896 MiB, at 896 MiB
    it does not: "Destination address too large"."""
    boots = kaslr_boots(ctx, "kaslr_high_load", 4, load=0x1F000000)
    problems = expect_slots(boots, [a * MIB for a in range(498, 511, 2)])

    def stays(job):
        name, load, halt = job
        result, info, output, features = image_boot(ctx, f"kaslr_high_load_{name}", load=load, append="",
                                                    memory_mib=KASLR_MEMORY_MIB)
        if halt:
            p = [] if result.status == "halted" else [f"expected a halt, got status {result.status}"]
            # fatal_halt follows the warning at once: the halt's lines end the text.
            lines = opening_lines(info, output, features, NO_ROOM + warning_text(halt) + " -- System halted")
            p += bootlib.expect_lines(result.screen_lines("b8000"), lines, "screen b8000")
        else:
            p = check_kernel_pass(result)
            if result.reached_kernel:
                p += check_placement(result, info, output)
                p += check_screen(result, good_boot_lines(info, output, features, NO_ROOM), "b8000", info, output)
        return [f"{name}: {x}" for x in p] + ([result.describe()] if p else [])
    jobs = [("768m", 0x30000000, None), ("892m", 0x37C00000, None), ("896m", 0x38000000, "Destination address too large")]
    problems += [p for found in boot_many(jobs, stays) for p in found]
    finish_boots(boots, problems)


# (run name, QEMU processor model and further arguments, the draw's line):
# the sources follow the model.
KASLR_CPUS = [
    ("pentium3", ("-cpu", "pentium3"), "Physical KASLR using RDTSC...\n"),
    ("max", ("-cpu", "max"), "Physical KASLR using RDRAND RDTSC...\n"),
    ("pentium3_notsc", ("-cpu", "pentium3,-tsc"), "Physical KASLR using i8254...\n"),
    ("pentium3_rdrand_notsc", ("-cpu", "pentium3,+rdrand,-tsc"), "Physical KASLR using RDRAND...\n"),
    # Nothing answers at port 0x40 either: every read gives 0xff, the null
    # count never clears, and the read-back ends at its bound.
    ("pentium3_notsc_nopit", ("-cpu", "pentium3,-tsc", "-machine", "pit=off"), "Physical KASLR using i8254...\n"),
]


def case_kaslr_cpu_models(ctx: Context):
    """The draw names the sources the processor has: RDTSC alone
    (pentium3), RDRAND and RDTSC (max), the i8254 without either (also with
    no timer at all behind its ports), RDRAND alone; each boot still places
    the kernel by the rules."""
    boots = boot_many(KASLR_CPUS, lambda job: kaslr_boot(ctx, "kaslr_cpu_" + job[0], qemu_args=list(job[1])))
    problems = []
    for (_, args, line), b in zip(KASLR_CPUS, boots):
        if b.result.reached_kernel and random_source_text(b.result) != line:
            problems.append(f"{' '.join(args)}: the processor reports CPUID 1 ECX {b.result.report.get('cpuid_1_ecx')} "
                            f"EDX {b.result.report.get('cpuid_1_edx')}, not the sources of {line.strip()!r}")
    finish_boots(boots, problems)


NO_ROOM = warning_text("Physical KASLR disabled: no suitable memory region!")

# (name, loader options, command line, what the choice writes)
KASLR_FALLBACKS = [
    ("mem_16m", "", "mem=16M", NO_ROOM),
    ("memmap_overflow", "", "memmap=1M!100M,1M!102M memmap=1M!104M memmap=1M!106M memmap=1M!108M",
     "Aborted memory entries scan (more than 4 memmap= args)!\n" + NO_ROOM),
    ("no_free_memory", "e820=0:0x9fc00:1 e820=0x100000:0xf00000:1", "",
     warning_text("Invalid physical address chosen!\n") + NO_ROOM),
]


def case_kaslr_fallback(ctx: Context):
    """No room for a random placement (mem=16M, five memmap= regions, no
    RAM above 16 MiB): the warnings, KASLR_FLAG set all the same, and the
    kernel at the default address."""
    def run(job):
        name, options, append, text = job
        result, info, output, features = image_boot(ctx, f"kaslr_fallback_{name}", options=options, append=append,
                                                    memory_mib=KASLR_MEMORY_MIB)
        problems = check_kernel_pass(result)
        if result.reached_kernel:
            problems += check_placement(result, info, output)
            problems += check_screen(result, good_boot_lines(info, output, features, text), "b8000", info, output)
            if not result.number("loadflags") & 0x02:
                problems.append(f"KASLR_FLAG clear in loadflags {result.report['loadflags']}")
        return [f"{name}: {p}" for p in problems] + ([result.describe()] if problems else [])
    finish([p for problems in boot_many(KASLR_FALLBACKS, run) for p in problems])


# ---------------------------------------------------------------- the serial console


@dataclasses.dataclass
class SerialCase:
    name: str
    append: str
    options: str = ""
    port: int = 0x3F8               # the UART that carries the console
    uart: str = ""                  # what the test kernel must find in it ("lcr=... divisor=...")


PROGRAMMED = "lcr=0x03 ier=0x00 mcr=0x03 fifo=off"   # as serial_port_setup leaves a UART
LOADER_COM1 = "lcr=0x03 ier=0x00 mcr=0x03 fifo=on divisor=0x0001"   # as the loader left COM1

SERIAL_COM1 = [
    SerialCase("earlyprintk_115200", "earlyprintk=serial,115200", uart=f"{PROGRAMMED} divisor=0x0001"),
    SerialCase("console_uart8250", "console=uart8250,io,0x3f8,115200n8 nokaslr", uart=f"{PROGRAMMED} divisor=0x0001"),
    SerialCase("earlyprintk_9600", "earlyprintk=serial nokaslr", uart=f"{PROGRAMMED} divisor=0x000c"),
    # The rate the UART had: divisor 1000 is 115 baud, which is divisor 1001.
    SerialCase("console_keeps_rate", "earlyprintk=vga console=uart,io,0x3f8 nokaslr", options="uartdiv=0x3f8:1000",
               uart=f"{PROGRAMMED} divisor=0x03e9"),
    SerialCase("console_rate_0", "console=uart8250,io,0x3f8,0 nokaslr", uart=f"{PROGRAMMED} divisor=0x000c"),
    # "0X" is no port form: 0X2F8 is read as the rate 760, divisor 151.
    SerialCase("capital_x", "earlyprintk=serial,0X2F8 nokaslr", uart=f"{PROGRAMMED} divisor=0x0097"),
]

# Options that name no serial console: COM1 keeps the loader's set-up and
# gets nothing of the image.
SERIAL_NONE = [
    SerialCase("console_ttys0", "console=ttyS0,115200 nokaslr", port=0, uart=LOADER_COM1),
    SerialCase("earlyprintk_vga", "earlyprintk=vga nokaslr", port=0, uart=LOADER_COM1),
    SerialCase("console_port_0", "console=uart8250,io,0,115200 nokaslr", port=0, uart=LOADER_COM1),
]

SERIAL_COM2 = [
    SerialCase("earlyprintk_ttys1", "earlyprintk=ttyS1 nokaslr", port=0x2F8, uart=f"{PROGRAMMED} divisor=0x000c"),
    SerialCase("earlyprintk_port", "earlyprintk=serial,0x2f8,115200 nokaslr", port=0x2F8,
               uart=f"{PROGRAMMED} divisor=0x0001"),
    SerialCase("console_uart_2f8", "console=uart,io,0x2f8", options="uartdiv=0x2f8:1000", port=0x2F8,
               uart=f"{PROGRAMMED} divisor=0x03e9"),
    SerialCase("serial_ttys1_38400", "earlyprintk=serial,ttyS1,38400 nokaslr", port=0x2F8,
               uart=f"{PROGRAMMED} divisor=0x0003"),
    # With earlyprintk= naming a port, console= is not read.
    SerialCase("earlyprintk_before_console", "earlyprintk=ttyS1 console=uart8250,io,0x3f8,115200n8 nokaslr",
               port=0x2F8, uart=f"{PROGRAMMED} divisor=0x000c"),
]


def serial_boot(ctx: Context, prefix: str, case: SerialCase) -> list[str]:
    """One boot with a serial console: the image's lines reach the case's
    UART exactly as on the screen, each line break as CR LF; the other port
    gets nothing of the image; the UART is programmed as asked."""
    two_ports = case.port != 0x3F8 or prefix == "serial_com2"
    kaslr = "nokaslr" not in case.append.split()
    result, info, output, features = image_boot(ctx, f"{prefix}_{case.name}", options=case.options,
                                                append=case.append, serial_ports=2 if two_ports else 1,
                                                memory_mib=KASLR_MEMORY_MIB)
    problems = check_kernel_pass(result)
    if result.reached_kernel:
        placed = result.number("kernel_load_address")
        expected = good_boot_lines(info, output, features, random_source_text(result) if kaslr else None, placed)
        if kaslr:
            problems += placement_rules(result, info, output).violations(placed)
        else:
            problems += check_placement(result, info, output)
        problems += check_screen(result, expected, "b8000", info, output)
        com1 = bootlib.image_serial_bytes(result.serials_raw[0])
        if com1 is None:
            problems.append("COM1 holds no line 'loader: entering ...'")
        if case.port == 0:
            if com1:
                problems.append(f"COM1 got {len(com1)} bytes of the image without a serial console: {com1[:80]!r}")
            problems += check_values(result, {"uart_3f8": case.uart})
            return [f"{case.name}: {p}" for p in problems] + ([result.describe()] if problems else [])
        if case.port == 0x3F8:
            console, what = com1 or b"", "COM1"
        else:
            console, what = result.serials_raw[1], "COM2"
            if com1:
                problems.append(f"COM1 got {len(com1)} bytes of the image although the console is on COM2: {com1[:80]!r}")
            if "TEST-KERNEL" in result.serials[1] or "loader:" in result.serials[1]:
                problems.append("COM2 carries the loader's or the kernel's lines")
        lines, wire = bootlib.wire_lines(console, what)
        problems += wire + bootlib.expect_lines(lines, expected, what)
        if console and not console.endswith(b").\r\n"):
            problems.append(f"{what} does not end with the line break of the last line: {console[-20:]!r}")
        key = f"uart_{case.port:x}"
        if result.report.get(key) != case.uart:
            problems.append(f"{key}: {result.report.get(key)!r}, expected {case.uart!r}")
        if case.port != 0x3F8 and result.report.get("uart_3f8") != LOADER_COM1:
            problems.append(f"COM1 was reprogrammed: {result.report.get('uart_3f8')!r}, the loader left {LOADER_COM1!r}")
    return [f"{case.name}: {p}" for p in problems] + ([result.describe()] if problems else [])


def case_serial_com1(ctx: Context):
    """earlyprintk=serial[,115200] and console=uart8250,io,0x3f8,... put
    every line of the image on COM1 with CR LF line breaks (with and
    without KASLR); console= without a rate keeps the UART's rate."""
    finish([p for problems in boot_many(SERIAL_COM1, lambda c: serial_boot(ctx, "serial_com1", c)) for p in problems])


def case_serial_com2(ctx: Context):
    """earlyprintk=ttyS1, earlyprintk=serial,0x2f8,... and console=uart,io,0x2f8
    put the image's lines on the second UART and nothing on COM1, whose
    set-up stays the loader's."""
    finish([p for problems in boot_many(SERIAL_COM2, lambda c: serial_boot(ctx, "serial_com2", c)) for p in problems])


def case_serial_none(ctx: Context):
    """console=ttyS0, earlyprintk=vga and console=uart8250,io,0 name no
    UART: nothing of the image reaches COM1, whose set-up stays the loader's."""
    finish([p for problems in boot_many(SERIAL_NONE, lambda c: serial_boot(ctx, "serial_none", c)) for p in problems])


def case_serial_halt(ctx: Context):
    """A damaged payload with earlyprintk=serial,115200: the halt message
    reaches COM1 too, CR LF and all, and nothing follows it."""
    damaged = ctx.runs / "serial_halt.img"
    bootlib.corrupt_payload(ctx.image, damaged)
    info = bootlib.image_info(ctx.image)
    output = info.output_for(info.code32_start)
    result = ctx.boot("serial_halt", image=damaged, append="earlyprintk=serial,115200 nokaslr")
    features = StubFeatures.of(ctx.stub_elf)
    problems = []
    if result.status != "halted" or "TEST-KERNEL BEGIN" in result.serial:
        problems.append(f"expected a halt before the kernel, got status {result.status}")
    console = bootlib.image_serial_bytes(result.serials_raw[0]) or b""
    lines, wire = bootlib.wire_lines(console, "COM1")
    expected = halt_lines(info, output, features, "uncompression error")
    problems += wire + bootlib.expect_lines(lines, expected, "COM1")
    problems += bootlib.expect_lines(result.screen_lines("b8000"), expected, "screen b8000")
    tail = b"\r\n\r\nuncompression error\r\n\r\n -- System halted"
    if not console.endswith(tail):
        problems.append(f"COM1 ends with {console[-60:]!r}, not {tail!r}")
    finish(problems, result)


# ---------------------------------------------------------------- the ACPI RSDP

FIRMWARE_RSDP_AREA = range(0xE0000, 0x100000)

# (name, loader options, where rsdp_address must point, whether the search runs)
RSDP_CASES = [
    ("bios", "", "firmware", True),
    ("ebda", "ebdarsdp=0x200:1", "ebda", True),
    ("ebda_bad_checksum", "ebdarsdp=0x200:0", "firmware", True),
    ("preset", "rsdp=0x123456780", 0x123456780, False),
    ("preset_dirty", "dirty rsdp=0x123456780", "firmware", True),
]


def case_rsdp(ctx: Context):
    """rsdp_address on a BIOS boot: the firmware's RSDP, the first valid one
    of the EBDA and 0xe0000-0xfffff (the test kernel scans for itself); a
    valid RSDP in the EBDA comes first, one with a bad 36-byte checksum is
    passed over; a loader's own value is kept, unless a dirty page loses
    it."""
    def run(job):
        name, options, where, searched = job
        result, info, output, features = image_boot(ctx, f"rsdp_{name}", options=options)
        problems = check_kernel_pass(result)
        if result.reached_kernel:
            r = result.report
            address = result.number("rsdp_address")
            scan = result.number("rsdp_scan")
            ebda = result.number("ebda_segment") * 16
            if where == "firmware":
                if address != scan or address not in FIRMWARE_RSDP_AREA or r.get("rsdp_oem") == "TSTLDR":
                    problems.append(f"rsdp_address 0x{address:x}: not the firmware's RSDP (found at 0x{scan:x})")
            elif where == "ebda":
                if address != ebda + 0x200 or address != scan or r.get("rsdp_oem") != "TSTLDR":
                    problems.append(f"rsdp_address 0x{address:x}: not the EBDA's RSDP at 0x{ebda + 0x200:x}")
            elif address != where:
                problems.append(f"rsdp_address 0x{address:x}: the loader's 0x{where:x} was not kept")
            if address < 0x100000000:
                problems += check_values(result, {"rsdp_signature": "valid", "rsdp_checksum": "valid"})
                if address % 16:
                    problems.append(f"rsdp_address 0x{address:x} is not 16-byte aligned")
            if features.rsdp_search:
                lines = good_boot_lines(info, output, features, rsdp_line=searched)
                problems += check_screen(result, lines, "b8000", info, output)
        return [f"{name}: {p}" for p in problems] + ([result.describe()] if problems else [])
    finish([p for problems in boot_many(RSDP_CASES, run) for p in problems])


# (name, the loader's efisystab=, where the RSDP must come from, the search's
# lines): a UEFI loader's EL32 record with a system table of the loader's
# whose one configuration entry names the loader's RSDP.
EFI_RECORD_RSDP_CASES = [
    ("sound", "efisystab=1:1", "loader", []),
    ("unsigned", "efisystab=0:1", "firmware",
     ["EFI system table has a bad signature.", "Error getting RSDP address."]),
    ("count_huge", "efisystab=1:0x10000000", "firmware",
     ["EFI config table has too many entries.", "Error getting RSDP address."]),
]


def case_rsdp_efi_record(ctx: Context):
    """rsdp_address with a UEFI loader's EL32 record: the ACPI 2.0 entry of
    its configuration table (the loader's RSDP); a system table without its
    signature, or one that counts 0x10000000 entries, is passed over with a
    line saying why, and the firmware's RSDP comes from the BIOS scan."""
    def run(job):
        name, options, where, search_lines = job
        result, info, output, features = image_boot(ctx, f"rsdp_efi_record_{name}", options=options)
        problems = check_kernel_pass(result)
        if result.reached_kernel:
            address = result.number("rsdp_address")
            loader_rsdp = int(result.loader.get("efi_systab_rsdp", "0"), 16)
            if where == "loader" and (address != loader_rsdp or result.report.get("rsdp_oem") != "TSTLDR"):
                problems.append(f"rsdp_address 0x{address:x}: not the loader's RSDP at 0x{loader_rsdp:x}")
            if where == "firmware" and (address != result.number("rsdp_scan") or address not in FIRMWARE_RSDP_AREA):
                problems.append(f"rsdp_address 0x{address:x}: not the firmware's RSDP")
            problems += check_values(result, {"rsdp_signature": "valid", "rsdp_checksum": "valid"})
            if features.rsdp_search:
                lines = good_boot_lines(info, output, features, rsdp_line=search_lines)
                problems += check_screen(result, lines, "b8000", info, output)
        return [f"{name}: {p}" for p in problems] + ([result.describe()] if problems else [])
    finish([p for problems in boot_many(EFI_RECORD_RSDP_CASES, run) for p in problems])


# ---------------------------------------------------------------- the fixtures


def reference_boot(ctx: Context, name: str, output: int = KERNEL_LINK_ADDRESS, options: str = "",
                   append: str = "reference", ramdisk: Path | None = None, **image_args) -> bootlib.BootResult:
    image = ctx.reference_image(name, output=output, **image_args)
    return ctx.boot(name, image=image, loader_options=options.split(), append=append, ramdisk=ramdisk)


# The page of the reference hand-offs that make the UEFI roads' contract:
# placed by the loader (page=), so that EBX can carry its address.
EFI_PAGE = 0x3000000
EFI_STYLE = f"selector=0x18 page=0x{EFI_PAGE:x} el32"

# (name, image arguments, loader options, the hand-off the kernel must recognise)
REFERENCE_GOOD = [
    ("16m", {"output": KERNEL_LINK_ADDRESS}, "selector=0x18", BOOT_PROTOCOL),
    ("18m", {"output": 0x1200000}, "selector=0x18", BOOT_PROTOCOL),
    # EBX = ESI = a page with the EL32 record; the firmware's flat selectors
    # need not be the image's (that interrupts may be on shows in
    # efi_flags_set below: here they would push onto the page, the entry's
    # only stack).
    ("efi", {"ebx": EFI_PAGE}, EFI_STYLE, "efi"),
    ("efi_other_selector", {"ebx": EFI_PAGE, "selector": 0x20}, EFI_STYLE, "efi"),
]


def case_reference_good(ctx: Context):
    """The reference image's good hand-offs pass every check of the test
    kernel, which tells them apart: the boot protocol's at 16 MiB and
    relocated to 18 MiB, the UEFI roads' (EBX = page, EL32) with the image's
    selectors or other flat ones; left-over bytes in the kernel's
    uninitialised data are reported."""
    kernel = bootlib.read_kernel_elf(ctx.kernel_elf)
    problems = []
    for name, image_args, options, handoff in REFERENCE_GOOD:
        output = image_args.get("output", KERNEL_LINK_ADDRESS)
        result = reference_boot(ctx, f"reference_good_{name}", options=options, **image_args)
        p = check_kernel_pass(result, handoff)
        if result.reached_kernel:
            p += [x for x in check_values(result, {
                "kernel_load_address": f"0x{hex32(output)}",
                "kernel_entry": f"0x{hex32(output + kernel.entry_offset)}",
                "bss_at_entry_first_nonzero": "0x00000000",
                "cmdline": "reference",
            })]
            p += check_page_kept(result)
        if p:
            problems += [f"{name}: {x}" for x in p] + [result.describe()]
    finish(problems)


# What the UEFI contract's checks find wrong with a hand-off of the 32-bit
# road, and the boot protocol's with one of the UEFI roads.
NOT_EFI = {"page_efi_loader_el32", "ebx_is_page"}
NOT_BOOT_PROTOCOL = {"ebx_zero"}

# (name, image arguments, loader options, the hand-off recognised, checks that
# must fail). A fault in a contract's own checks leaves neither contract
# whole: the kernel then names the failures of both.
REFERENCE_FAULTS = [
    ("relocations_missing", {"output": 0x1200000, "relocate": False}, "", BOOT_PROTOCOL,
     {"reloc_code", "reloc_rodata", "reloc_data", "reloc_addend", "reloc_last_word"}),
    ("system_flags_set", {"eflags": 0x2 | 0x200 | 0x400 | 0x3000 | 0x4000 | 0x40000 | 0x200000}, "", "none",
     {"eflags_if_clear", "eflags_df_clear", "eflags_iopl_zero", "eflags_nt_clear", "eflags_ac_clear",
      "eflags_id_clear"} | NOT_EFI),
    ("ebx_not_zero", {"ebx": 1}, "", "none", {"ebx_zero"} | NOT_EFI),
    ("other_selector", {"selector": 0x20}, "", "none",
     {"ds_data_selector", "es_data_selector", "fs_data_selector", "gs_data_selector", "ss_data_selector"} | NOT_EFI),
    ("unaligned_output", {"output": 0x1100000}, "", BOOT_PROTOCOL, {"load_address_2mib_aligned"}),
    ("efi_no_el32", {"ebx": EFI_PAGE}, f"selector=0x18 page=0x{EFI_PAGE:x}", "none",
     {"page_efi_loader_el32"} | NOT_BOOT_PROTOCOL),
    ("efi_ebx_not_page", {"ebx": EFI_PAGE + 0x1000}, EFI_STYLE, "none", {"ebx_is_page"} | NOT_BOOT_PROTOCOL),
    ("efi_flags_set", {"ebx": EFI_PAGE, "eflags": 0x2 | 0x200 | 0x400 | 0x4000}, EFI_STYLE, "efi",
     {"eflags_df_clear", "eflags_nt_clear"}),
]


def case_reference_faults(ctx: Context):
    """Each kind of bad hand-off fails exactly the checks made for it, and
    the kernel says which hand-off it recognised."""
    problems = []
    for name, image_args, options, handoff, must_fail in REFERENCE_FAULTS:
        result = reference_boot(ctx, f"reference_{name}", options=options or "selector=0x18", **image_args)
        failed = set(result.failed_checks)
        if result.status != "fail" or failed != must_fail or result.report.get("handoff") != handoff:
            problems.append(f"{name}: status {result.status}, handoff {result.report.get('handoff')!r}, "
                            f"failed checks {sorted(failed)}, expected {handoff!r} and {sorted(must_fail)}")
            problems.append(result.describe())
        elif result.verdict != "TEST-KERNEL FAIL " + " ".join(n for n in result.checks if n in must_fail):
            problems.append(f"{name}: verdict line {result.verdict!r} does not name the failed checks")
    finish(problems)


def case_loader_options(ctx: Context):
    """The loader's plumbing, through the reference image: command line,
    RAM disk, memory map, setup_data nodes, cursor, placement of the page and
    the command line, and the pattern in the memory it leaves (which the
    kernel's uninitialised data shows when the image does not fill it)."""
    ramdisk = ctx.runs / "loader_options.ramdisk"
    ramdisk.write_bytes(bytes((i * 31 + 7) & 0xFF for i in range(40000)))
    append = r"a\b  \"quoted\" tail= x"
    options = ("selector=0x18 cursor=5:3 page=0x3000000 cmdline=0x3001000 "
               "e820=0:0x9fc00:1 e820=0x100000:0xff00000:1 e820=0xfffc0000:0x40000:2 "
               "sd=0x3002000:5:40 sdi=0x3003000:7:0x3004000:100")
    result = reference_boot(ctx, "loader_options", options=options, append=append, ramdisk=ramdisk)
    problems = check_kernel_pass(result)
    if result.reached_kernel:
        problems += check_values(result, {
            "page_address": "0x03000000", "cmd_line_ptr": "0x03001000",
            "cmdline": bootlib.escape(append), "cmdline_length": str(len(append)),
            "cursor_x": "0x05", "cursor_y": "0x03", "hw_cursor_3d4": f"0x{3 * 80 + 5:04x}",
            "e820_count": "0x03",
            "e820[1]": "0x0000000000100000 0x000000000ff00000 1",
            "e820[2]": "0x00000000fffc0000 0x0000000000040000 2",
            "setup_data": "0x0000000003002000",
            "setup_data_node[0]": "0x0000000003002000 type=0x00000005 len=0x00000028 next=0x0000000003003000",
            "setup_data_node[1]": "0x0000000003003000 type=0x80000000 len=0x00000018 next=0x0000000000000000",
            "ramdisk_size": f"0x{len(ramdisk.read_bytes()):08x}",
            "ramdisk_crc32": result.loader.get("ramdisk_crc32"),
            "ramdisk_image": result.loader.get("ramdisk_image"),
        })
        # The RAM disk goes as high as the map allows, page-aligned.
        if result.number("ramdisk_image") != (0x10000000 - 40000) & ~0xFFF:
            problems.append(f"RAM disk at {result.report.get('ramdisk_image')}, not at the top of memory")
        problems += check_page_kept(result)
    result2 = reference_boot(ctx, "loader_nocmdline", options="selector=0x18 nocmdline", append="ignored")
    problems += check_kernel_pass(result2)
    if result2.reached_kernel:
        problems += check_values(result2, {"cmd_line_ptr": "0x00000000"})
        if "cmdline" in result2.report:
            problems.append("a command line was reported although cmd_line_ptr is 0")
    unfilled = reference_boot(ctx, "loader_memory_fill", options="selector=0x18", fill_byte=None)
    fill_problems = check_kernel_pass(unfilled)
    if unfilled.reached_kernel:
        fill_problems += check_values(unfilled, {"bss_at_entry_first_nonzero": "0x00000000"})
    if int(unfilled.loader.get("memory_fill", "0"), 16) < 0x8000000:
        fill_problems.append(f"the loader filled {unfilled.loader.get('memory_fill')} bytes of a 256 MiB machine")
    problems += [f"loader_memory_fill: {p}" for p in fill_problems]
    bad = reference_boot(ctx, "loader_bad_option", options="no-such-option")
    if bad.status != "loader-error" or not any("bad option: no-such-option" in l for l in bad.loader_lines):
        problems.append(f"an unknown loader option gave status {bad.status}, not a loader error")
    finish(problems, result)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}
