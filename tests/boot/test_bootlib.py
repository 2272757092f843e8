"""Self-test of the runner's comparisons and parsers, on which every boot test
relies: a comparison that let a wrong screen pass would hide faults."""

import sys
import unittest
import zlib
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import bootlib  # noqa: E402
from bootlib import Optional, Pattern, expect_lines  # noqa: E402


class ExpectLines(unittest.TestCase):
    def test_equal_lists_pass_and_trailing_blanks_are_ignored(self):
        self.assertEqual(expect_lines(["a", "b  ", ""], ["a", "b", ""]), [])

    def test_extra_missing_and_wrong_lines_are_named(self):
        cases = [
            (["a", "x", "b"], ["a", "b"], ["extra line 2: 'x'"]),
            (["a", "b"], ["a", "m", "b"], ["missing line 'm' before line 2"]),
            (["a"], ["a", "z"], ["missing line 'z' at the end"]),
            (["a", "c"], ["a", "b"], ["extra line 2: 'c'", "missing line 'b' at the end"]),
            # Blank lines are lines: one blank too few is reported.
            (["a", "", "b"], ["a", "", "", "b"], ["missing line '' before line 3"]),
        ]
        for actual, expected, wanted in cases:
            with self.subTest(actual=actual, expected=expected):
                problems = expect_lines(actual, expected, "screen")
                named = [p[len("screen: "):] for p in problems if p.startswith("screen: ")]
                self.assertEqual(sorted(named), sorted(wanted))
                self.assertIn("screen as found:", problems)

    def test_patterns_and_optional_lines(self):
        expected = [Optional("maybe"), Pattern(r"input_data: 0x[0-9a-f]{8}"), "end"]
        self.assertEqual(expect_lines(["input_data: 0x0100a0a4", "end"], expected), [])
        self.assertEqual(expect_lines(["maybe", "input_data: 0x0100a0a4", "end"], expected), [])
        self.assertTrue(expect_lines(["input_data: 0x0100A0A4", "end"], expected))
        self.assertTrue(expect_lines(["maybe", "maybe", "input_data: 0x0100a0a4", "end"], expected))


class ParseSerial(unittest.TestCase):
    SERIAL = ("\nloader: load_address: 0x00100000\nloader: page[000]: " + "00" * 31 + "ff\n"
              "early console in extract_kernel\nno key value here: 1\n\n"
              "TEST-KERNEL BEGIN\nkernel_entry: 0x01000000\ncmdline:  two  spaces\\x5c\n"
              "check ebx_zero pass\ncheck eflags_if_clear fail\nTEST-KERNEL FAIL eflags_if_clear\n")

    def test_lines_are_split_into_loader_console_report(self):
        loader, loader_lines, console, report, checks, verdict = bootlib.parse_serial(self.SERIAL)
        self.assertEqual(loader["load_address"], "0x00100000")
        self.assertEqual(len(loader_lines), 2)
        self.assertEqual(console, ["", "early console in extract_kernel", "no key value here: 1"])
        self.assertEqual(report["kernel_entry"], "0x01000000")
        self.assertEqual(bootlib.unescape(report["cmdline"]), " two  spaces\\")
        self.assertEqual(checks, {"ebx_zero": True, "eflags_if_clear": False})
        self.assertEqual(verdict, "TEST-KERNEL FAIL eflags_if_clear")

    def test_page_lines_rebuild_the_page(self):
        page = bootlib._page_from_lines(bootlib.parse_serial(self.SERIAL)[0])
        self.assertEqual(len(page), 4096)
        self.assertEqual(page[31], 0xFF)
        self.assertEqual(sum(page), 0xFF)


