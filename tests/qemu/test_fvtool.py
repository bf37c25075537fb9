#!/usr/bin/env python3
"""fvtool against the stock firmware image: a round trip keeps every volume
byte for byte, and inserted files come back intact with valid checksums."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "firmware", "tools"))
import fvtool  # noqa: E402

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"


class FvToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(OVMF_CODE):
            raise AssertionError("%s is missing: apt-get install ovmf" % OVMF_CODE)
        cls.stock = open(OVMF_CODE, "rb").read()

    def test_round_trip_keeps_every_volume(self):
        image = fvtool.CompressedImage(self.stock)
        rebuilt = fvtool.CompressedImage(image.rebuild())
        self.assertEqual(bytes(image.inner), bytes(rebuilt.inner))
        for _, _, fv in image.volumes:
            self.assertEqual(len(fv.encode()), fv.length)

    def test_inserted_smm_file_survives_with_depex_pe32_and_name(self):
        image = fvtool.CompressedImage(self.stock)
        pe32 = b"MZ" + bytes(range(256)) * 8
        guid = "36fded84-5e55-49bc-b16f-c2e0aac358f0"
        ffs = fvtool.make_ffs(0x0A, guid, pe32, ["da473d7f-4b31-4d63-92b7-3d905ef84b84"], "Probe",
                              fvtool.SECTION_SMM_DEPEX)
        image.dxe_volume()[2].add(fvtool.FfsFile.decode(ffs.encode(True), 0)[0])
        rebuilt = fvtool.CompressedImage(image.rebuild())
        found = [f for f in rebuilt.dxe_volume()[2].files if str(f.name) == guid]
        self.assertEqual(len(found), 1)
        sections = {s[0]: found[0].body[s[1] + s[2]:s[1] + s[3]] for s in fvtool.parse_sections(found[0].body)}
        self.assertEqual(sections[fvtool.SECTION_PE32], pe32)
        self.assertEqual(sections[fvtool.SECTION_SMM_DEPEX][0], fvtool.DEPEX_PUSH)
        self.assertEqual(sections[fvtool.SECTION_SMM_DEPEX][-1], fvtool.DEPEX_END)
        self.assertEqual(sections[fvtool.SECTION_USER_INTERFACE].decode("utf-16-le"), "Probe\0")

    def test_removes_the_stock_nvme_driver_and_nothing_else(self):
        image = fvtool.CompressedImage(self.stock)
        before = [fvtool.ui_name(f) for f in image.dxe_volume()[2].files]
        self.assertIn("NvmExpressDxe", before)
        self.assertEqual(image.dxe_volume()[2].remove_by_ui("NvmExpressDxe"), 1)
        rebuilt = fvtool.CompressedImage(image.rebuild())
        after = [fvtool.ui_name(f) for f in rebuilt.dxe_volume()[2].files]
        self.assertEqual(after, [name for name in before if name != "NvmExpressDxe"])

    def test_refuses_a_second_file_with_the_same_name(self):
        image = fvtool.CompressedImage(self.stock)
        dxe = image.dxe_volume()[2]
        with self.assertRaises(fvtool.FvError):
            dxe.add(fvtool.FfsFile(dxe.files[0].name, 0x07, 0, b""))

    def test_refuses_a_corrupt_file_header(self):
        ffs = bytearray(fvtool.make_ffs(0x07, "f030bcee-7fd2-43d7-a4fa-e97059d75c7d", b"MZ", [], None, None)
                        .encode(True))
        ffs[18] ^= 1
        with self.assertRaises(fvtool.FvError):
            fvtool.FfsFile.decode(bytes(ffs), 0)


if __name__ == "__main__":
    unittest.main()
