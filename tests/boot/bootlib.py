"""Boots images under QEMU and reads what they leave behind.

The building blocks of the boot tests, usable on their own:

- ``image_info(path)``: the header fields of an image file and what its payload
  holds (sizes of the decompressed ELF kernel and its relocation list).
- ``boot(...)``: one QEMU run through the test loader (multiboot, 32-bit road)
  with a timeout; returns a ``BootResult`` with the serial text split into the
  loader's lines, the image's own console lines and the test kernel's report,
  the text screen and the status of the run.
- ``run_qemu(...)`` and ``result_of(...)``: the machine-independent half of
  ``boot``, for other ways of starting the image (firmware, another loader):
  pass the QEMU arguments that say what to boot.
- ``expect_lines(actual, expected)``: an ordered, line-by-line comparison that
  names every missing, wrong and extra line.
- ``page_differences(before, after)``: the byte ranges in which two copies of
  the boot-parameters page differ.

Standard library only.
"""

from __future__ import annotations

import dataclasses
import gzip
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import zlib
from pathlib import Path
from typing import Sequence

QEMU = os.environ.get("QEMU", "qemu-system-i386")

# isa-debug-exit: QEMU exits with (value << 1) | 1.
EXIT_KERNEL_PASS = (0x10 << 1) | 1
EXIT_KERNEL_FAIL = (0x11 << 1) | 1
EXIT_LOADER_ERROR = (0x21 << 1) | 1
EXIT_LOADER_EXCEPTION = (0x22 << 1) | 1

KERNEL_LINK_ADDRESS = 0x1000000
KERNEL_LINK_VIRTUAL = 0xC1000000
TEXT_COLS = 80
TEXT_ROWS = 25
SCREENS = {"b8000": 0xB8000, "b0000": 0xB0000}

# Spans of the boot-parameters page that the image's clean-up of a dirty page
# keeps: (offset, length).
KEEP_LIST = (
    (0x000, 64), (0x040, 20), (0x058, 8), (0x060, 16), (0x080, 16), (0x090, 16),
    (0x0A0, 16), (0x0B0, 16), (0x1C0, 32), (0x1E0, 4), (0x1E4, 4), (0x1E8, 1),
    (0x1E9, 1), (0x1EA, 1), (0x290, 64), (0x1EC, 1), (0x1F1, 123), (0x2D0, 2560),
    (0xD00, 492), (0x13C, 4),
)


class BootError(Exception):
    """The run could not be made (missing file, QEMU failed to start)."""


# ---------------------------------------------------------------- the image


@dataclasses.dataclass
class ImageInfo:
    path: Path
    setup_sects: int
    pm_offset: int          # file offset of the protected-mode part
    pm_size: int
    syssize: int
    version: int
    loadflags: int
    code32_start: int
    kernel_alignment: int
    relocatable_kernel: int
    init_size: int
    payload_offset: int     # from the start of the protected-mode part
    payload_length: int
    output_len: int | None = None          # decompressed payload (gzip ISIZE)
    elf_size: int | None = None
    kernel_total_size: int | None = None   # highest PT_LOAD end - 16 MiB
    entry_offset: int | None = None        # e_entry - 16 MiB
    relocations: list[int] = dataclasses.field(default_factory=list)

    @property
    def needed_size(self) -> int | None:
        if self.output_len is None or self.kernel_total_size is None:
            return None
        return max(self.output_len, self.kernel_total_size)

    def output_for(self, load_address: int) -> int:
        """The output address that the 32-bit entry computes for a load address."""
        align = self.kernel_alignment
        return max((load_address + align - 1) & ~(align - 1) & 0xFFFFFFFF, KERNEL_LINK_ADDRESS)


def image_info(path: str | os.PathLike) -> ImageInfo:
    path = Path(path)
    data = path.read_bytes()
    if len(data) < 0x400 or data[0x202:0x206] != b"HdrS":
        raise BootError(f"{path}: not an image with a boot-protocol header")
    u8 = lambda off: data[off]
    u16 = lambda off: struct.unpack_from("<H", data, off)[0]
    u32 = lambda off: struct.unpack_from("<I", data, off)[0]
    setup_sects = u8(0x1F1) or 4
    pm_offset = (setup_sects + 1) * 512
    info = ImageInfo(
        path=path, setup_sects=setup_sects, pm_offset=pm_offset, pm_size=len(data) - pm_offset,
        syssize=u32(0x1F4), version=u16(0x206), loadflags=u8(0x211), code32_start=u32(0x214),
        kernel_alignment=u32(0x230), relocatable_kernel=u8(0x234), init_size=u32(0x260),
        payload_offset=u32(0x248), payload_length=u32(0x24C))
    start = pm_offset + info.payload_offset
    member = data[start:start + info.payload_length]
    if len(member) >= 18 and member[:3] == b"\x1f\x8b\x08":
        info.output_len = struct.unpack_from("<I", member, len(member) - 4)[0]
        try:
            content = gzip.decompress(member)
        except (OSError, EOFError, zlib.error):
            content = None
        if content is not None:
            _read_payload(info, content)
    return info


