#!/usr/bin/env python3
"""UEFI boot tests: the image under the 32-bit OVMF firmware.

  uefi_boot.py --build BUILD list                 the test cases
  uefi_boot.py --build BUILD test CASE [CASE...]  run cases (CTest runs one each)
  uefi_boot.py --build BUILD show [options]       boot once and print what came out

Each boot puts the files on a FAT volume, starts QEMU (q35 with SMM, the
Secure-Boot-capable OVMF code read-only and a fresh copy of its variable
store) and lets the EFI shell run startup.nsh: it runs the fixtures a case
asks for (tpm_get_log.efi, the initial-RAM-disk provider's `load`), starts
the image (or the UEFI test loader with the image) with a command line,
then echoes a marker with %lasterror%, so that an image that returns to the shell is seen with the
status it gave Exit. The removable-media boot has no startup.nsh: the
firmware's boot manager starts \EFI\BOOT\BOOTIA32.EFI itself. The firmware
console is mirrored to COM1, where the test kernel also writes its report;
isa-debug-exit at 0xf4 ends the run.

  python3 tests/boot/uefi_boot.py --build build show --cmdline "nokaslr"
  python3 tests/boot/uefi_boot.py --build build show --loader "-s 3"

Artefacts of each run (serial.txt, startup.nsh, command.txt, the volume) are
kept in BUILD/tests/boot/uefi-runs/NAME/. BOOT_TEST_ACCEL=kvm speeds runs up.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bootlib  # noqa: E402

QEMU = os.environ.get("QEMU", "qemu-system-i386")
OVMF_CODE = Path(os.environ.get("OVMF32_CODE", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"))
OVMF_VARS = Path(os.environ.get("OVMF32_VARS", "/usr/share/OVMF/OVMF32_VARS_4M.fd"))

# startup.nsh echoes this with the status of the command before it.
RETURN_MARKER = "UEFI-TEST-RETURNED"
# What the test kernel calls the hand-off of the UEFI roads.
EFI_HANDOFF = "efi"
IMAGE_NAME = "image.efi"
LOADER_NAME = "efi_loader.efi"
# Where the firmware looks for a boot loader on removable media (IA32).
REMOVABLE_PATH = "EFI/BOOT/BOOTIA32.EFI"
# The initial-RAM-disk provider (a driver that startup.nsh loads first) and
# the file it serves.
PROVIDER_NAME = "initrd_provider.efi"
PROVIDED_INITRD = "provided_initrd.img"
# Asks for the TPM event log before the image runs (startup.nsh starts it
# first), so that the firmware logs what follows into its final events too.
GET_LOG_NAME = "tpm_get_log.efi"
LOADER_TYPE = 0xFF  # what the test loader writes into type_of_loader

MIB = 0x100000
KASLR_FLAG = 0x02
REGION_LOWEST = 16 * MIB
REGION_HIGHEST = 0x1FFFFFFF
REGION_ALIGN = 2 * MIB

EFI_LOAD_ERROR = 0x80000001
EFI_INVALID_PARAMETER = 0x80000002
EFI_NOT_FOUND = 0x8000000E
SECURE_BOOT_DISABLED = 2  # the empty variable store: SecureBoot 0, SetupMode 1
SECURE_BOOT_ENABLED = 3
THROW_AWAY_SUBJECT = "throw-away UEFI test key"
SECURE_BOOT_KEY_OWNER = "6a1b5e2c-8d3f-4c71-9e0a-2f5b7c9d1e43"  # owner of the test keys' signature lists
INITRD_NAME = "initrd.img"
EV_EVENT_TAG = 6
LOAD_OPTIONS_TAG = 0x8F3B22ED
LOAD_OPTIONS_TEXT = b"LOADED_IMAGE::LoadOptions\0"
INITRD_TAG = 0x8F3B22EC
INITRD_TEXT = b"Orvex initrd\0"
BOOT_SEED_FRESH_BYTES = 32

_ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


class CaseFailed(Exception):
    def __init__(self, problems: list[str], result: "UefiResult | None" = None):
        self.problems = problems
        text = "\n".join(problems)
        if result is not None:
            text += "\n" + result.describe()
        super().__init__(text)


# ---------------------------------------------------------------- one boot


@dataclasses.dataclass
class UefiResult(bootlib.KernelReportView):
    status: str                 # pass, fail, returned, shell, stopped, timeout, exited
    exit_code: int | None
    serial: str                 # COM1, escapes and carriage returns removed
    console: list[str]          # lines before the kernel's report
    report: dict[str, str]
    checks: dict[str, bool]
    verdict: str | None
    returned_status: int | None  # %lasterror% after the command, when it returned
    workdir: Path
    command: list[str]

    def stub_lines(self) -> list[str]:
        """The EFI stub's own messages, in order."""
        return [line.strip() for line in self.console if "EFI stub: " in line]

    def provider_lines(self) -> list[str]:
        """What the initial-RAM-disk provider said, in order."""
        return [line.strip() for line in self.console if line.strip().startswith("initrd-provider: ")]

    def loader_values(self, tag: str = "efi-loader") -> dict[str, int]:
        """The "TAG: KEY: 0x..." values that a fixture printed."""
        values = {}
        for line in self.console:
            m = re.fullmatch(rf"{tag}: (\w+): (0x[0-9a-f]+)", line.strip())
            if m:
                values[m.group(1)] = int(m.group(2), 16)
        return values

    def e820(self) -> list[tuple[int, int, int]]:
        entries = []
        for key, value in self.report.items():
            if re.fullmatch(r"e820\[\d+\]", key):
                base, length, kind = value.split()
                entries.append((int(base, 16), int(length, 16), int(kind)))
        return entries

    def describe(self) -> str:
        lines = [f"status: {self.status} (exit code {self.exit_code}); artefacts in {self.workdir}"]
        if self.verdict:
            lines.append(self.verdict)
        if self.returned_status is not None:
            lines.append(f"returned to the shell with status {self.returned_status:#x}")
        tail = [line for line in self.console if line.strip()][-25:]
        if tail:
            lines.append("console (tail):")
            lines += ["  | " + line for line in tail]
        return "\n".join(lines)


def clean_serial(raw: bytes) -> str:
    text = raw.decode("latin-1")
    text = _ANSI.sub("", text)
    # The shell's countdown rewrites one line in place: keep its last state.
    text = text.replace("\r\n", "\n")
    lines = [line.split("\r")[-1] for line in text.split("\n")]
    return "\n".join(lines)


