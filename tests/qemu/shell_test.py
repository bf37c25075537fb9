#!/usr/bin/env python3
"""The firmware's shell through firmware/qemu/run_shell.py: drivers, devices,
map and the commands that read the disks, checked as a firmware developer
reads them.

  shell_test.py --nvmesmm-ffs F --nvmedxe-ffs F --kit DIR --work DIR

SCRIPT is the shell's startup.nsh; CHECKS holds one row per thing its output
must show: (label, command line, check of the output lines). A check answers
None when the output shows it, else what it found instead. The last line is
the tally "N passed, N failed".
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "firmware", "qemu"))
import run_shell  # noqa: E402

# The NVMe controller is the first PCI function QEMU places on -nodefaults.
CONTROLLER_PATH = "PciRoot(0x0)/Pci(0x1,0x0)"
# NvmeDxe's names (Component Name 2): its own, the controller's (model and
# serial number) and each namespace's.
DRIVER_NAME = "NVMe DXE driver for NvmeSmm"
CONTROLLER_NAME = "%s %s" % (run_shell.QEMU_NVME_MODEL, run_shell.SERIAL)
BLOCK_DEVICES = 4  # BLK0..BLK3: two namespaces, the system partition, one spare

SCRIPT = "\r\n".join(["drivers", "devices", "map", "type fs0:\\HOST.TXT"]
                     + ["dblk blk%d 0 1" % index for index in range(BLOCK_DEVICES)]) + "\r\n"

# drivers: handle, version, type, configuration, diagnostics, #devices, #children, name, image.
DRIVER_ROW = re.compile(r"^\s*([0-9A-F]+) ([0-9A-F]{8}) ([BD?]) ([X-]) ([X-]) +(\d+|-) +(\d+|-) (.*?) +(\S+)$")
# devices: handle, type, configuration, diagnostics, #parents, #drivers, #children, name.
DEVICE_ROW = re.compile(r"^\s*([0-9A-F]+) ([RBD?]) ([X-]) ([X-]) +(\d+|-) +(\d+|-) +(\d+|-) (.*)$")


def rows(pattern, output):
    return [m.groups() for m in (pattern.match(line) for line in output) if m]


def mapping(output):
    """map's table: {name: device path}, e.g. {"FS0": "PciRoot(0x0)/...", "BLK1": ...}."""
    table, name = {}, None
    for line in output:
        head = re.match(r"^\s*([A-Z]+\d+):\s+Alias", line)
        if head:
            name = head.group(1)
        elif name and line.strip():
            table[name] = line.strip()
            name = None
    return table


def nvmedxe_driver(output):
    found = [row for row in rows(DRIVER_ROW, output) if row[8] == "NvmeDxe"]
    if len(found) != 1:
        return None, "%d rows with image NvmeDxe" % len(found)
    return found[0], None


def check_nvmedxe_bus_driver(output):
    row, problem = nvmedxe_driver(output)
    if problem:
        return problem
    handle, version, kind, config, diag, devices, children, name, image = row
    if (kind, devices, children, name) != ("B", "1", "2", DRIVER_NAME):
        return "%s: type %s, %s devices, %s children" % (name, kind, devices, children)
    return None


def check_no_stock_driver(output):
    stock = [row for row in rows(DRIVER_ROW, output) if row[8] == run_shell.run_dxe_boot.STOCK_NVME_DRIVER]
    return None if not stock else "%s is listed" % stock[0][8]


def check_controller_device(output):
    found = [row for row in rows(DEVICE_ROW, output) if row[7] == CONTROLLER_NAME]
    if len(found) != 1:
        return "%d rows named %s" % (len(found), CONTROLLER_NAME)
    handle, kind, config, diag, parents, drivers, children, name = found[0]
    if (kind, drivers, children) != ("B", "1", "2"):
        return "type %s, %s drivers, %s children" % (kind, drivers, children)
    return None