def _read_payload(info: ImageInfo, content: bytes) -> None:
    """Fills the ELF and relocation facts from the decompressed payload."""
    if content[:4] != b"\x7fELF":
        return
    e_entry, e_phoff, e_shoff = struct.unpack_from("<III", content, 24)
    e_phentsize, e_phnum, e_shentsize, e_shnum = struct.unpack_from("<HHHH", content, 42)
    info.entry_offset = (e_entry - KERNEL_LINK_ADDRESS) & 0xFFFFFFFF
    top = 0
    for i in range(e_phnum):
        p_type, _, _, p_paddr, _, p_memsz = struct.unpack_from("<IIIIII", content, e_phoff + i * 32)
        if p_type == 1:
            top = max(top, p_paddr + p_memsz)
    info.kernel_total_size = top - KERNEL_LINK_ADDRESS
    info.elf_size = max(e_shoff + e_shnum * e_shentsize, e_phoff + e_phnum * 32)
    words = struct.unpack_from(f"<{(len(content) - info.elf_size) // 4}I", content, info.elf_size)
    if words and words[0] == 0:
        info.relocations = list(words[1:])


@dataclasses.dataclass
class KernelElf:
    """What the reference image needs of a kernel ELF linked with --emit-relocs."""
    entry_offset: int
    segments: list[tuple[int, bytes, int]]   # (offset from 16 MiB, file bytes, memory size)
    relocations: list[int]                   # link-time virtual addresses of R_386_32 words

    @property
    def memory_size(self) -> int:
        return max(off + memsz for off, _, memsz in self.segments)

    @property
    def initialised_size(self) -> int:
        return max(off + len(data) for off, data, _ in self.segments)

    def placed(self, output: int, relocate: bool = True) -> bytes:
        """The kernel's initialised bytes as the image places them at output."""
        image = bytearray(self.initialised_size)
        for off, data, _ in self.segments:
            image[off:off + len(data)] = data
        if relocate:
            delta = (output - KERNEL_LINK_ADDRESS) & 0xFFFFFFFF
            for address in self.relocations:
                at = address - KERNEL_LINK_VIRTUAL
                word = struct.unpack_from("<I", image, at)[0]
                struct.pack_into("<I", image, at, (word + delta) & 0xFFFFFFFF)
        return bytes(image)


def read_kernel_elf(path: str | os.PathLike) -> KernelElf:
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        raise BootError(f"{path}: not an ELF32 file")
    e_entry, e_phoff, e_shoff = struct.unpack_from("<III", data, 24)
    _, e_phnum, _, e_shnum = struct.unpack_from("<HHHH", data, 42)
    segments = []
    for i in range(e_phnum):
        p_type, p_offset, _, p_paddr, p_filesz, p_memsz = struct.unpack_from("<IIIIII", data, e_phoff + i * 32)
        if p_type == 1:
            segments.append((p_paddr - KERNEL_LINK_ADDRESS, data[p_offset:p_offset + p_filesz], p_memsz))
    sections = [struct.unpack_from("<IIIIIIIIII", data, e_shoff + i * 40) for i in range(e_shnum)]
    relocations = []
    for _, sh_type, _, _, sh_offset, sh_size, _, sh_info, _, _ in sections:
        # SHT_REL sections that apply to an allocated (SHF_ALLOC) section.
        if sh_type == 9 and sections[sh_info][2] & 2:
            for r in range(sh_offset, sh_offset + sh_size, 8):
                r_offset, r_info = struct.unpack_from("<II", data, r)
                if r_info & 0xFF == 1:  # R_386_32
                    relocations.append(r_offset)
    return KernelElf(entry_offset=e_entry - KERNEL_LINK_ADDRESS, segments=segments, relocations=sorted(relocations))


