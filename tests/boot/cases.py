"""The boot tests: one function per CTest case (``run.py test NAME``).

Each case boots through ``Context.boot`` and returns nothing when all is well;
it raises ``CaseFailed`` with every problem it found otherwise. Expected
screen and serial lines are listed per case (see ``good_boot_lines``), and
lines nobody expected are reported as such.
"""

from __future__ import annotations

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


def opening_lines(info: bootlib.ImageInfo, output: int, features: StubFeatures) -> list:
    """The console lines of a boot up to "Decompressing Orvex... ", with nokaslr."""
    lines = []
    if features.rsdp_search:
        lines.append("No EFI environment detected.")
    lines.append("early console in extract_kernel")
    lines += size_lines(info, output)
    if features.kaslr:
        # print_warning: two line breaks, the message, two line breaks.
        lines += ["", "", "KASLR disabled: 'nokaslr' on cmdline.", ""]
    lines.append("")
    return lines


def good_boot_lines(info: bootlib.ImageInfo, output: int, features: StubFeatures) -> list:
    relocation = "No relocation needed... " if output == KERNEL_LINK_ADDRESS else "Performing relocations... "
    return opening_lines(info, output, features) + [
        "Decompressing Orvex... Parsing ELF... " + relocation + "done.",
        f"Booting the kernel (entry_offset: 0x{hex32(info.entry_offset)}).",
    ]


def halt_lines(info: bootlib.ImageInfo, output: int, features: StubFeatures, message: str) -> list:
    """A fatal halt during decompression: the message framed by blank lines."""
    return opening_lines(info, output, features) + ["Decompressing Orvex...", "", message, "", " -- System halted"]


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


def check_kernel_pass(result: bootlib.BootResult) -> list[str]:
    if result.status == "pass":
        return []
    if result.failed_checks:
        return [f"the test kernel's checks failed: {' '.join(result.failed_checks)}"]
    return [f"the boot did not reach a passing test kernel (status {result.status})"]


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


def good_image_boot(ctx: Context, name: str, load: int | None = None, options: str = "",
                    screen: str = "b8000") -> bootlib.BootResult:
    """A boot that must reach the kernel, at the expected place, with the
    expected screen and the page as the loader built it."""
    result, info, output, features = image_boot(ctx, name, load, options)
    problems = check_kernel_pass(result)
    if result.reached_kernel:
        problems += check_placement(result, info, output)
        problems += check_screen(result, good_boot_lines(info, output, features), screen, info, output)
        problems += check_values(result, {"cmdline": BASE_APPEND, "type_of_loader": "0xff",
                                          "cmd_line_ptr_high": "0x00000000"})
        problems += check_boot_flags(result, features)
        if "dirty" not in options:
            problems += check_page_kept(result)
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


def case_interrupts_on(ctx: Context):
    """Entered with interrupts on: the hand-off has them off."""
    good_image_boot(ctx, "interrupts_on", options="sti")


def case_flags_at_entry(ctx: Context):
    """Entered with DF, NT, AC and ID set: the hand-off has every system flag 0."""
    good_image_boot(ctx, "flags_at_entry", options="eflags=0x244400")


def case_corrupt_payload(ctx: Context):
    """Damaged deflate data: "uncompression error", a halt, no kernel."""
    if not ctx.image.is_file():
        raise CaseFailed([f"missing image {ctx.image}"])
    damaged = ctx.runs / "corrupt_payload.img"
    bootlib.corrupt_payload(ctx.image, damaged)
    info = bootlib.image_info(ctx.image)
    output = info.output_for(info.code32_start)
    result = ctx.boot("corrupt_payload", image=damaged, append=BASE_APPEND)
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


# ---------------------------------------------------------------- the fixtures


def reference_boot(ctx: Context, name: str, output: int = KERNEL_LINK_ADDRESS, options: str = "",
                   append: str = "reference", ramdisk: Path | None = None, **image_args) -> bootlib.BootResult:
    image = ctx.reference_image(name, output=output, **image_args)
    return ctx.boot(name, image=image, loader_options=options.split(), append=append, ramdisk=ramdisk)


def case_reference_good(ctx: Context):
    """The reference image's good hand-off passes every check of the test
    kernel, at 16 MiB and relocated to 18 MiB; left-over bytes in the
    kernel's uninitialised data are reported."""
    kernel = bootlib.read_kernel_elf(ctx.kernel_elf)
    problems = []
    for output in (KERNEL_LINK_ADDRESS, 0x1200000):
        result = reference_boot(ctx, f"reference_good_{output:x}", output=output, options="selector=0x18")
        p = check_kernel_pass(result)
        if result.reached_kernel:
            p += [x for x in check_values(result, {
                "kernel_load_address": f"0x{hex32(output)}",
                "kernel_entry": f"0x{hex32(output + kernel.entry_offset)}",
                "bss_at_entry_first_nonzero": "0x00000000",
                "cmdline": "reference",
            })]
            p += check_page_kept(result)
        if p:
            problems += p + [result.describe()]
    finish(problems)


# (name, image arguments, loader options, checks that must fail)
REFERENCE_FAULTS = [
    ("relocations_missing", {"output": 0x1200000, "relocate": False}, "",
     {"reloc_code", "reloc_rodata", "reloc_data", "reloc_addend", "reloc_last_word"}),
    ("system_flags_set", {"eflags": 0x2 | 0x200 | 0x400 | 0x3000 | 0x4000 | 0x40000 | 0x200000}, "",
     {"eflags_if_clear", "eflags_df_clear", "eflags_iopl_zero", "eflags_nt_clear", "eflags_ac_clear",
      "eflags_id_clear"}),
    ("ebx_not_zero", {"ebx": 1}, "", {"ebx_zero"}),
    ("other_selector", {"selector": 0x20}, "",
     {"ds_data_selector", "es_data_selector", "fs_data_selector", "gs_data_selector", "ss_data_selector"}),
    ("unaligned_output", {"output": 0x1100000}, "", {"load_address_2mib_aligned"}),
]


def case_reference_faults(ctx: Context):
    """Each kind of bad hand-off fails exactly the checks made for it."""
    problems = []
    for name, image_args, options, must_fail in REFERENCE_FAULTS:
        result = reference_boot(ctx, f"reference_{name}", options=options or "selector=0x18", **image_args)
        failed = set(result.failed_checks)
        if result.status != "fail" or failed != must_fail:
            problems.append(f"{name}: status {result.status}, failed checks {sorted(failed)}, "
                            f"expected {sorted(must_fail)}")
            problems.append(result.describe())
        elif result.verdict != "TEST-KERNEL FAIL " + " ".join(n for n in result.checks if n in must_fail):
            problems.append(f"{name}: verdict line {result.verdict!r} does not name the failed checks")
    finish(problems)


def case_loader_options(ctx: Context):
    """The loader's plumbing, through the reference image: command line,
    RAM disk, memory map, setup_data nodes, cursor, placement of the page and
    the command line."""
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
    bad = reference_boot(ctx, "loader_bad_option", options="no-such-option")
    if bad.status != "loader-error" or not any("bad option: no-such-option" in l for l in bad.loader_lines):
        problems.append(f"an unknown loader option gave status {bad.status}, not a loader error")
    finish(problems, result)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}