def make_volume(path: Path, files: dict[str, Path | bytes]) -> Path:
    """A FAT volume holding the files (names are paths from its root)."""
    total = sum(len(v) if isinstance(v, bytes) else Path(v).stat().st_size for v in files.values())
    kib = max(32 * 1024, (total // 1024) * 2 + 8 * 1024)
    path.unlink(missing_ok=True)
    subprocess.run(["mkfs.fat", "-C", "-n", "UEFITEST", str(path), str(kib)], check=True,
                   stdout=subprocess.DEVNULL)
    staging = path.parent / "volume"
    shutil.rmtree(staging, ignore_errors=True)
    staging.mkdir()
    made = set()
    for name, content in files.items():
        target = staging / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            target.write_bytes(content)
        else:
            shutil.copyfile(content, target)
        parts = Path(name).parts[:-1]
        for depth in range(1, len(parts) + 1):
            folder = "/".join(parts[:depth])
            if folder not in made:
                subprocess.run(["mmd", "-i", str(path), f"::/{folder}"], check=True)
                made.add(folder)
        subprocess.run(["mcopy", "-i", str(path), str(target), f"::/{name}"], check=True)
    return path


def boot(workdir: Path, files: dict[str, Path | bytes], commands: list[str] | None, memory_mib: int = 512,
         timeout: float = 180.0, accel: str = "tcg", extra_qemu: list[str] | None = None,
         usb_stick: bool = False, variables: Path | None = None, until: str | None = None) -> UefiResult:
    """Boots OVMF to its shell and runs `commands` from startup.nsh, the
    status of the last one echoed after it. Without commands there is no
    startup.nsh: the firmware boots what the files offer (a reaching of the
    shell then ends the run). The volume is an IDE disk, or with usb_stick a
    USB mass-storage device (removable media). The variable store is a copy
    of `variables` (default: the empty template), kept as WORKDIR/vars.fd
    with what the boot wrote to it. A line that matches the pattern `until`
    ends the run with status "stopped"."""
    for tool, hint in ((QEMU, "qemu-system-x86"), ("mkfs.fat", "dosfstools"), ("mcopy", "mtools")):
        if not shutil.which(tool):
            raise bootlib.BootError(f"{tool} is missing (Debian package {hint})")
    for firmware in (OVMF_CODE, OVMF_VARS):
        if not firmware.is_file():
            raise bootlib.BootError(f"missing {firmware} (Debian package ovmf-ia32)")
    shutil.rmtree(workdir, ignore_errors=True)
    workdir.mkdir(parents=True)
    if commands is not None:
        startup = "".join(f"{line}\r\n" for line in ["fs0:", *commands, f"echo {RETURN_MARKER} %lasterror%"])
        (workdir / "startup.nsh").write_text(startup)
        files = {**files, "startup.nsh": startup.encode()}
    volume = make_volume(workdir / "volume.img", files)
    store = workdir / "vars.fd"
    shutil.copyfile(variables or OVMF_VARS, store)
    qmp_path = workdir / "qmp.sock"
    qemu = [
        QEMU, "-machine", "q35,smm=on", "-accel", accel, "-m", str(memory_mib),
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
        "-drive", f"if=pflash,format=raw,unit=1,file={store}",
        *(["-device", "qemu-xhci", "-drive", f"if=none,id=stick,file={volume},format=raw",
            "-device", "usb-storage,drive=stick,removable=on"] if usb_stick else
          ["-drive", f"file={volume},format=raw,if=ide"]),
        "-display", "none", "-no-reboot", "-net", "none", "-parallel", "none",
        "-serial", "stdio", "-monitor", "none",
        "-qmp", f"unix:{qmp_path},server=on,wait=off",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        *(extra_qemu or []),
    ]
    (workdir / "command.txt").write_text(" ".join(qemu) + "\n")
    process = subprocess.Popen(qemu, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=open(workdir / "qemu.err", "wb"))
    received = bytearray()
    lock = threading.Lock()

    def pump():
        while True:
            chunk = process.stdout.read1(65536) if hasattr(process.stdout, "read1") else process.stdout.read(1)
            if not chunk:
                return
            with lock:
                received.extend(chunk)

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    status = None
    key_sent = False
    deadline = time.monotonic() + timeout
    marker = re.compile(rf"(?m)^{RETURN_MARKER} (\S+)\s*$")
    try:
        while process.poll() is None:
            with lock:
                text = clean_serial(bytes(received))
            # Any key but ESC ends the shell's 5 s countdown before startup.nsh.
            if not key_sent and "Press ESC" in text:
                try:
                    process.stdin.write(b"\r")
                    process.stdin.flush()
                except OSError:
                    pass
                key_sent = True
            if marker.search(text):
                status = "returned"
                break
            if commands is None and "Shell>" in text:
                status = "shell"
                break
            if until and re.search(until, text, re.MULTILINE):
                status = "stopped"
                break
            if time.monotonic() > deadline:
                status = "timeout"
                break
            time.sleep(0.1)
    finally:
        if process.poll() is None:
            try:
                qmp = bootlib.Qmp(qmp_path, timeout=5)
                qmp.command("quit")
                qmp.close()
            except OSError:
                pass
            bootlib.wait_or_kill(process, 10)
        reader.join(timeout=5)
    raw = bytes(received)
    (workdir / "serial.raw").write_bytes(raw)
    text = clean_serial(raw)
    (workdir / "serial.txt").write_text(text)
    _, _, console, report, checks, verdict = bootlib.parse_serial(text)
    returned = None
    m = marker.search(text)
    if m:
        try:
            returned = int(m.group(1), 16) & 0xFFFFFFFF
        except ValueError:
            returned = None
    exit_code = process.returncode if status is None else None
    if status is None:
        status = ("pass" if verdict.startswith("TEST-KERNEL PASS") else "fail") if verdict else "exited"
    return UefiResult(status=status, exit_code=exit_code, serial=text, console=console, report=report,
                      checks=checks, verdict=verdict, returned_status=returned, workdir=workdir, command=qemu)


# ---------------------------------------------------------------- the image as a PE file


def elf_symbols(path: Path) -> dict[str, int]:
    """Values of the symbols of an ELF32 file's symbol table."""
    data = path.read_bytes()
    e_shoff = struct.unpack_from("<I", data, 32)[0]
    e_shnum = struct.unpack_from("<H", data, 48)[0]
    sections = [struct.unpack_from("<10I", data, e_shoff + i * 40) for i in range(e_shnum)]
    values = {}
    for _, sh_type, _, _, off, size, link, _, _, entsize in sections:
        if sh_type != 2:
            continue
        strtab = sections[link][4]
        for s in range(off, off + size, entsize or 16):
            st_name, st_value, _, _, _, st_shndx = struct.unpack_from("<IIIBBH", data, s)
            if st_shndx == 0:
                continue
            name = data[strtab + st_name:data.index(b"\0", strtab + st_name)].decode(errors="replace")
            values[name] = st_value
    return values


@dataclasses.dataclass
class PeSection:
    name: str
    virtual_size: int
    rva: int
    raw_size: int
    raw_offset: int
    characteristics: int


@dataclasses.dataclass
class PeInfo:
    machine: int
    magic: int
    entry: int
    size_of_image: int
    size_of_headers: int
    section_alignment: int
    file_alignment: int
    subsystem: int
    directories: list[tuple[int, int]]
    sections: list[PeSection]
    image_version: tuple[int, int]   # MajorImageVersion, MinorImageVersion


def read_pe(data: bytes) -> PeInfo:
    if data[:2] != b"MZ":
        raise ValueError("no MZ signature")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, count, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    entry = struct.unpack_from("<I", data, opt + 16)[0]
    section_alignment, file_alignment = struct.unpack_from("<II", data, opt + 32)
    image_version = struct.unpack_from("<HH", data, opt + 44)
    size_of_image, size_of_headers = struct.unpack_from("<II", data, opt + 56)
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    ndirs = struct.unpack_from("<I", data, opt + 92)[0]
    directories = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(ndirs)]
    sections = []
    at = opt + opt_size
    for _ in range(count):
        name = data[at:at + 8].rstrip(b"\0").decode()
        vsize, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
        characteristics = struct.unpack_from("<I", data, at + 36)[0]
        sections.append(PeSection(name, vsize, rva, raw_size, raw_offset, characteristics))
        at += 40
    return PeInfo(machine, magic, entry, size_of_image, size_of_headers, section_alignment, file_alignment,
                  subsystem, directories, sections, image_version)


def pe_problems(path: Path, what: str, subsystem: int = 10) -> list[str]:
    """What keeps the file from being a well-formed PE32 EFI image of the
    subsystem (10 application, 11 boot-service driver)."""
    problems = []
    data = path.read_bytes()
    try:
        pe = read_pe(data)
    except (ValueError, struct.error) as e:
        return [f"{what}: {e}"]
    if pe.machine != 0x14C or pe.magic != 0x10B or pe.subsystem != subsystem:
        problems.append(f"{what}: machine {pe.machine:#x}, magic {pe.magic:#x}, subsystem {pe.subsystem}: "
                        f"not an IA32 PE32 EFI image of subsystem {subsystem}")
    for value, name in ((pe.section_alignment, "SectionAlignment"), (pe.file_alignment, "FileAlignment")):
        if value < 512 or value & (value - 1):
            problems.append(f"{what}: {name} {value:#x} is not a power of two of at least 512")
    if pe.size_of_headers % pe.file_alignment or pe.size_of_image % pe.section_alignment:
        problems.append(f"{what}: SizeOfHeaders/SizeOfImage not aligned")
    end = pe.size_of_headers
    for s in sorted(pe.sections, key=lambda s: s.rva):
        if s.rva < end:
            problems.append(f"{what}: section {s.name} overlaps what comes before it")
        if s.raw_offset + s.raw_size > len(data):
            problems.append(f"{what}: section {s.name} runs past the end of the file")
        if s.rva % pe.section_alignment or s.raw_offset % pe.file_alignment:
            problems.append(f"{what}: section {s.name} is not aligned")
        end = s.rva + max(s.virtual_size, s.raw_size)
    if pe.size_of_image < end:
        problems.append(f"{what}: SizeOfImage {pe.size_of_image:#x} below the end of the sections {end:#x}")
    code = [s for s in pe.sections if s.characteristics & 0x20000000 and s.rva <= pe.entry < s.rva + s.virtual_size]
    if not code:
        problems.append(f"{what}: the entry point {pe.entry:#x} lies in no executable section")
    if len(pe.directories) <= 5 or pe.directories[5][1] == 0:
        problems.append(f"{what}: no base relocation directory (firmware would take it as not relocatable)")
    if len(pe.directories) <= 4:
        problems.append(f"{what}: no certificate table directory (it cannot be signed)")
    objdump = subprocess.run(["objdump", "-x", str(path)], capture_output=True, text=True)
    if objdump.returncode != 0 or "file format pei-i386" not in objdump.stdout:
        problems.append(f"{what}: objdump -x does not read it as pei-i386: {objdump.stderr.strip()}")
    elif f"AddressOfEntryPoint\t{pe.entry:08x}" not in objdump.stdout:
        problems.append(f"{what}: objdump reads another entry point than {pe.entry:#x}")
    return problems


def make_certificate(workdir: Path, name: str, subject: str) -> tuple[Path, Path]:
    """A fresh RSA key and a self-signed certificate for it: NAME.key, NAME.crt."""
    key, cert = workdir / f"{name}.key", workdir / f"{name}.crt"
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", f"/CN={subject}/", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return key, cert


def sign_image(image: Path, workdir: Path, signer: tuple[Path, Path, str] | None = None) -> tuple[Path, list[str]]:
    """Signs a copy with `signer` (key, certificate, its common name), by
    default a throw-away key; returns it and what went wrong."""
    problems = []
    key, cert, subject = signer or (*make_certificate(workdir, "throw-away", THROW_AWAY_SUBJECT), THROW_AWAY_SUBJECT)
    signed = workdir / "signed.efi"
    run = subprocess.run(["sbsign", "--key", str(key), "--cert", str(cert), "--output", str(signed), str(image)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return signed, [f"sbsign failed: {run.stdout}{run.stderr}"]
    if "warning" in (run.stdout + run.stderr).lower():
        problems.append(f"sbsign warns: {run.stdout}{run.stderr}")
    listed = subprocess.run(["sbverify", "--list", str(signed)], capture_output=True, text=True)
    if listed.returncode != 0 or subject not in listed.stdout:
        problems.append(f"sbverify --list does not read the signature back: {listed.stdout}{listed.stderr}")
    verified = subprocess.run(["sbverify", "--cert", str(cert), str(signed)], capture_output=True, text=True)
    if verified.returncode != 0:
        problems.append(f"sbverify --cert fails: {verified.stdout}{verified.stderr}")
    unsigned = subprocess.run(["sbverify", "--list", str(image)], capture_output=True, text=True)
    if "signature 1" in unsigned.stdout:
        problems.append("the unsigned image already lists a signature")
    return signed, problems


# ---------------------------------------------------------------- TPM and Secure Boot keys


@contextlib.contextmanager
def software_tpm(state: Path):
    """A TPM 2.0 emulated by swtpm with its state in the folder `state` (made
    afresh); yields the QEMU options that attach it as a TIS device. swtpm
    is stopped on leaving, also after a failure or a time-out."""
    if not shutil.which("swtpm"):
        raise bootlib.BootError("swtpm is missing (Debian package swtpm)")
    shutil.rmtree(state, ignore_errors=True)
    state.mkdir(parents=True)
    socket = state / "swtpm.sock"
    log = open(state / "swtpm.log", "wb")
    process = subprocess.Popen(
        ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}", "--ctrl", f"type=unixio,path={socket}", "--terminate"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while not socket.exists():
            if process.poll() is not None or time.monotonic() > deadline:
                raise bootlib.BootError(f"swtpm did not open {socket} (see {state / 'swtpm.log'})")
            time.sleep(0.05)
        yield ["-chardev", f"socket,id=chrtpm,path={socket}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
               "-device", "tpm-tis,tpmdev=tpm0"]
    finally:
        if process.poll() is None:
            process.terminate()
            bootlib.wait_or_kill(process, 5)
        log.close()


@dataclasses.dataclass
class SecureBootKeys:
    auth: dict[str, Path]         # PK, KEK, db: the signed data of each one's authenticated write
    db: tuple[Path, Path, str]    # the db key, its certificate and common name: the image signer


def make_secure_boot_keys(workdir: Path) -> SecureBootKeys:
    """Fresh test keys for PK, KEK and db (openssl) and each one's signature
    list signed for its time-based authenticated write (efitools): PK by
    itself, KEK by PK, db by KEK."""
    for tool, package in (("openssl", "openssl"), ("cert-to-efi-sig-list", "efitools"),
                          ("sign-efi-sig-list", "efitools")):
        if not shutil.which(tool):
            raise bootlib.BootError(f"{tool} is missing (Debian package {package})")
    signer = {"PK": "PK", "KEK": "PK", "db": "KEK"}
    subjects = {name: f"UEFI test {name}" for name in signer}
    for name in signer:
        _, cert = make_certificate(workdir, name, subjects[name])
        subprocess.run(["cert-to-efi-sig-list", "-g", SECURE_BOOT_KEY_OWNER, str(cert), str(workdir / f"{name}.esl")],
                       check=True, capture_output=True)
    auth = {}
    for name, by in signer.items():
        auth[name] = workdir / f"{name}.auth"
        subprocess.run(["sign-efi-sig-list", "-g", SECURE_BOOT_KEY_OWNER, "-k", str(workdir / f"{by}.key"),
                        "-c", str(workdir / f"{by}.crt"), name, str(workdir / f"{name}.esl"), str(auth[name])],
                       check=True, capture_output=True)
    return SecureBootKeys(auth, (workdir / "db.key", workdir / "db.crt", subjects["db"]))


# ---------------------------------------------------------------- expectations


def kernel_region_size(image: Path) -> int:
    info = bootlib.image_info(image)
    if info.needed_size is None:
        raise bootlib.BootError(f"{image}: cannot read the payload's sizes")
    return (info.needed_size + 0x1FFF) & ~0x1FFF


def lowest_slot(entries: list[tuple[int, int, int]], size: int) -> int | None:
    """The lowest 2 MiB-aligned address from 16 MiB at which `size` bytes lie
    inside one RAM range of the map and end at or below 512 MiB. The firmware
    hands out its own memory from the top down, so the free memory at the
    time of the placement starts where the map's RAM does."""
    best = None
    for base, length, kind in entries:
        if kind != 1:
            continue
        start = max(base, REGION_LOWEST)
        start = (start + REGION_ALIGN - 1) & ~(REGION_ALIGN - 1)
        if start + size <= base + length and start + size - 1 <= REGION_HIGHEST:
            best = start if best is None else min(best, start)
    return best


def expect_stub_lines(result: UefiResult, expected: list[str]) -> list[str]:
    return bootlib.expect_lines(result.stub_lines(), expected, "EFI stub messages")


def kernel_problems(result: UefiResult) -> list[str]:
    if not result.reached_kernel:
        return ["the test kernel was not reached"]
    problems = []
    if result.status != "pass":
        problems.append(f"the test kernel reports failed checks: {result.failed_checks}")
    if result.report.get("handoff") != EFI_HANDOFF:
        problems.append(f"the test kernel recognised the hand-off {result.report.get('handoff')!r}, "
                        f"expected {EFI_HANDOFF!r}")
    return problems


def page_problems(result: UefiResult, memory_mib: int) -> list[str]:
    """What every UEFI road leaves in the page: EL32, the e820 map of the
    firmware's memory, above_1m_kib."""
    problems = []
    if result.report.get("efi_loader_signature") != "0x32334c45":
        problems.append(f"efi_loader_signature {result.report.get('efi_loader_signature')}, expected EL32")
    entries = result.e820()
    if not entries:
        problems.append("no e820 entries")
    ram = sum(length for _, length, kind in entries if kind == 1)
    top = memory_mib * MIB
    # RAM below 4 GiB is what -m gave, less what the firmware keeps (its own
    # runtime and ACPI memory, the SMM region).
    if not top - 64 * MIB <= ram <= top:
        problems.append(f"e820 RAM totals {ram:#x} bytes for -m {memory_mib}")
    for base, length, kind in entries:
        if kind == 1 and base + length > top:
            problems.append(f"e820 RAM [{base:#x}, {base + length:#x}) lies beyond the machine's memory")
    if result.report.get("above_1m_kib") != "0x00008000":
        problems.append(f"above_1m_kib {result.report.get('above_1m_kib')}")
    return problems


def placement_problems(result: UefiResult, image: Path, randomised: bool, lowest: bool) -> list[str]:
    """KASLR_FLAG and the kernel's address: in [16 MiB, 512 MiB), 2 MiB
    aligned, and the lowest usable slot when the seed was 0."""
    problems = []
    address = result.number("kernel_load_address")
    loadflags = result.number("loadflags")
    size = kernel_region_size(image)
    if address % REGION_ALIGN or not REGION_LOWEST <= address or address + size - 1 > REGION_HIGHEST:
        problems.append(f"kernel at {address:#x}: not a 2 MiB-aligned region of {size:#x} bytes in [16 MiB, 512 MiB)")
    if bool(loadflags & KASLR_FLAG) != randomised:
        problems.append(f"loadflags {loadflags:#x}: KASLR_FLAG should be {'set' if randomised else 'clear'}")
    if lowest:
        want = lowest_slot(result.e820(), size)
        if address != want:
            problems.append(f"kernel at {address:#x}, the lowest usable slot is {want:#x}")
    return problems


def pe_road_page_problems(result: UefiResult, randomised: bool) -> list[str]:
    """The page that efi_app_entry built carries only its own fields and what
    the later steps wrote; every other byte is zero."""
    page = result.page()
    if page is None:
        return ["no page dump in the report"]
    problems = []
    want = {
        "root_flags": (0x1F2, 2, 1), "vid_mode": (0x1FA, 2, 0xFFFF), "type_of_loader": (0x210, 1, 0x21),
        "initrd_addr_max": (0x22C, 4, 0x7FFFFFFF), "cmd_line_ptr_high": (0x0C8, 4, 0),
        "loadflags": (0x211, 1, KASLR_FLAG if randomised else 0),
    }
    for name, (offset, width, value) in want.items():
        got = int.from_bytes(page[offset:offset + width], "little")
        if got != value:
            problems.append(f"page {name} is {got:#x}, expected {value:#x}")
    count = page[0x1E8]
    # Besides the entry's fields: the screen record, secure_boot_state,
    # setup_data (option ROM nodes), efi_loader, above_1m_kib and the e820
    # map; the RAM-disk fields when an initrd was loaded.
    allowed = [(0x1F2, 2), (0x1FA, 2), (0x210, 2), (0x228, 8), (0x1C0, 32), (0x1E0, 4), (0x1E8, 1),
               (0x2D0, 20 * count), (0x000, 64), (0x1EC, 1), (0x250, 8), (0x218, 8)]
    stray = [i for i, b in enumerate(page) if b and not any(a <= i < a + n for a, n in allowed)]
    if stray:
        problems.append(f"page bytes set that nobody should set: {', '.join(hex(i) for i in stray[:16])}")
    return problems


def pe_entry_problems(result: UefiResult, ctx: "Context", randomised: bool) -> list[str]:
    """What a boot through the PE entry hands the kernel: the page of every
    UEFI road, the kernel's region (the lowest slot without randomisation),
    the fresh page's own fields and the Secure Boot state of the empty
    variable store."""
    return (page_problems(result, ctx.memory_mib)
            + placement_problems(result, ctx.image, randomised=randomised, lowest=not randomised)
            + pe_road_page_problems(result, randomised=randomised)
            + secure_boot_problems(result, SECURE_BOOT_DISABLED))


def secure_boot_problems(result: UefiResult, expected: int) -> list[str]:
    got = result.report.get("secure_boot_state")
    return [] if got is not None and int(got, 16) == expected else [
        f"secure_boot_state {got}, expected {expected:#x}"]


def screen_problems(result: UefiResult, memory_mib: int) -> list[str]:
    """The screen record describes the GOP's linear frame buffer."""
    page = result.page()
    if page is None:
        return ["no page dump in the report"]
    (display_type,) = struct.unpack_from("<B", page, 0x0F)
    width, height, depth, base, size = struct.unpack_from("<HHHII", page, 0x12)
    line_length = struct.unpack_from("<H", page, 0x24)[0]
    flags, base_high = struct.unpack_from("<II", page, 0x36)
    problems = []
    if display_type != 0x70:
        problems.append(f"screen display_type {display_type:#x}, expected 0x70")
    if not (320 <= width <= 8192 and 200 <= height <= 8192):
        problems.append(f"screen {width}x{height} is no plausible resolution")
    if depth not in (16, 24, 32):
        problems.append(f"screen fb_depth {depth}")
    if base == 0 or base_high != 0 or base % 4096:
        problems.append(f"screen fb_base {base_high:#x}:{base:#x}")
    if 0 < base < memory_mib * MIB:
        problems.append(f"screen fb_base {base:#x} lies in the machine's RAM")
    if line_length < width * depth // 8 or size < line_length * height:
        problems.append(f"screen fb_line_length {line_length} / fb_size {size:#x} too small for {width}x{height}")
    if not flags & 1:
        problems.append(f"screen fb_flags {flags:#x}: bit 0 clear")
    return problems


def ramdisk_problems(result: UefiResult, data: bytes | None) -> list[str]:
    """The RAM-disk fields: the file's size and CRC32, high halves 0; or none at all."""
    problems = []
    image, size = result.number("ramdisk_image"), result.number("ramdisk_size")
    highs = (result.number("ramdisk_image_high"), result.number("ramdisk_size_high"))
    if highs != (0, 0):
        problems.append(f"ramdisk high halves {highs}")
    if data is None:
        if image or size:
            problems.append(f"a RAM disk at {image:#x}, {size:#x} bytes, where none was to be loaded")
        return problems
    if image == 0 or image % 4096:
        problems.append(f"ramdisk_image {image:#x}")
    if size != len(data):
        problems.append(f"ramdisk_size {size:#x}, the file has {len(data):#x} bytes")
    if result.report.get("ramdisk_crc32") != f"0x{zlib.crc32(data):08x}":
        problems.append(f"ramdisk_crc32 {result.report.get('ramdisk_crc32')}, the file's is {zlib.crc32(data):#010x}")
    if image + size > 0x80000000:
        problems.append(f"RAM disk [{image:#x}, {image + size:#x}) above initrd_addr_max")
    return problems


@dataclasses.dataclass
class TpmEvent:
    where: str           # "log" (the image's copy of the log) or "final" (the firmware's final events)
    offset: int          # in the log, or in the final events' records
    pcr: int
    type: int
    sha256: str | None
    tag: int | None      # the tagged events' fields
    data: bytes | None


_TPM_EVENT = re.compile(r"offset=(0x[0-9a-f]+) pcr=(\d+) type=(0x[0-9a-f]+) sha256=([0-9a-f]{64}|none)"
                        r"(?: tag=(0x[0-9a-f]+) data=(.*))?")


def tpm_events(result: UefiResult) -> list[TpmEvent]:
    """The events that the test kernel listed: the tagged ones of the log, every final event."""
    events = []
    for key, value in result.report.items():
        m = re.fullmatch(r"tpm_(log|final)_event\[\d+\]", key)
        e = _TPM_EVENT.fullmatch(value) if m else None
        if e:
            offset, pcr, kind, sha256, tag, data = e.groups()
            events.append(TpmEvent(m.group(1), int(offset, 16), int(pcr), int(kind, 16),
                                   None if sha256 == "none" else sha256, tag and int(tag, 16),
                                   None if data is None else bootlib.unescape(data).encode("latin-1")))
    return events


def tpm_log_problems(result: UefiResult) -> list[str]:
    """The event-log table is there, in the crypto-agile format, its log
    ends with a whole event, and final_events_bytes ends a final event."""
    report = result.report
    if "tpm_log_table" not in report:
        return ["no TPM event-log table among the configuration tables"]
    problems = []
    if report.get("tpm_log_version") != "0x02":
        problems.append(f"tpm_log_version {report.get('tpm_log_version')}, expected 0x02")
    if report.get("tpm_log_spec_id") != "valid":
        problems.append(f"the log's first event is no Spec ID event ({report.get('tpm_log_spec_id')})")
    elif result.number("tpm_log_walked") != result.number("tpm_log_size"):
        problems.append(f"log_size {report.get('tpm_log_size')}, but its events end at {report.get('tpm_log_walked')}")
    if "tpm_final_number_of_events" in report:
        if result.number("tpm_final_event_count") != result.number("tpm_final_number_of_events"):
            problems.append(f"the final events table holds {report['tpm_final_number_of_events']} events, "
                            f"{report.get('tpm_final_event_count')} of them readable")
        ends = {e.offset for e in tpm_events(result) if e.where == "final"} | {result.number("tpm_final_walked")}
        if result.number("tpm_final_events_bytes") not in ends:
            problems.append(f"final_events_bytes {report.get('tpm_final_events_bytes')} ends no final event "
                            f"(events end at {sorted(ends)})")
        # The copy ends with the final events that had been logged when it
        # was made; final_events_bytes must count exactly those.
        if result.number("tpm_final_events_bytes") != result.number("tpm_final_in_log_bytes"):
            problems.append(f"final_events_bytes {report.get('tpm_final_events_bytes')}, but the copied log ends "
                            f"with the first {report.get('tpm_final_in_log_events')} final events, "
                            f"{report.get('tpm_final_in_log_bytes')} bytes")
    elif result.number("tpm_final_events_bytes") != 0:
        problems.append(f"final_events_bytes {report.get('tpm_final_events_bytes')} without a final events table")
    return problems


def tagged_event_problems(result: UefiResult, tag: int, text: bytes, measured: bytes | None,
                          copied_final: bool = False) -> list[str]:
    """The event of `tag` stands once in the log or among the final events
    that the log does not hold (PCR 9, EV_EVENT_TAG, `text`), with the
    SHA-256 of `measured` as its digest; or nowhere when `measured` is None.
    With copied_final, once among the final events that the log holds
    (those within final_events_bytes) instead."""
    copied = result.number("tpm_final_events_bytes") if "tpm_final_events_bytes" in result.report else 0
    if copied_final:
        where = "the final events within final_events_bytes"
        found = [e for e in tpm_events(result) if e.where == "final" and e.offset < copied]
    else:
        where = "the log and the final events beyond final_events_bytes"
        found = [e for e in tpm_events(result) if e.where == "log" or e.offset >= copied]
    found = [e for e in found if e.tag == tag and e.type == EV_EVENT_TAG]
    if measured is None:
        return [f"a measurement with tag {tag:#x} where none was to be made: {found}"] if found else []
    if len(found) != 1:
        return [f"{len(found)} events with tag {tag:#x} in {where}, expected one"]
    e, problems = found[0], []
    if e.pcr != 9:
        problems.append(f"event {tag:#x} in PCR {e.pcr}, expected 9")
    if e.data != text:
        problems.append(f"event {tag:#x} carries {e.data!r}, expected {text!r}")
    if e.sha256 != hashlib.sha256(measured).hexdigest():
        problems.append(f"event {tag:#x} digest {e.sha256}, the SHA-256 of the measured "
                        f"{len(measured)} bytes is {hashlib.sha256(measured).hexdigest()}")
    return problems


def load_options(line: str) -> bytes:
    """A command line as LoadOptions, as the shell passes it: UTF-16LE with its NUL."""
    return line.encode("utf-16-le") + b"\0\0"


def cmdline_problems(result: UefiResult, expected: str) -> list[str]:
    got = bootlib.unescape(result.report.get("cmdline", ""))
    return [] if got == expected else [f"cmdline {got!r}, expected {expected!r}"]


def returned_problems(result: UefiResult, status: int) -> list[str]:
    problems = []
    if result.reached_kernel:
        problems.append("the kernel was entered")
    if result.status != "returned":
        problems.append("the shell did not regain control (no marker after the image)")
    elif result.returned_status != status:
        problems.append(f"Exit status {result.returned_status and hex(result.returned_status)}, expected {status:#x}")
    return problems


# ---------------------------------------------------------------- cases


@dataclasses.dataclass
class Context:
    build: Path
    accel: str = "tcg"
    memory_mib: int = 512

    @property
    def image(self) -> Path:
        return self.build / "tests/boot/test_kernel.img"

    @property
    def loader(self) -> Path:
        return self.build / "tests/efi_loader/efi_loader.efi"

    @property
    def enrol(self) -> Path:
        return self.build / "tests/efi_loader/sb_enrol.efi"

    @property
    def stub_elf(self) -> Path:
        return self.build / "stub.elf"

    def workdir(self, name: str) -> Path:
        return self.build / "tests/boot/uefi-runs" / name

    @property
    def provider(self) -> Path:
        return self.build / "tests/efi_loader/initrd_provider.efi"

    @property
    def get_log(self) -> Path:
        return self.build / "tests/efi_loader/tpm_get_log.efi"

    def fixture_files(self, provided: bytes | None, get_log: bool) -> tuple[dict, list[str]]:
        """The fixtures that run before the image, as files for the volume
        and the lines that start them: with get_log, tpm_get_log.efi; with
        provided bytes, the initial-RAM-disk provider serving them."""
        files, lines = {}, []
        if get_log:
            files[GET_LOG_NAME] = self.get_log
            lines.append(GET_LOG_NAME)
        if provided is not None:
            files |= {PROVIDER_NAME: self.provider, PROVIDED_INITRD: provided}
            lines.append(f"load {PROVIDER_NAME}")
        return files, lines

    def pe_boot(self, name: str, args: str, image: Path | None = None, extra: dict | None = None,
                provided: bytes | None = None, get_log: bool = False, **kwargs) -> UefiResult:
        """The PE road: the shell starts the image itself (extra: more files on
        the volume; provided: a RAM disk that a Load File 2 provider offers;
        get_log: GetEventLog is called before)."""
        first_files, first_lines = self.fixture_files(provided, get_log)
        files = {IMAGE_NAME: image or self.image, **first_files, **(extra or {})}
        return boot(self.workdir(name), files, [*first_lines, f"{IMAGE_NAME} {args}".rstrip()],
                    memory_mib=self.memory_mib, accel=self.accel, **kwargs)

    def handover_boot(self, name: str, loader_args: str, args: str, extra: dict | None = None,
                      provided: bytes | None = None, **kwargs) -> UefiResult:
        """The handover road: the UEFI test loader starts the image."""
        first_files, first_lines = self.fixture_files(provided, get_log=False)
        files = {IMAGE_NAME: self.image, LOADER_NAME: self.loader, **first_files, **(extra or {})}
        line = " ".join(w for w in (LOADER_NAME, loader_args, IMAGE_NAME, args) if w)
        return boot(self.workdir(name), files, [*first_lines, line], memory_mib=self.memory_mib, accel=self.accel,
                    **kwargs)

    def removable_boot(self, name: str) -> UefiResult:
        """The firmware itself starts the image from removable media, with no
        shell and no command line."""
        return boot(self.workdir(name), {REMOVABLE_PATH: self.image}, None, memory_mib=self.memory_mib,
                    accel=self.accel, usb_stick=True)


CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def verdict(problems: list[str], result: UefiResult | None = None) -> None:
    if problems:
        raise CaseFailed(problems, result)


@case
def pe_format(ctx: Context) -> None:
    """The image and the test loader are well-formed PE32 EFI applications, the RAM-disk provider a driver; the image signs."""
    problems = pe_problems(ctx.image, "image") + pe_problems(ctx.loader, "test loader")
    problems += pe_problems(ctx.provider, "RAM-disk provider", subsystem=11)
    # The PE entry point is efi_app_entry, and the header's handover entry
    # lies where loader_handover_entry does, relative to it.
    symbols = elf_symbols(ctx.stub_elf)
    data = ctx.image.read_bytes()
    pe = read_pe(data)
    info = bootlib.image_info(ctx.image)
    handover = struct.unpack_from("<I", data, 0x264)[0]
    xloadflags = struct.unpack_from("<H", data, 0x236)[0]
    if not xloadflags & 0x4 or handover == 0:
        problems.append(f"xloadflags {xloadflags:#x} / handover_offset {handover:#x}: no 32-bit handover entry")
    if pe.entry - info.pm_offset - handover != symbols["efi_app_entry"] - symbols["loader_handover_entry"]:
        problems.append(f"AddressOfEntryPoint {pe.entry:#x} is not efi_app_entry (handover_offset {handover:#x})")
    # The firmware gives the image SizeOfImage bytes and its sections their
    # virtual sizes: the stub's stack and early heap in stub_bss lie past
    # the file, up to stub_bss_end.
    footprint_end = info.pm_offset + handover - symbols["loader_handover_entry"] + symbols["stub_bss_end"]
    if pe.size_of_image < footprint_end:
        problems.append(f"SizeOfImage {pe.size_of_image:#x} ends below stub_bss_end at {footprint_end:#x}")
    if not any(s.rva <= info.pm_offset and s.rva + s.virtual_size >= footprint_end for s in pe.sections):
        problems.append(f"no section covers the protected-mode part up to stub_bss_end at {footprint_end:#x}")
    # 1.0: UEFI boot loaders may start the image with LoadImage/StartImage,
    # since it loads its RAM disk through Load File 2 and reads LoadOptions.
    if pe.image_version != (1, 0):
        problems.append(f"image version {pe.image_version[0]}.{pe.image_version[1]}, expected 1.0")
    workdir = ctx.workdir("pe_format")
    shutil.rmtree(workdir, ignore_errors=True)
    workdir.mkdir(parents=True)
    for tool in ("sbsign", "sbverify", "openssl"):
        if not shutil.which(tool):
            raise bootlib.BootError(f"{tool} is missing (Debian packages sbsigntool, openssl)")
    signed, signing = sign_image(ctx.image, workdir)
    problems += signing
    if not signing:
        problems += pe_problems(signed, "signed image")
        # sbsign writes the checksum and the certificate directory into the
        # PE header and appends the signature; the boot-protocol header and
        # everything after the first sector stay as they were.
        after = signed.read_bytes()
        if after[0x1F1:0x26C] != data[0x1F1:0x26C] or after[0x200:len(data)] != data[0x200:]:
            problems.append("signing changed the image beyond its PE header")
    verdict(problems)


@case
def pe_default(ctx: Context) -> None:
    """PE road: type_of_loader 0x21, the command line as given, EL32, e820, KASLR_FLAG, random slot."""
    args = "root=/dev/vda1 console=ttyS0,115200 x=1"
    r = ctx.pe_boot("pe_default", args)
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += cmdline_problems(r, f"{IMAGE_NAME} {args}")
        problems += pe_entry_problems(r, ctx, randomised=True)
        if r.report.get("type_of_loader") != "0x21":
            problems.append(f"type_of_loader {r.report.get('type_of_loader')}")
        problems += screen_problems(r, ctx.memory_mib)
        problems += ramdisk_problems(r, None)
        if "tpm_log_table" in r.report:
            problems.append("a TPM event-log table on a machine without a TPM")
    problems += expect_stub_lines(r, [])
    verdict(problems, r)


@case
def pe_nokaslr(ctx: Context) -> None:
    """PE road with nokaslr: the lowest usable slot and no KASLR_FLAG."""
    r = ctx.pe_boot("pe_nokaslr", "nokaslr")
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += pe_entry_problems(r, ctx, randomised=False)
    problems += expect_stub_lines(r, [])
    verdict(problems, r)


def initrd_bytes() -> bytes:
    return bytes((i * 73 + (i >> 8) + 5) & 0xFF for i in range(200001))


@case
def pe_initrd(ctx: Context) -> None:
    """PE road with initrd=: the file next to the image becomes the RAM disk (size, CRC32, the message)."""
    data = initrd_bytes()
    r = ctx.pe_boot("pe_initrd", f"nokaslr initrd={INITRD_NAME}", extra={INITRD_NAME: data})
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += pe_road_page_problems(r, randomised=False)
        problems += ramdisk_problems(r, data)
        problems += secure_boot_problems(r, SECURE_BOOT_DISABLED)
    problems += expect_stub_lines(r, ["EFI stub: Loaded initrd from command line option"])
    verdict(problems, r)


@case
def pe_initrd_missing(ctx: Context) -> None:
    """PE road with initrd= naming no file: the messages and Exit with EFI_NOT_FOUND."""
    r = ctx.pe_boot("pe_initrd_missing", "nokaslr initrd=missing.img")
    problems = returned_problems(r, EFI_NOT_FOUND)
    problems += expect_stub_lines(r, [
        "EFI stub: ERROR: Failed to open file: missing.img",
        f"EFI stub: ERROR: Failed to load initrd: {EFI_NOT_FOUND:#x}",
        "EFI stub: ERROR: efi_stub_entry() failed!",
    ])
    verdict(problems, r)


@case
def pe_noinitrd(ctx: Context) -> None:
    """PE road with noinitrd and initrd=: nothing is loaded and nothing said."""
    r = ctx.pe_boot("pe_noinitrd", f"nokaslr noinitrd initrd={INITRD_NAME}",
                    extra={INITRD_NAME: initrd_bytes()})
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += ramdisk_problems(r, None)
        problems += pe_road_page_problems(r, randomised=False)
    problems += expect_stub_lines(r, [])
    verdict(problems, r)


@case
def pe_boot_seed(ctx: Context) -> None:
    """PE road with a virtio RNG: the kernel finds the boot seed's table with 32 fresh bytes."""
    r = ctx.pe_boot("pe_boot_seed", "nokaslr", extra_qemu=["-device", "virtio-rng-pci"])
    problems = kernel_problems(r)
    if r.reached_kernel:
        got = r.report.get("boot_seed_size")
        if got is None or int(got, 16) != BOOT_SEED_FRESH_BYTES:
            problems.append(f"boot_seed_size {got}, expected {BOOT_SEED_FRESH_BYTES:#x} "
                            f"({r.report.get('efi_config_tables')} configuration tables)")
    problems += expect_stub_lines(r, [])
    verdict(problems, r)


def kaslr_blocking_boot(ctx: Context, name: str, args: str, option: str) -> None:
    """A PE boot whose command line holds the option that turns physical randomisation off: the level-6 message
    names it, seed 0 (lowest slot), KASLR_FLAG still set."""
    r = ctx.pe_boot(name, args)
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += placement_problems(r, ctx.image, randomised=True, lowest=True)
    problems += expect_stub_lines(
        r, [f"EFI stub: {option} detected on the kernel command line - disabling physical KASLR"])
    verdict(problems, r)


@case
def pe_memmap(ctx: Context) -> None:
    """PE road with memmap=: the level-6 message, seed 0 (lowest slot), KASLR_FLAG still set."""
    kaslr_blocking_boot(ctx, "pe_memmap", "memmap=4M@256M", "memmap=")


@case
def pe_mem_after_longer_word(ctx: Context) -> None:
    """PE road with "highmem=64M mem=256M": the word mem= after a longer word that holds it still counts."""
    kaslr_blocking_boot(ctx, "pe_mem_after_longer_word", "highmem=64M mem=256M", "mem=")


@case
def pe_quiet(ctx: Context) -> None:
    """PE road with quiet: the level-6 line of memmap= is hidden, the seed still 0."""
    r = ctx.pe_boot("pe_quiet", "quiet memmap=4M@256M")
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += placement_problems(r, ctx.image, randomised=True, lowest=True)
    problems += expect_stub_lines(r, [])
    verdict(problems, r)


def unpack_failure(ctx: Context, name: str, damage, error: str) -> None:
    """Boots a copy of the image that damage(image, copy) wrote on the PE road:
    the warning with the unpacking's error text, the failure messages, Exit
    with EFI_LOAD_ERROR."""
    workdir = ctx.workdir(f"{name}-image")
    workdir.mkdir(parents=True, exist_ok=True)
    damaged = workdir / f"{name}.efi"
    damage(ctx.image, damaged)
    r = ctx.pe_boot(name, "", image=damaged)
    problems = returned_problems(r, EFI_LOAD_ERROR)
    problems += expect_stub_lines(r, [
        f"EFI stub: WARNING: Decompression failed: {error}",
        "EFI stub: ERROR: Failed to decompress kernel",
        "EFI stub: ERROR: efi_stub_entry() failed!",
    ])
    verdict(problems, r)


@case
def pe_corrupt_payload(ctx: Context) -> None:
    """PE road with a damaged payload: the gzip error, the failure messages, Exit with EFI_LOAD_ERROR."""
    unpack_failure(ctx, "pe_corrupt_payload", bootlib.corrupt_payload, "uncompression error")


@case
def pe_damaged_kernel(ctx: Context) -> None:
    """PE road with a payload that inflates whole but holds no ELF file: the
    ELF error, the failure messages, Exit with EFI_LOAD_ERROR (no silent
    halt under boot services)."""
    def not_elf(image: Path, copy: Path) -> None:
        # The ELF magic damaged; the bytes past the loaded segments zeroed,
        # so that zlib's stream fits where the builder's stronger one was.
        content = bytearray(bootlib.payload_content(image))
        phoff, = struct.unpack_from("<I", content, 28)
        phnum, = struct.unpack_from("<H", content, 44)
        loaded_end = 0
        for i in range(phnum):
            p_type, p_offset, _, _, p_filesz = struct.unpack_from("<IIIII", content, phoff + 32 * i)
            if p_type == 1:
                loaded_end = max(loaded_end, p_offset + p_filesz)
        content[1] = ord("X")
        content[loaded_end:] = bytes(len(content) - loaded_end)
        bootlib.replace_payload(image, copy, bytes(content))
    unpack_failure(ctx, "pe_damaged_kernel", not_elf, "Kernel is not a valid ELF file")


@case
def pe_signed(ctx: Context) -> None:
    """The image signed with a throw-away key still boots on the PE road."""
    workdir = ctx.workdir("pe_signed-image")
    shutil.rmtree(workdir, ignore_errors=True)
    workdir.mkdir(parents=True)
    signed, problems = sign_image(ctx.image, workdir)
    if problems:
        verdict(problems)
    r = ctx.pe_boot("pe_signed", "nokaslr", image=signed)
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += placement_problems(r, ctx.image, randomised=False, lowest=True)
    verdict(problems, r)


@case
def pe_tpm(ctx: Context) -> None:
    """PE road with a software TPM: the event-log table (version 2, whole events), the LoadOptions in PCR 9."""
    args = f"nokaslr initrd={INITRD_NAME}"
    data = initrd_bytes()
    with software_tpm(ctx.workdir("pe_tpm-tpm")) as tpm:
        r = ctx.pe_boot("pe_tpm", args, extra={INITRD_NAME: data}, extra_qemu=tpm)
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += cmdline_problems(r, f"{IMAGE_NAME} {args}")
        problems += ramdisk_problems(r, data)
        problems += tpm_log_problems(r)
        problems += tagged_event_problems(r, LOAD_OPTIONS_TAG, LOAD_OPTIONS_TEXT, load_options(f"{IMAGE_NAME} {args}"))
        # A RAM disk read from files is not measured.
        problems += tagged_event_problems(r, INITRD_TAG, INITRD_TEXT, None)
    problems += expect_stub_lines(r, ["EFI stub: Loaded initrd from command line option"])
    verdict(problems, r)


SECURE_BOOT_OPTION = "secure boot test"
SECURE_BOOT_CMDLINE = "nokaslr"
OPTIONS_NAME = "options.bin"
ENROL_NAME = "sb_enrol.efi"


def enrol_secure_boot(ctx: Context, name: str, keys: SecureBootKeys) -> tuple[UefiResult, list[str]]:
    """Boots in setup mode: the shell adds the boot option "secure boot
    test" for \\image.efi with SECURE_BOOT_CMDLINE as its LoadOptions and puts
    it first; sb_enrol.efi writes db, KEK and PK and resets, which ends QEMU
    (-no-reboot). The result's workdir holds the enrolled variable store."""
    files = {ENROL_NAME: ctx.enrol, IMAGE_NAME: ctx.image, OPTIONS_NAME: load_options(SECURE_BOOT_CMDLINE),
             **{f"{v}.auth": path for v, path in keys.auth.items()}}
    commands = [
        f'bcfg boot add 0 fs0:\\{IMAGE_NAME} "{SECURE_BOOT_OPTION}"',
        f"bcfg boot -opt 0x0 {OPTIONS_NAME}",
        f"{ENROL_NAME} db db.auth KEK KEK.auth PK PK.auth",
    ]
    r = boot(ctx.workdir(name), files, commands, memory_mib=ctx.memory_mib, accel=ctx.accel)
    problems = []
    if r.status != "exited":
        problems.append(f"the enrolment did not end in a reset (status {r.status})")
    lines = [line.strip() for line in r.console if line.startswith("sb-enrol: ")]
    problems += bootlib.expect_lines(lines, [
        "sb-enrol: SetupMode: 0x00000001",
        "sb-enrol: SecureBoot: 0x00000000",
        "sb-enrol: db: 0x00000000",
        "sb-enrol: KEK: 0x00000000",
        "sb-enrol: PK: 0x00000000",
        "sb-enrol: SetupMode: 0x00000000",  # out of setup mode
        bootlib.Pattern(r"sb-enrol: SecureBoot: 0x[0-9a-f]{8}"),
        "sb-enrol: resetting",
    ], "enrolment lines")
    return r, problems


@case
def secure_boot_on(ctx: Context) -> None:
    """Secure Boot on (test keys enrolled): the db-signed image boots with state 3, the unsigned one is refused."""
    workdir = ctx.workdir("secure_boot_on-keys")
    shutil.rmtree(workdir, ignore_errors=True)
    workdir.mkdir(parents=True)
    keys = make_secure_boot_keys(workdir)
    signed, problems = sign_image(ctx.image, workdir, keys.db)
    if problems:
        verdict(problems)
    enrolment, problems = enrol_secure_boot(ctx, "secure_boot_on-enrol", keys)
    verdict(problems, enrolment)
    store = enrolment.workdir / "vars.fd"

    # The firmware's boot manager starts the option. The built-in shell
    # refuses to run with Secure Boot on; a shell prompt (Secure Boot not in
    # force) ends the run.
    def boot_option(name: str, image: Path) -> UefiResult:
        return boot(ctx.workdir(name), {IMAGE_NAME: image}, None, memory_mib=ctx.memory_mib, accel=ctx.accel,
                    variables=store, until=r"^BdsDxe: No bootable option or device was found")

    option = rf'Boot[0-9A-F]{{4}} "{SECURE_BOOT_OPTION}" from \S+'
    r = boot_option("secure_boot_on-signed", signed)
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += cmdline_problems(r, SECURE_BOOT_CMDLINE)
        problems += secure_boot_problems(r, SECURE_BOOT_ENABLED)
    if not any(re.fullmatch(rf"BdsDxe: starting {option}", line.strip()) for line in r.console):
        problems.append(f'the boot manager did not start "{SECURE_BOOT_OPTION}"')
    problems += expect_stub_lines(r, ["EFI stub: UEFI Secure Boot is enabled."])
    verdict(problems, r)

    # The firmware refuses the unsigned image (EFI_ACCESS_DENIED from its
    # image verification) and goes on through its other options.
    r = boot_option("secure_boot_on-unsigned", ctx.image)
    problems = []
    if r.reached_kernel or r.stub_lines():
        problems.append("the unsigned image ran")
    if not any(re.fullmatch(rf"BdsDxe: failed to load {option}: Access Denied", line.strip()) for line in r.console):
        problems.append(f'the boot manager did not report "{SECURE_BOOT_OPTION}" refused (Access Denied)')
    if r.status != "stopped":
        problems.append(f"the boot manager did not go on to its end (status {r.status})")
    verdict(problems, r)


@case
def handover(ctx: Context) -> None:
    """Handover road: the loader's page completed, its header copy, RAM disk and Secure Boot state kept."""
    ramdisk = bytes((i * 37 + 11) & 0xFF for i in range(12345))
    args = "root=/dev/vda1 y=2"
    r = ctx.handover_boot("handover", "-s 3 -r initrd.img", args, extra={"initrd.img": ramdisk})
    problems = kernel_problems(r)
    loader = r.loader_values()
    if r.reached_kernel:
        problems += cmdline_problems(r, args)
        problems += page_problems(r, ctx.memory_mib)
        problems += placement_problems(r, ctx.image, randomised=True, lowest=False)
        expect = {
            "page_address": loader.get("page"), "type_of_loader": LOADER_TYPE, "secure_boot_state": 3,
            "ramdisk_image": loader.get("ramdisk_image"), "ramdisk_size": len(ramdisk),
            "cmd_line_ptr": loader.get("cmd_line_ptr"), "header_magic": 0x53726448, "version": 0x020F,
            "init_size": loader.get("init_size"),
        }
        for key, value in expect.items():
            if key not in r.report or value is None or r.number(key) != value:
                problems.append(f"{key}: {r.report.get(key)}, expected {value and hex(value)}")
        if r.report.get("ramdisk_crc32") != f"0x{zlib.crc32(ramdisk):08x}":
            problems.append(f"ramdisk_crc32 {r.report.get('ramdisk_crc32')}, the file's is {zlib.crc32(ramdisk):#010x}")
        if r.number("entry_esi") != loader.get("page"):
            problems.append("the kernel did not receive the loader's page")
        problems += screen_problems(r, ctx.memory_mib)
    problems += expect_stub_lines(r, [])
    verdict(problems, r)


@case
def handover_ami_debug(ctx: Context) -> None:
    """Handover road, old AMI firmware and efi=debug: the level-7 line alone (not the mem= one), seed 0."""
    r = ctx.handover_boot("handover_ami_debug", "-a", "efi=debug mem=400M")
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += placement_problems(r, ctx.image, randomised=True, lowest=True)
    problems += expect_stub_lines(
        r, ["EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR"])
    verdict(problems, r)


@case
def handover_ami_default_level(ctx: Context) -> None:
    """Handover road, old AMI firmware at the default level: no line at all, seed 0."""
    r = ctx.handover_boot("handover_ami_default_level", "-a", "mem=400M")
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += placement_problems(r, ctx.image, randomised=True, lowest=True)
    problems += expect_stub_lines(r, [])
    verdict(problems, r)


@case
def handover_bad_systab(ctx: Context) -> None:
    """Handover road with a spoiled system-table signature: the entry returns EFI_INVALID_PARAMETER to the loader
    without a call through the table (no Exit), nothing printed."""
    r = ctx.handover_boot("handover_bad_systab", "-b", "")
    problems = returned_problems(r, EFI_INVALID_PARAMETER)
    # An Exit through the spoiled copy would end the loader itself before it
    # could say that the entry came back.
    returned = r.loader_values().get("handover_returned")
    if returned != EFI_INVALID_PARAMETER:
        problems.append(f"the handover entry returned {returned and hex(returned)} to the loader, "
                        f"expected {EFI_INVALID_PARAMETER:#x}")
    problems += expect_stub_lines(r, [])
    verdict(problems, r)


@case
def removable_media(ctx: Context) -> None:
    """The firmware starts the image as \\EFI\\BOOT\\BOOTIA32.EFI from a USB stick, no shell: UEFI hand-off, empty command line."""
    r = ctx.removable_boot("removable_media")
    problems = kernel_problems(r)
    if r.reached_kernel:
        # Empty LoadOptions still give a command line: an empty one.
        if not r.number("cmd_line_ptr") or r.report.get("cmdline_length") != "0":
            problems.append(f"cmd_line_ptr {r.report.get('cmd_line_ptr')}, cmdline_length "
                            f"{r.report.get('cmdline_length')}: expected an empty command line")
        problems += pe_entry_problems(r, ctx, randomised=True)
        problems += ramdisk_problems(r, None)
    if not any(re.search(r"BdsDxe: starting Boot[0-9A-F]{4} .*USB", line) for line in r.console):
        problems.append("the firmware's boot manager did not start the image from the USB stick")
    problems += expect_stub_lines(r, [])
    verdict(problems, r)


# ---------------------------------------------------------------- Load File 2


def provided_bytes() -> bytes:
    """What the initial-RAM-disk provider serves (other bytes than initrd_bytes)."""
    return bytes((i * 151 + (i >> 9) + 17) & 0xFF for i in range(150001))


LOADED_FROM_PROVIDER = "EFI stub: Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path"


def provider_problems(result: UefiResult, provided: bytes, asked: bool) -> list[str]:
    """The provider served the file; with asked, the stub probed the size and
    then loaded it into the pages that reached the kernel as its RAM disk."""
    served = [f"initrd-provider: serving {PROVIDED_INITRD}, 0x{len(provided):08x} bytes"]
    if asked:
        served += [f"initrd-provider: size probe, answered: 0x{len(provided):08x}",
                   bootlib.Pattern(r"initrd-provider: loaded into: 0x[0-9a-f]{8}")]
    problems = bootlib.expect_lines(result.provider_lines(), served, "provider lines")
    if asked and result.reached_kernel and not problems:
        into = int(result.provider_lines()[-1].rsplit(" ", 1)[1], 16)
        if into != result.number("ramdisk_image"):
            problems.append(f"the provider loaded into {into:#x}, the kernel's RAM disk is at "
                            f"{result.report.get('ramdisk_image')}")
    return problems


@case
def pe_initrd_provider(ctx: Context) -> None:
    """PE road with a Load File 2 provider and initrd=: the provider's file is the RAM disk, initrd= unused."""
    provided, named = provided_bytes(), initrd_bytes()
    r = ctx.pe_boot("pe_initrd_provider", f"nokaslr initrd={INITRD_NAME}", extra={INITRD_NAME: named},
                    provided=provided)
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += ramdisk_problems(r, provided)
        problems += pe_road_page_problems(r, randomised=False)
    problems += provider_problems(r, provided, asked=True)
    problems += expect_stub_lines(r, [LOADED_FROM_PROVIDER])
    verdict(problems, r)


@case
def handover_initrd_provider(ctx: Context) -> None:
    """Handover road with a Load File 2 provider: its file replaces the loader's RAM disk in the page."""
    provided, loaders = provided_bytes(), initrd_bytes()
    r = ctx.handover_boot("handover_initrd_provider", f"-r {INITRD_NAME}", "nokaslr",
                          extra={INITRD_NAME: loaders}, provided=provided)
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += ramdisk_problems(r, provided)
        if r.number("ramdisk_image") == r.loader_values().get("ramdisk_image"):
            problems.append("the kernel got the loader's RAM disk")
    problems += provider_problems(r, provided, asked=True)
    problems += expect_stub_lines(r, [LOADED_FROM_PROVIDER])
    verdict(problems, r)


@case
def pe_noinitrd_provider(ctx: Context) -> None:
    """PE road with noinitrd and a Load File 2 provider: the provider is never asked, no RAM disk."""
    provided = provided_bytes()
    r = ctx.pe_boot("pe_noinitrd_provider", "nokaslr noinitrd", provided=provided)
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += ramdisk_problems(r, None)
    problems += provider_problems(r, provided, asked=False)
    problems += expect_stub_lines(r, [])
    verdict(problems, r)


@case
def handover_tpm_initrd_provider(ctx: Context) -> None:
    """Handover road with a software TPM and a Load File 2 provider: the RAM disk measured into PCR 9, no LoadOptions."""
    provided = provided_bytes()
    with software_tpm(ctx.workdir("handover_tpm_initrd_provider-tpm")) as tpm:
        r = ctx.handover_boot("handover_tpm_initrd_provider", "", "nokaslr", provided=provided, extra_qemu=tpm)
    problems = kernel_problems(r)
    if r.reached_kernel:
        problems += ramdisk_problems(r, provided)
        problems += tpm_log_problems(r)
        problems += tagged_event_problems(r, INITRD_TAG, INITRD_TEXT, provided)
        # The handover road has no LoadOptions of the image to measure.
        problems += tagged_event_problems(r, LOAD_OPTIONS_TAG, LOAD_OPTIONS_TEXT, None)
    problems += provider_problems(r, provided, asked=True)
    problems += expect_stub_lines(r, [LOADED_FROM_PROVIDER, "EFI stub: Measured initrd data into PCR 9"])
    verdict(problems, r)


@case
def pe_tpm_final_events(ctx: Context) -> None:
    """PE road, software TPM, GetEventLog called before the image: the measurements counted in final_events_bytes."""
    provided, args = provided_bytes(), "nokaslr"
    with software_tpm(ctx.workdir("pe_tpm_final_events-tpm")) as tpm:
        r = ctx.pe_boot("pe_tpm_final_events", args, provided=provided, get_log=True, extra_qemu=tpm)
    asked = r.loader_values("tpm-get-log")
    problems = []
    if asked.get("status") != 0 or not asked.get("location"):
        problems.append(f"{GET_LOG_NAME} got no event log: {asked}")
    problems += kernel_problems(r)
    if r.reached_kernel:
        problems += cmdline_problems(r, f"{IMAGE_NAME} {args}")
        problems += ramdisk_problems(r, provided)
        problems += tpm_log_problems(r)
        if not r.number("tpm_final_events_bytes"):
            problems.append("final_events_bytes is 0, though GetEventLog was called before the image")
        # Both measurements come after that call and before the copy: in the
        # copied log, and among the final events that it counts.
        for tag, text, measured in ((LOAD_OPTIONS_TAG, LOAD_OPTIONS_TEXT, load_options(f"{IMAGE_NAME} {args}")),
                                    (INITRD_TAG, INITRD_TEXT, provided)):
            problems += tagged_event_problems(r, tag, text, measured)
            problems += tagged_event_problems(r, tag, text, measured, copied_final=True)
    problems += provider_problems(r, provided, asked=True)
    problems += expect_stub_lines(r, [LOADED_FROM_PROVIDER, "EFI stub: Measured initrd data into PCR 9"])
    verdict(problems, r)


def stub_chain_problems(r: UefiResult, loader_nodes: list[int], loader_types: list[int]) -> list[str]:
    """The kernel's setup_data chain: the loader's nodes that the stub kept, then the option ROMs' nodes and the
    e820 extension node last, the chain ending."""
    if not r.reached_kernel:
        return []
    problems = []
    chain = []
    while f"setup_data_node[{len(chain)}]" in r.report:
        m = re.fullmatch(r"(0x[0-9a-f]+) type=(0x[0-9a-f]+) len=(0x[0-9a-f]+) next=(0x[0-9a-f]+)",
                         r.report[f"setup_data_node[{len(chain)}]"])
        if not m:
            problems.append(f"setup_data_node[{len(chain)}]: {r.report[f'setup_data_node[{len(chain)}]']}")
            break
        chain.append(tuple(int(g, 16) for g in m.groups()))
    kept = len(loader_nodes)
    addresses = [node[0] for node in chain]
    types = [node[1] for node in chain]
    if addresses[:kept] != loader_nodes or types[:kept] != loader_types:
        problems.append(f"the chain does not begin with the loader's {kept} nodes: {chain[:kept]}")
    if not chain or chain[-1][3] != 0 or len(set(addresses)) != len(addresses):
        problems.append(f"the chain does not end: {len(chain)} nodes, the last linking to {chain[-1][3]:#x}"
                        if chain else "no setup_data chain")
    elif types[kept:-1] != [3] * len(types[kept:-1]) or types[-1] != 1:
        problems.append(f"after the loader's nodes: types {[hex(t) for t in types[kept:]]}, expected option ROMs "
                        f"(3) and the e820 extension node (1) last")
    else:
        extension = chain[-1][2] // 20
        if r.report.get("e820_count") != "0x80" or extension < 1:
            problems.append(f"e820_count {r.report.get('e820_count')} and {extension} entries in the node")
    return problems


def handover_chain_boot(ctx: Context, name: str, loader_option: str, kept: int, warning) -> None:
    """A handover boot with the test loader's three-node setup_data chain (loader_option -c or -g) and a map of
    more than 128 entries: the stub's warning (warning(nodes) gives it from the nodes' addresses), the loader's
    first `kept` nodes, then the option ROMs' nodes and the e820 extension node."""
    r = ctx.handover_boot(name, f"{loader_option} 80", "")
    problems = kernel_problems(r)
    head = r.loader_values().get("setup_data")
    if head is None:
        verdict(["the test loader reported no setup_data chain"], r)
    nodes = [head, head + 16, head + 32]  # one pool, 16 bytes a node
    problems += expect_stub_lines(r, [warning(nodes)])
    problems += stub_chain_problems(r, nodes[:kept], [0x10 + i for i in range(kept)])
    verdict(problems, r)


@case
def handover_looping_setup_data(ctx: Context) -> None:
    """Handover road, the loader's setup_data chain linking back into itself and a map of more than 128 entries:
    the warning, the chain cut where it linked back, the option ROMs' nodes and the e820 extension node after it."""
    handover_chain_boot(ctx, "handover_looping_setup_data", "-c", 3, lambda nodes: (
        f"EFI stub: WARNING: setup_data chain links back from node 0x{nodes[2]:08x} "
        f"to node 0x{nodes[0]:08x}; cut there"))


@case
def handover_setup_data_above_4g(ctx: Context) -> None:
    """Handover road, the loader's second setup_data node linking above 4 GiB (the link's low half naming a third
    node) and a map of more than 128 entries: the warning, the chain cut at that link, the option ROMs' nodes and
    the e820 extension node after the loader's two nodes, and the third node nowhere on it."""
    handover_chain_boot(ctx, "handover_setup_data_above_4g", "-g", 2, lambda nodes: (
        f"EFI stub: WARNING: setup_data chain links above 4GB from node 0x{nodes[1]:08x} "
        f"to 0x1{nodes[2]:08x}; cut there"))


# ---------------------------------------------------------------- command line


def run_cases(ctx: Context, names: list[str]) -> int:
    failed = 0
    for name in names:
        fn = CASES.get(name)
        if fn is None:
            print(f"unknown case {name!r}; try 'list'", file=sys.stderr)
            return 2
        start = time.monotonic()
        try:
            fn(ctx)
        except CaseFailed as e:
            failed += 1
            print(f"FAIL {name} ({time.monotonic() - start:.1f} s)\n{e}")
        except bootlib.BootError as e:
            failed += 1
            print(f"ERROR {name}: {e}")
        else:
            print(f"PASS {name} ({time.monotonic() - start:.1f} s)")
    print(f"{len(names) - failed} passed, {failed} failed")
    return 1 if failed else 0


def show(ctx: Context, args) -> int:
    if args.loader is not None:
        r = ctx.handover_boot("show", args.loader, args.cmdline)
    else:
        r = ctx.pe_boot("show", args.cmdline, image=Path(args.image) if args.image else None)
    print("== console")
    for line in r.console:
        if line.strip():
            print(line)
    print("== test kernel report")
    for key, value in r.report.items():
        if not key.startswith("page[") and not key.startswith("screen_"):
            print(f"{key}: {value}")
    for name, ok in r.checks.items():
        print(f"check {name} {'pass' if ok else 'fail'}")
    print(r.describe())
    return 0 if r.status in ("pass", "returned") else 1


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--accel", default=os.environ.get("BOOT_TEST_ACCEL", "tcg"), help="QEMU accelerator (tcg)")
    parser.add_argument("--memory", type=int, default=512, help="MiB of memory")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("list")
    t = sub.add_parser("test")
    t.add_argument("cases", nargs="+")
    s = sub.add_parser("show")
    s.add_argument("--image", help="image file (default: the test kernel's image)")
    s.add_argument("--cmdline", default="", help="the arguments after the image's name")
    s.add_argument("--loader", help="start through the UEFI test loader with these options (\"\" for none)")
    args = parser.parse_args(argv)
    ctx = Context(build=Path(args.build).resolve(), accel=args.accel, memory_mib=args.memory)
    if args.command == "list":
        for name, fn in CASES.items():
            print(f"{name:28} {(fn.__doc__ or '').strip().splitlines()[0]}")
        return 0
    if args.command == "test":
        return run_cases(ctx, args.cases)
    return show(ctx, args)


if __name__ == "__main__":
    sys.exit(main())