def make_reference_image(kernel_elf: str | os.PathLike, entry_bin: str | os.PathLike,
                         output_path: str | os.PathLike, output: int = KERNEL_LINK_ADDRESS,
                         relocate: bool = True, eflags: int = 0x2, ebx: int = 0,
                         selector: int = 0x18, fill_byte: int | None = 0xCC) -> Path:
    """Builds an image whose entry places the kernel at output and jumps to it.

    The hand-off is what its arguments say, so that a test can make a good
    one or one with a single fault (relocation missing, interrupts on, EBX
    non-zero, a wrong selector) and see the test kernel's report. The
    kernel's uninitialised data is filled with fill_byte, as memory that the
    image leaves behind (None: left as the loader left it).
    """
    kernel = read_kernel_elf(kernel_elf)
    entry = Path(entry_bin).read_bytes()
    blob_offset = (len(entry) + 15) & ~15
    blob = kernel.placed(output, relocate)
    fill_size = 0 if fill_byte is None else kernel.memory_size - len(blob)
    params = struct.pack("<10I", output, blob_offset, len(blob), kernel.entry_offset, eflags, ebx, selector,
                         len(blob), fill_size, fill_byte or 0)
    pm = bytearray(entry.ljust(blob_offset, b"\0") + blob)
    pm[4:4 + len(params)] = params
    pm += b"\0" * (-len(pm) % 16)
    setup_sects = 1
    f = bytearray((setup_sects + 1) * 512)
    f[0x1F1] = setup_sects
    struct.pack_into("<I", f, 0x1F4, len(pm) // 16)
    struct.pack_into("<H", f, 0x1FE, 0xAA55)
    f[0x200:0x202] = b"\xeb\x6a"
    f[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", f, 0x206, 0x020F)
    f[0x211] = 0x01
    struct.pack_into("<I", f, 0x214, 0x100000)
    struct.pack_into("<I", f, 0x22C, 0x7FFFFFFF)
    struct.pack_into("<I", f, 0x230, 0x200000)
    f[0x234] = 1
    f[0x235] = 13
    struct.pack_into("<I", f, 0x238, 2047)
    struct.pack_into("<I", f, 0x260, (len(pm) + 0xFFF) & ~0xFFF)
    Path(output_path).write_bytes(bytes(f + pm))
    return Path(output_path)


def elf_symbol_names(path: Path) -> set[str]:
    """Names in the symbol tables of an ELF32 file."""
    data = path.read_bytes()
    e_shoff = struct.unpack_from("<I", data, 32)[0]
    e_shnum = struct.unpack_from("<H", data, 48)[0]
    sections = [struct.unpack_from("<10I", data, e_shoff + i * 40) for i in range(e_shnum)]
    names = set()
    for _, sh_type, _, _, off, size, link, _, _, entsize in sections:
        if sh_type != 2:  # SHT_SYMTAB
            continue
        strtab = sections[link]
        for s in range(off, off + size, entsize or 16):
            st_name = struct.unpack_from("<I", data, s)[0]
            start = strtab[4] + st_name
            names.add(data[start:data.index(b"\0", start)].decode(errors="replace"))
    return names


def corrupt_payload(image: str | os.PathLike, output: str | os.PathLike) -> int:
    """Writes a copy of the image whose deflate data is damaged in the middle.

    The damage (8 inverted bytes) is chosen so that zlib, decoding into
    output_len bytes as the image does, fails: with a data error, with
    output that does not fit, or with a stream that ends before output_len
    bytes. The image reports each as "uncompression error"; damage that
    decodes to a stream of the right length, or that runs out of input, is
    skipped. Returns the file offset of the first damaged byte.
    """
    info = image_info(image)
    if info.output_len is None:
        raise BootError(f"{image}: no gzip payload")
    data = bytearray(Path(image).read_bytes())
    start = info.pm_offset + info.payload_offset
    deflate_start, deflate_end = start + 10, start + info.payload_length - 8
    middle = (deflate_start + deflate_end) // 2
    for step in range(256):
        offset = middle + step * 97
        if offset + 8 > deflate_end:
            break
        trial = bytearray(data)
        for i in range(8):
            trial[offset + i] ^= 0xFF
        if _inflate_fails(bytes(trial[deflate_start:deflate_end]), info.output_len):
            Path(output).write_bytes(trial)
            return offset
    raise BootError(f"{image}: found no damage that the decoder rejects")


def _inflate_fails(stream: bytes, output_len: int) -> bool:
    """Whether inflating stream into output_len bytes fails as the image's
    decode does (zlib's Z_DATA_ERROR, Z_BUF_ERROR for output beyond the
    buffer, or a stream that ends before output_len bytes), rather than
    ending the stream exactly there or running out of input."""
    decoder = zlib.decompressobj(-15)
    try:
        out = decoder.decompress(stream, output_len)
        if decoder.eof:
            return len(out) < output_len
        if len(out) < output_len:
            return False
        # The buffer is full: fails if the rest still yields output.
        return bool(decoder.decompress(decoder.unconsumed_tail, 1))
    except zlib.error:
        return True


def payload_content(image: str | os.PathLike) -> bytes:
    """The decompressed payload of an image: the kernel's ELF file and its
    relocation list."""
    info = image_info(image)
    start = info.pm_offset + info.payload_offset
    return gzip.decompress(Path(image).read_bytes()[start:start + info.payload_length])


def replace_payload(image: str | os.PathLike, output: str | os.PathLike, content: bytes) -> None:
    """Writes a copy of the image whose payload decodes to `content`, with
    everything else (output_len in the stub's build block above all) as
    built: a gzip member of zlib's strongest level in place of the image's
    own, zero bytes after it up to payload_length (the image reads nothing
    past the deflate stream's end). Content that compresses to more than
    the image's payload holds is refused."""
    info = image_info(image)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    member = (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03" + compressor.compress(content) + compressor.flush()
              + struct.pack("<II", zlib.crc32(content), len(content) & 0xFFFFFFFF))
    if len(member) > info.payload_length:
        raise BootError(f"{image}: the new payload takes {len(member)} bytes, the image holds {info.payload_length}")
    data = bytearray(Path(image).read_bytes())
    start = info.pm_offset + info.payload_offset
    data[start:start + info.payload_length] = member + bytes(info.payload_length - len(member))
    Path(output).write_bytes(bytes(data))


# ---------------------------------------------------------------- the run


class KernelReportView:
    """What the test kernel's report says, for any kind of boot result with
    `report` (key: value lines) and `checks` (check NAME pass|fail)."""

    report: dict[str, str]
    checks: dict[str, bool]

    @property
    def reached_kernel(self) -> bool:
        return "kernel_load_address" in self.report

    @property
    def failed_checks(self) -> list[str]:
        return [name for name, ok in self.checks.items() if not ok]

    def number(self, key: str) -> int:
        """A report value as a number ("0x..." or decimal)."""
        return int(self.report[key].split()[0], 0)

    def page(self) -> bytes | None:
        """The page as the kernel received it, from its "page[OFFSET]" lines."""
        return _page_from_lines(self.report)


@dataclasses.dataclass
class BootResult(KernelReportView):
    status: str                    # pass, fail, halted, timeout, reset, loader-error, exception, exited
    exit_code: int | None
    serial: str                    # COM1 as received, line ends normalised to "\n"
    serials: list[str]             # every serial port, COM1 first
    loader: dict[str, str]         # "loader: key: value" lines
    loader_lines: list[str]
    console: list[str]             # other COM1 lines before the report (the image's serial console)
    report: dict[str, str]         # the test kernel's "key: value" lines
    checks: dict[str, bool]        # the test kernel's "check NAME pass|fail" lines
    verdict: str | None            # "TEST-KERNEL PASS" / "TEST-KERNEL FAIL ..." or None
    screens: dict[str, list[str] | None]   # 25 rows per text buffer, None when unmapped / unknown
    workdir: Path
    qemu_log: str
    command: list[str]
    serials_raw: list[bytes] = dataclasses.field(default_factory=list)   # every serial port, unaltered

    def loader_page(self) -> bytes | None:
        return _page_from_lines(self.loader)

    def screen_lines(self, name: str | None = None) -> list[str]:
        """The rows of the text screen in use, trailing blank rows dropped."""
        if name is None:
            name = "b0000" if self.report.get("video_mode") == "0x07" or (
                self.screens.get("b8000") is None and self.screens.get("b0000")) else "b8000"
        rows = list(self.screens.get(name) or [])
        while rows and not rows[-1].strip():
            rows.pop()
        return rows

    def describe(self) -> str:
        """A few lines that say what happened, for failure messages."""
        lines = [f"status: {self.status} (exit code {self.exit_code}); artefacts in {self.workdir}"]
        if self.verdict:
            lines.append(self.verdict)
        errors = [l for l in self.loader_lines if "error" in l or "unexpected" in l]
        lines += errors
        if not self.reached_kernel:
            rows = self.screen_lines()
            if rows:
                lines.append("text screen:")
                lines += ["  | " + r for r in rows]
            if self.console:
                lines.append("serial console:")
                lines += ["  | " + r for r in self.console[-30:]]
        if self.status == "reset" and self.qemu_log:
            lines.append("QEMU log (tail):")
            lines += ["  " + l for l in self.qemu_log.splitlines()[-25:]]
        return "\n".join(lines)


def _page_from_lines(values: dict[str, str]) -> bytes | None:
    lines = {k: v for k, v in values.items() if re.fullmatch(r"page\[[0-9a-f]+\]", k)}
    if not lines:
        return None
    page = bytearray(4096)
    for key, value in lines.items():
        offset = int(key[5:-1], 16)
        row = bytes.fromhex(value.strip())
        page[offset:offset + len(row)] = row
    return bytes(page)


def escape(text: str) -> str:
    """The fixtures' form of a text value: \\xNN outside printable ASCII and for \\."""
    return "".join(c if 0x20 <= ord(c) < 0x7F and c != "\\" else f"\\x{ord(c):02x}" for c in text)


def unescape(text: str) -> str:
    """Undoes the \\xNN escapes of the fixtures' text values (as Latin-1)."""
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), text)


