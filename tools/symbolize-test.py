#!/usr/bin/env python3
"""tools/symbolize against a built image: a routine's offset names the routine
and the source line where it is defined; an address with its load base names
the same; --address-of gives the routine's start back; addresses outside the
image and names that are no routine are said to be so, with exit status 1.

usage: symbolize-test.py IMAGE"""
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYMBOLIZE = os.path.join(ROOT, "tools", "symbolize")
IMAGE = None
# (routine, the file that defines it)
ROUTINES = [("NvmeInt13SwSmiHandler", "bootphase/LegacyInt13.cpp"), ("RunNvmeCommand", "engine/CommandEngine.cpp"),
            ("NvmeReadWriteBlocks", "transfer/BlockTransfer.cpp"), ("NvmeInitSmmData", "handoff/HandOff.cpp"),
            ("ModuleEntry", "core/ModuleEntry.cpp")]
LOAD_BASE = 0x7FE8C000


def run(*args):
    result = subprocess.run([sys.executable, SYMBOLIZE, "--image", IMAGE] + list(args), capture_output=True, text=True)
    return result.returncode, result.stdout


def offset_of(routine):
    code, out = run("--address-of", routine)
    m = re.match(r"%s: image offset 0x([0-9a-f]+)$" % routine, out.strip())
    return code, int(m.group(1), 16) if m else None


class SymbolizeTest(unittest.TestCase):
    def test_an_offset_names_the_routine_its_file_and_the_line_of_its_definition(self):
        for routine, source in ROUTINES:
            with self.subTest(routine=routine):
                code, start = offset_of(routine)
                self.assertEqual(code, 0)
                self.assertIsNotNone(start)
                code, out = run("0x%x" % start)
                self.assertEqual(code, 0, out)
                m = re.match(r"0x%x: %s\+0x0  (\S+):(\d+)  " % (start, routine), out)
                self.assertIsNotNone(m, out)
                self.assertEqual(m.group(1), source)
                lines = open(os.path.join(ROOT, source), encoding="utf-8").read().splitlines()
                line = int(m.group(2))
                # The routine's first instruction belongs to its signature.
                self.assertTrue(any(routine + "(" in text for text in lines[max(0, line - 3):line]),
                                "%s:%d is not where %s is defined" % (source, line, routine))

    def test_an_address_inside_a_routine_with_its_load_base(self):
        code, start = offset_of("NvmeInt13SwSmiHandler")
        self.assertEqual(code, 0)
        code, by_offset = run("0x%x" % (start + 0x15))
        code2, by_address = run("--base", "0x%x" % LOAD_BASE, "0x%x" % (LOAD_BASE + start + 0x15))
        self.assertEqual((code, code2), (0, 0))
        self.assertIn("NvmeInt13SwSmiHandler+0x15  bootphase/LegacyInt13.cpp:", by_offset)
        self.assertEqual(by_address.splitlines()[0],
                         by_offset.splitlines()[0].replace("0x%x:" % (start + 0x15),
                                                           "0x%x (image offset 0x%x):" % (LOAD_BASE + start + 0x15,
                                                                                         start + 0x15)))
        code, out = run("--base", "0x%x" % LOAD_BASE, "--address-of", "NvmeInt13SwSmiHandler")
        self.assertEqual(code, 0)
        self.assertIn("NvmeInt13SwSmiHandler: 0x%x " % (LOAD_BASE + start), out)

    def test_addresses_outside_the_image_and_unknown_routines_fail(self):
        for args, said in [(("--base", "0x%x" % LOAD_BASE, "0x%x" % (LOAD_BASE - 0x10)), "outside NvmeSmm"),
                           (("0x1000000",), "outside NvmeSmm"),
                           (("--address-of", "NoSuchRoutine"), "NoSuchRoutine: not a routine")]:
            with self.subTest(args=args):
                code, out = run(*args)
                self.assertEqual(code, 1)
                self.assertIn(said, out)


if __name__ == "__main__":
    IMAGE = sys.argv.pop(1)
    unittest.main()
