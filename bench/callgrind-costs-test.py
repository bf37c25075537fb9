#!/usr/bin/env python3
"""callgrind-costs.py sorts callgrind's files by their place in the checkout:
a checkout that lies below a folder named like a driver folder (here
/srv/core/nvmesmm) must not make the simulator driver code, and headers of
the C++ library are not the driver's include/."""
import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("callgrind_costs", os.path.join(HERE, "callgrind-costs.py"))
costs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(costs)

CHECKOUT = "/srv/core/nvmesmm"
ROWS = [
    (100, CHECKOUT + "/core/Bytes.cpp", "CopyBytes(void *, void const *, unsigned long)"),
    (40, CHECKOUT + "/sim/NvmeController.cpp", "sim::NvmeController::Write32(unsigned long, unsigned int)"),
    (30, CHECKOUT + "/include/Nvme/Registers.h", "NvmeSubmissionDoorbell(unsigned short, unsigned char)"),
    (20, CHECKOUT + "/include/Nvme/Command.h", "sim::NvmeController::Execute(...)"),
    (10, "/usr/include/c++/12/bits/stl_vector.h", "std::vector<unsigned char>::operator[](unsigned long)"),
    (5, CHECKOUT + "/platform/host/HardwareSeamHost.cpp", "HostWrite32(unsigned long, unsigned int)"),
    (8, CHECKOUT + "/bench/MinimalCommand.cpp", "MinimalCommand(MINIMAL_QUEUE const *, unsigned long volatile *)"),
]


class Classification(unittest.TestCase):
    def test_files_count_by_their_path_inside_the_checkout(self):
        costs.ROOT = CHECKOUT
        costs.costs = lambda dump: ("read-4k", ROWS)
        driver, reference, total, files, seam = costs.run_results(1, ["dump"], True)["read-4k"]
        self.assertEqual(driver, 130)  # core/Bytes.cpp and the driver's inline register helper
        self.assertEqual(sorted(files), ["core/Bytes.cpp", "include/Nvme/Registers.h"])
        self.assertEqual((reference, seam, total), (8, 5, 213))


if __name__ == "__main__":
    unittest.main()