def wait_or_kill(process: subprocess.Popen, seconds: float) -> None:
    """Waits for a process that was asked to end; kills it after `seconds`."""
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def parse_serial(serial: str):
    """Splits COM1 text into loader lines, console lines, report and verdict."""
    loader: dict[str, str] = {}
    loader_lines: list[str] = []
    console: list[str] = []
    report: dict[str, str] = {}
    checks: dict[str, bool] = {}
    verdict = None
    in_report = False
    for line in serial.split("\n"):
        if line.startswith("loader: ") and not in_report:
            loader_lines.append(line)
            key, sep, value = line[len("loader: "):].partition(": ")
            if sep:
                loader[key] = value
            continue
        if line == "TEST-KERNEL BEGIN":
            in_report = True
            continue
        if in_report:
            if line.startswith("TEST-KERNEL PASS") or line.startswith("TEST-KERNEL FAIL"):
                verdict = line.strip()
                in_report = False
            elif line.startswith("check "):
                parts = line.split()
                if len(parts) == 3:
                    checks[parts[1]] = parts[2] == "pass"
            else:
                key, sep, value = line.partition(": ")
                if sep:
                    report[key] = value
            continue
        console.append(line)
    # The console lines end where the report begins; drop the empty line the
    # kernel starts with and a trailing empty one.
    while console and console[-1] == "":
        console.pop()
    return loader, loader_lines, console, report, checks, verdict