class ScreenAndPayload(unittest.TestCase):
    def test_screen_rows_trim_and_unmapped_memory(self):
        cells = bytearray(b" \x07" * 2000)
        cells[160:166] = b"a\x07\x00\x07b\x07"
        rows = bootlib.screen_rows(bytes(cells))
        self.assertEqual(rows[1], "a b")
        self.assertEqual(rows[0], "")
        self.assertIsNone(bootlib.screen_rows(b"\xff" * 4000))

    def test_inflate_failure_matches_the_decoder(self):
        data = bytes(range(256)) * 64
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        stream = compressor.compress(data) + compressor.flush()
        self.assertFalse(bootlib._inflate_fails(stream, len(data)))
        # Output beyond the buffer fails, and so does a stream that ends
        # before the buffer is full; input that runs out does not (the image
        # reports a read error).
        self.assertTrue(bootlib._inflate_fails(stream, len(data) - 1))
        self.assertTrue(bootlib._inflate_fails(stream, len(data) + 1))
        self.assertFalse(bootlib._inflate_fails(stream[:len(stream) // 2], len(data)))
        self.assertTrue(bootlib._inflate_fails(b"\xff" * 64, len(data)))


class SerialBytes(unittest.TestCase):
    def test_the_image_part_lies_between_the_loader_and_the_kernel(self):
        raw = (b"\r\nloader: page_crc32: 0x1\r\nloader: entering 0x00100000 eflags=0x2\r\n"
               b"early console\r\ndone.\r\n\r\nTEST-KERNEL BEGIN\r\nkernel_entry: 0x1\r\n")
        self.assertEqual(bootlib.image_serial_bytes(raw), b"early console\r\ndone.\r\n")
        self.assertEqual(bootlib.image_serial_bytes(b"loader: entering 0x1\r\n\r\nTEST-KERNEL BEGIN\r\n"), b"")
        # A halt: everything after the loader's last line.
        self.assertEqual(bootlib.image_serial_bytes(b"loader: entering 0x1\r\nx -- System halted"),
                         b"x -- System halted")
        self.assertIsNone(bootlib.image_serial_bytes(b"loader: error: bad option\r\n"))

    def test_line_breaks_must_be_cr_lf(self):
        self.assertEqual(bootlib.wire_lines(b"a\r\n\r\nb\r\n"), (["a", "", "b"], []))
        self.assertEqual(bootlib.wire_lines(b"a\r\n -- halted"), (["a", " -- halted"], []))
        self.assertEqual(bootlib.wire_lines(b""), ([], []))
        for raw, kind in ((b"a\nb\r\n", "LF without CR"), (b"a\r\r\nb", "CR without LF"), (b"a\n\r", "LF without CR")):
            with self.subTest(raw=raw):
                lines, problems = bootlib.wire_lines(raw, "COM1")
                self.assertTrue(problems and all(p.startswith("COM1: ") for p in problems))
                self.assertIn(kind, problems[0])


class Placement(unittest.TestCase):
    """The slot rules against which the random placements are checked."""
    MIB = 0x100000

    def rules(self, avoid=()):
        import cases
        return cases.PlacementRules(minimum=16 * self.MIB, limit=0x20000000, needed=0xD56000,
                                    ram=[(16 * self.MIB, 64 * self.MIB)], avoid=list(avoid))

    def test_one_free_range_gives_eighteen_slots(self):
        self.assertEqual(self.rules().slots(), [a * self.MIB for a in range(16, 52, 2)])

    def test_an_avoided_range_splits_the_slots(self):
        slots = self.rules([("ramdisk", 32 * self.MIB, 8 * self.MIB)]).slots()
        self.assertEqual(slots, [a * self.MIB for a in (16, 18, 40, 42, 44, 46, 48, 50)])

    def test_an_empty_range_inside_a_slot_still_takes_it(self):
        slots = self.rules([("empty", 33 * self.MIB, 0)]).slots()
        self.assertNotIn(32 * self.MIB, slots)
        self.assertNotIn(20 * self.MIB, slots)   # 20 MiB + 0xd56000 reaches past 33 MiB
        self.assertIn(34 * self.MIB, slots)

    def test_violations_name_each_rule(self):
        rules = self.rules([("the page", 40 * self.MIB, 4096)])
        self.assertEqual(rules.violations(16 * self.MIB), [])
        named = {
            16 * self.MIB + 0x1000: "not 2 MiB-aligned",
            14 * self.MIB: "below the minimum",
            52 * self.MIB: "not inside one RAM range",
            40 * self.MIB: "overlaps the page",
        }
        for address, text in named.items():
            with self.subTest(address=hex(address)):
                self.assertTrue(any(text in p for p in rules.violations(address)), rules.violations(address))


if __name__ == "__main__":
    unittest.main()