def check_namespace_devices(output):
    names = [row[7] for row in rows(DEVICE_ROW, output)]
    missing = [nsid for nsid in (1, 2) if "%s namespace %d" % (CONTROLLER_NAME, nsid) not in names]
    return None if not missing else "no device named for namespace %s" % ", ".join(map(str, missing))


def check_file_system(output):
    path = mapping(output).get("FS0", "")
    expected = "%s/NVMe(0x1," % CONTROLLER_PATH
    if not path.startswith(expected) or "/HD(1,GPT," not in path:
        return "FS0 is %s" % (path or "not mapped")
    return None


def check_raw_namespace(output):
    paths = [path for name, path in mapping(output).items() if name.startswith("BLK")]
    wanted = re.compile(r"^%s/NVMe\(0x2,[0-9A-F-]+\)$" % re.escape(CONTROLLER_PATH))
    return None if any(wanted.match(path) for path in paths) else "BLK paths: %s" % "; ".join(paths)


def check_host_file(output):
    return None if run_shell.HOST_TEXT.strip() in [line.strip() for line in output] else " / ".join(output[:3])


def check_raw_block(result):
    """dblk on namespace 2's BLK shows the host's 16 characters in the text column of its first line."""
    table = mapping(result.output_of("map") or [])
    names = [name for name, path in table.items()
             if name.startswith("BLK") and path.startswith("%s/NVMe(0x2," % CONTROLLER_PATH)]
    if len(names) != 1:
        return "namespace 2 has %d BLK mappings" % len(names)
    output = result.output_of("dblk %s 0 1" % names[0].lower())
    if output is None:
        return "%s is not among BLK0..BLK%d" % (names[0], BLOCK_DEVICES - 1)
    dump = [line for line in output if re.match(r"^\s*[0-9A-F]+: ", line)]
    if not dump or not dump[0].rstrip().endswith("*%s*" % run_shell.SECOND_MARKER.decode()):
        return dump[0].strip() if dump else "no dump: " + " / ".join(output[:2])
    return None


# (label, command line or None for a check of the whole run, check)
CHECKS = [
    ("drivers: NvmeDxe is a bus driver, named, holding one controller with two children", "drivers",
     check_nvmedxe_bus_driver),
    ("drivers: the firmware's own NVMe driver is not in the image", "drivers", check_no_stock_driver),
    ("devices: the NVMe controller, named by its model and serial number, has one driver and two children",
     "devices", check_controller_device),
    ("devices: each namespace is a device of its own, named by the controller and its NSID", "devices",
     check_namespace_devices),
    ("map: FS0 is the system partition of namespace 1", "map", check_file_system),
    ("map: namespace 2 is a block device without partitions", "map", check_raw_namespace),
    ("type: the host's file reads back through NvmeDxe", "type fs0:\\HOST.TXT", check_host_file),
    ("dblk: block 0 of namespace 2 holds what the host wrote", None, check_raw_block),
]


def main(argv):
    args = run_shell.parse(argv)
    result = run_shell.run(args, SCRIPT.encode("ascii"))
    sys.stdout.write(result.text)
    outcomes = [
        (result.reason == "powered off", "the shell ran startup.nsh to its end and powered off (%s)" % result.reason),
        (1 <= result.boots <= run_shell.run_qemu.MAX_BOOTS,
         "the platform came up %d time(s), at most %d" % (result.boots, run_shell.run_qemu.MAX_BOOTS)),
    ]
    for label, command, check in CHECKS:
        if command is None:
            problem = check(result)
        else:
            output = result.output_of(command)
            problem = "the shell did not run it" if output is None else check(output)
        outcomes.append((problem is None, label + ("" if problem is None else ": " + problem)))
    for ok, label in outcomes:
        print(("PASS " if ok else "FAIL ") + label)
    failed = len([ok for ok, _ in outcomes if not ok])
    print("%d passed, %d failed" % (len(outcomes) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