LOADER_LAST_LINE = b"loader: entering "
KERNEL_FIRST_LINE = b"\r\nTEST-KERNEL BEGIN\r\n"


def image_serial_bytes(raw: bytes) -> bytes | None:
    """What the image itself wrote to a COM1 log: the bytes after the
    loader's last line ("loader: entering ...") and before the test kernel's
    first one (which begins with a line break). None when the loader never
    entered the image."""
    start = raw.rfind(LOADER_LAST_LINE)
    if start < 0:
        return None
    end_of_line = raw.find(b"\n", start)
    if end_of_line < 0:
        return None
    end = raw.find(KERNEL_FIRST_LINE, end_of_line + 1)
    return raw[end_of_line + 1:end if end >= 0 else len(raw)]


def wire_lines(raw: bytes, what: str = "serial") -> tuple[list[str], list[str]]:
    """The lines of console output as sent to a UART, and the problems with
    its line ends: every line break must go out as CR LF, and no CR may
    stand elsewhere. A text that ends in a line break gives no empty last
    line (as on the screen)."""
    problems = []
    for m in re.finditer(rb"\r(?!\n)|(?<!\r)\n", raw):
        kind = "CR without LF" if m.group() == b"\r" else "LF without CR"
        context = raw[max(0, m.start() - 20):m.end() + 20]
        problems.append(f"{what}: {kind} at byte {m.start()}: {context!r}")
    text = raw.decode("latin-1").replace("\r\n", "\n")
    if not text:
        return [], problems
    lines = text.split("\n")
    if text.endswith("\n"):
        lines.pop()
    return lines, problems[:10]


def _screen_from_report(report: dict[str, str], name: str) -> list[str] | None:
    key = f"screen_{name}"
    if report.get(key) == "unmapped":
        return None
    rows = [""] * TEXT_ROWS
    for k, v in report.items():
        m = re.fullmatch(rf"{key}\[(\d\d)\]", k)
        if m:
            rows[int(m.group(1))] = unescape(v)
    return rows


def screen_rows(memory: bytes) -> list[str] | None:
    """Text rows (characters only, trailing blanks removed) of an 80x25 buffer."""
    if len(memory) < TEXT_COLS * TEXT_ROWS * 2:
        return None
    if all(b == 0xFF for b in memory[:TEXT_COLS * TEXT_ROWS * 2]):
        return None
    rows = []
    for r in range(TEXT_ROWS):
        cells = memory[r * TEXT_COLS * 2:(r + 1) * TEXT_COLS * 2:2]
        rows.append(cells.decode("latin-1").replace("\0", " ").rstrip())
    return rows


class Qmp:
    """A minimal QMP client over a Unix socket."""

    def __init__(self, path: Path, process: subprocess.Popen | None = None, timeout: float = 10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(str(path))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline or (process is not None and process.poll() is not None):
                    raise
                time.sleep(0.02)
        self.sock.settimeout(timeout)
        self.buffer = b""
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self) -> dict:
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("QMP connection closed")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(line)

    def command(self, name: str, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._read()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise OSError(f"QMP {name}: {reply['error']}")

    def close(self):
        self.sock.close()


def _dump_screens(qmp: Qmp, workdir: Path) -> dict[str, list[str] | None]:
    screens = {}
    for name, address in SCREENS.items():
        path = workdir / f"screen_{name}.bin"
        qmp.command("pmemsave", val=address, size=TEXT_COLS * TEXT_ROWS * 2, filename=str(path))
        screens[name] = screen_rows(path.read_bytes())
    return screens


def _cpu_stopped(qmp: Qmp) -> bool:
    """True when the processor sits in HLT with interrupts off: it will not go on."""
    text = qmp.command("human-monitor-command", **{"command-line": "info registers"})
    m = re.search(r"EFL=([0-9a-f]+)", text)
    return bool(m) and "HLT=1" in text and not int(m.group(1), 16) & 0x200


def _workdir_for(name: str | None, root: Path | None) -> Path:
    root = root or Path(tempfile.gettempdir()) / "boot-runs"
    root.mkdir(parents=True, exist_ok=True)
    if name:
        path = root / re.sub(r"[^A-Za-z0-9_.-]", "_", name)
        shutil.rmtree(path, ignore_errors=True)
        path.mkdir()
        return path
    return Path(tempfile.mkdtemp(prefix="boot-", dir=root))


@dataclasses.dataclass
class QemuRun:
    """What one QEMU run left: how it ended, its serial ports, its screens."""
    status: str | None             # timeout, halted, or None when QEMU exited by itself
    exit_code: int | None
    serials: list[str]             # one text per serial port, line ends normalised to "\n"
    screens: dict[str, list[str] | None]
    qemu_log: str
    output: str                    # QEMU's own stdout and stderr
    command: list[str]
    serials_raw: list[bytes] = dataclasses.field(default_factory=list)   # the bytes as received


def run_qemu(machine_args: Sequence[str], workdir: Path, timeout: float = 60.0, serial_ports: int = 1,
             memory_mib: int = 256, accel: str = "tcg") -> QemuRun:
    """Runs qemu-system-i386 with machine_args (what to boot and how) plus the
    common set-up: no display, no reboot, serial ports into files, QMP, the
    isa-debug-exit device, a log of CPU resets.

    The run ends when QEMU exits, when the processor halts with interrupts off
    (seen twice, 0.3 s apart), or at the timeout; in the last two cases the
    text screens are read through QMP before QEMU is told to quit.
    """
    serial_paths = [workdir / ("serial.txt" if n == 0 else f"serial{n + 1}.txt") for n in range(serial_ports)]
    # Unix socket paths are short (107 bytes): the socket lives in /tmp.
    socket_dir = Path(tempfile.mkdtemp(prefix="qmp-"))
    qmp_path = socket_dir / "qmp.sock"
    log_path = workdir / "qemu.log"
    command = [QEMU, "-machine", "pc", "-accel", accel, "-m", str(memory_mib),
               "-display", "none", "-no-reboot", "-net", "none", "-parallel", "none"]
    for path in serial_paths:
        command += ["-serial", f"file:{path}"]
    command += ["-qmp", f"unix:{qmp_path},server=on,wait=off", "-monitor", "none",
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                "-d", "cpu_reset,guest_errors", "-D", str(log_path), *machine_args]
    (workdir / "command.txt").write_text(" ".join(repr(c) if " " in c or not c else c for c in command) + "\n")
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    screens: dict[str, list[str] | None] = {}
    status = None
    qmp = None
    try:
        try:
            qmp = Qmp(qmp_path, process)
        except OSError:
            qmp = None
        deadline = time.monotonic() + timeout
        stopped_since = None
        while process.poll() is None:
            now = time.monotonic()
            if now > deadline:
                status = "timeout"
                break
            if qmp is not None:
                try:
                    if _cpu_stopped(qmp):
                        if stopped_since is not None and now - stopped_since > 0.3:
                            status = "halted"
                            break
                        stopped_since = stopped_since or now
                    else:
                        stopped_since = None
                except OSError:
                    pass
            time.sleep(0.1)
        if process.poll() is None and qmp is not None:
            try:
                screens = _dump_screens(qmp, workdir)
                qmp.command("quit")
            except OSError:
                pass
    finally:
        if qmp is not None:
            qmp.close()
        wait_or_kill(process, 10)
        shutil.rmtree(socket_dir, ignore_errors=True)
    output = process.stdout.read().decode(errors="replace") if process.stdout else ""
    if output:
        (workdir / "qemu.out").write_text(output)
    serials, serials_raw = [], []
    for path in serial_paths:
        raw = path.read_bytes() if path.exists() else b""
        serials_raw.append(raw)
        serials.append(raw.decode("latin-1").replace("\r\n", "\n").replace("\r", ""))
    return QemuRun(status=status, exit_code=process.returncode if status is None else None, serials=serials,
                   screens=screens, qemu_log=log_path.read_text(errors="replace") if log_path.exists() else "",
                   output=output, command=command, serials_raw=serials_raw)


def boot(image: str | os.PathLike,
         loader: str | os.PathLike,
         loader_options: str | Sequence[str] = (),
         append: str = "",
         ramdisk: str | os.PathLike | None = None,
         qemu_args: Sequence[str] = (),
         memory_mib: int = 256,
         timeout: float = 60.0,
         serial_ports: int = 1,
         name: str | None = None,
         workdir_root: str | os.PathLike | None = None,
         accel: str = "tcg") -> BootResult:
    """Boots the image through the test loader and collects what it printed.

    loader_options: words for the loader (load=17M, dirty, screen=off, mono,
    sti, ...; see tests/loader/loader.cpp). append: the kernel command line.
    qemu_args: further QEMU arguments (-cpu, ...). serial_ports: how many
    serial ports to give the machine (COM1 carries the loader's lines and the
    report; the others are in BootResult.serials). Artefacts go to
    workdir_root/name (a fresh temporary directory without a name).
    """
    image, loader = Path(image), Path(loader)
    for path in (image, loader) + ((Path(ramdisk),) if ramdisk else ()):
        if not path.is_file():
            raise BootError(f"missing file {path}")
        if " " in str(path) or "," in str(path):
            raise BootError(f"QEMU's module list cannot hold the path {path}")
    if isinstance(loader_options, str):
        loader_options = loader_options.split()
    for word in loader_options:
        if "," in word or " " in word:
            raise BootError(f"bad loader option {word!r}")
    workdir = _workdir_for(name, Path(workdir_root) if workdir_root else None)
    modules = " ".join([str(image), *loader_options])
    if ramdisk:
        modules += "," + str(ramdisk)
    run = run_qemu(["-kernel", str(loader), "-initrd", modules, "-append", append, *qemu_args], workdir,
                   timeout=timeout, serial_ports=serial_ports, memory_mib=memory_mib, accel=accel)
    return result_of(run, workdir)


def result_of(run: QemuRun, workdir: Path) -> BootResult:
    """Reads a run's COM1 text (loader lines, console, report) into a BootResult."""
    serial = run.serials[0] if run.serials else ""
    loader_values, loader_lines, console, report, checks, verdict = parse_serial(serial)
    screens = run.screens
    if report:
        screens = {name: _screen_from_report(report, name) for name in SCREENS}
    status, exit_code = run.status, run.exit_code
    if status is None:
        if verdict and verdict.startswith("TEST-KERNEL PASS"):
            status = "pass"
        elif verdict:
            status = "fail"
        elif exit_code == EXIT_LOADER_ERROR:
            status = "loader-error"
        elif exit_code == EXIT_LOADER_EXCEPTION:
            status = "exception"
        elif exit_code == 0 and "CPU Reset" in run.qemu_log:
            status = "reset"
        else:
            status = "exited"
    elif status == "halted" and verdict:
        # A kernel without the exit device halts after its report.
        status = "pass" if verdict.startswith("TEST-KERNEL PASS") else "fail"
    if status == "exited" and run.output:
        console.append(f"[QEMU: {run.output.strip()}]")
    return BootResult(status=status, exit_code=exit_code, serial=serial, serials=run.serials,
                      loader=loader_values, loader_lines=loader_lines, console=console, report=report,
                      checks=checks, verdict=verdict, screens=screens, workdir=workdir,
                      qemu_log=run.qemu_log, command=run.command, serials_raw=run.serials_raw)


# ---------------------------------------------------------------- comparisons


@dataclasses.dataclass(frozen=True)
class Pattern:
    """An expected line given as a regular expression (matched in full)."""
    regex: str
    optional: bool = False

    def matches(self, line: str) -> bool:
        return re.fullmatch(self.regex, line) is not None

    def __str__(self):
        return f"/{self.regex}/" + (" (optional)" if self.optional else "")


@dataclasses.dataclass(frozen=True)
class Optional:
    """An expected line that may be missing."""
    text: str

    def matches(self, line: str) -> bool:
        return line == self.text

    def __str__(self):
        return f"{self.text!r} (optional)"


def _matches(expected, line: str) -> bool:
    return expected.matches(line) if hasattr(expected, "matches") else line == expected


def expect_lines(actual: Sequence[str], expected: Sequence, what: str = "lines") -> list[str]:
    """Compares lines in order. Returns a list of problems (empty: all good).

    Each expected entry is a string (the exact line, trailing blanks ignored),
    a Pattern or an Optional. The two lists are aligned on their longest
    common subsequence; lines that the test did not expect are reported as
    "extra line", expected lines that are not there as "missing line", each
    with its position, followed by the lines as found.
    """
    actual = [a.rstrip() for a in actual]
    wanted = [e.rstrip() if isinstance(e, str) else e for e in expected]
    n, m = len(wanted), len(actual)
    # best[i][j]: most matches between wanted[i:] and actual[j:].
    best = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n - 1, -1, -1):
        for j in range(m - 1, -1, -1):
            best[i][j] = max(best[i + 1][j], best[i][j + 1],
                             best[i + 1][j + 1] + 1 if _matches(wanted[i], actual[j]) else 0)
    problems = []
    i = j = 0
    while i < n or j < m:
        if i < n and j < m and _matches(wanted[i], actual[j]) and best[i][j] == best[i + 1][j + 1] + 1:
            i, j = i + 1, j + 1
        elif j < m and (i == n or best[i][j + 1] >= best[i + 1][j]):
            problems.append(f"{what}: extra line {j + 1}: {actual[j]!r}")
            j += 1
        else:
            entry = wanted[i]
            if not (getattr(entry, "optional", False) or isinstance(entry, Optional)):
                shown = repr(entry) if isinstance(entry, str) else str(entry)
                where = f"before line {j + 1}" if j < m else "at the end"
                problems.append(f"{what}: missing line {shown} {where}")
            i += 1
    if problems:
        problems.append(f"{what} as found:")
        problems += [f"  {k + 1:2d} | {line}" for k, line in enumerate(actual)]
    return problems


def page_differences(before: bytes, after: bytes) -> list[tuple[int, int]]:
    """Ranges (offset, length) in which the two pages differ."""
    ranges = []
    i = 0
    while i < 4096:
        if before[i] != after[i]:
            j = i
            while j < 4096 and before[j] != after[j]:
                j += 1
            ranges.append((i, j - i))
            i = j
        else:
            i += 1
    return ranges


def in_keep_list(offset: int) -> bool:
    return any(start <= offset < start + length for start, length in KEEP_LIST)


def hex32(value: int) -> str:
    return f"{value & 0xFFFFFFFF:08x}"
