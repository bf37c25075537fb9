#!/usr/bin/env python3
"""Build the QEMU firmware image with NvmeSmm and the kit, boot it under
SMM-enabled OVMF against QEMU's NVMe device, and check the outcome.

  run_qemu.py --nvmesmm NvmeSmm-qemu.efi [--ffs NvmeSmm-qemu.ffs] --kit DIR --work DIR [--demo] [-- QEMU-ARGS...]

The test driver in the image prints one line per case on the debug console
(port 0x402) and ends QEMU. Afterwards the disk image files are checked: the
sectors the guest wrote must hold the pattern, byte for byte. The last line
is the tally of in-guest cases, harness checks and host checks:
"N passed, N failed". --demo shows the console live instead of afterwards.

Arguments after -- go to QEMU as they are, for example -s -S (wait for gdb on
TCP port 1234; the run then has no time limit unless --timeout is given) or
-trace 'pci_nvme_*' (QEMU's NVMe device events, on QEMU's standard error, which
the runner prints after the run or, with --demo, shows live). The console
line "VorQemuPlatformSmm: NvmeSmm image at 0x..." gives the load base for
tools/symbolize.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import fvtool  # noqa: E402

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"

BUFFER_VALIDATION_GUID = "da473d7f-4b31-4d63-92b7-3d905ef84b84"
SMM_COMMUNICATION_GUID = "c68ed8e2-9dc6-4cbd-9d94-db65acc5c332"
NVME_SMM_LOADED_GUID = "0baa2b69-d673-4d6f-9ee8-53cdc9f8e3a0"
NVME_CONTROLLER_PROTOCOL_GUID = "a9dd1597-f2c5-4cb6-aa7b-ee01ae806185"

# (file name GUID, image, FFS type, UI name, depex)
NVMESMM_FILE = ("36fded84-5e55-49bc-b16f-c2e0aac358f0", "smm", "NvmeSmm", [BUFFER_VALIDATION_GUID])
KIT_FILES = [
    ("30569f52-b164-4115-8360-a5eccba42413", "VorQemuPlatformSmm.efi", "smm", "VorQemuPlatformSmm", []),
    ("f030bcee-7fd2-43d7-a4fa-e97059d75c7d", "VorQemuNvmePeerDxe.efi", "dxe", "VorQemuNvmePeerDxe",
     [SMM_COMMUNICATION_GUID, NVME_SMM_LOADED_GUID]),
    ("65336050-2afc-4bcf-a20e-7d6ff94d050d", "VorQemuTestClientSmm.efi", "smm", "VorQemuTestClientSmm",
     [NVME_CONTROLLER_PROTOCOL_GUID, BUFFER_VALIDATION_GUID]),
    ("509d2677-0e90-4936-beaf-77ec6a73a28c", "VorQemuTestDriverDxe.efi", "dxe", "VorQemuTestDriverDxe",
     [SMM_COMMUNICATION_GUID]),
]

# Namespaces: (file, size, nsid, block size, extra nvme-ns options); the
# metadata size matters to where QEMU keeps the data in the file.
NAMESPACES = [
    ("ns1-512.img", 64 << 20, 1, 512, ""),
    ("ns2-4096.img", 64 << 20, 2, 4096, ",logical_block_size=4096,physical_block_size=4096"),
    ("ns3-meta.img", 64 << 20, 3, 512, ",ms=8,mset=0"),
    ("ns4-extended.img", 64 << 20, 4, 512, ",ms=8,mset=1"),
    ("ns5-pi.img", 64 << 20, 5, 512, ",ms=8,mset=1,pi=1"),
    ("ns6-pi-separate.img", 64 << 20, 6, 512, ",ms=8,mset=0,pi=1"),
    ("ns7-pi-ms16.img", 64 << 20, 7, 512, ",ms=16,mset=1,pi=1"),
]
MDTS = 2  # 2^2 minimum pages: 16 KiB per command, so 32 KiB requests take two steps

HOST_PATTERN_LBA = 5000
HOST_PATTERN_BLOCKS = 16
# Sectors the guest writes and the host checks: (namespace index, lba, blocks).
GUEST_WRITES = [(0, 100, 8), (0, 1000, 64), (0, 2000, 4), (1, 10, 8), (2, 20, 4), (3, 30, 4), (4, 40, 4)]
# The protection-information cases: written through INT13 and through the SMM
# test client (LBA 800), the same ranges as TestDriverDxe.cpp's tables.
PI_WRITES = [(4, 400, 40), (5, 50, 4), (5, 500, 40), (5, 700, 3), (6, 60, 4), (6, 600, 40),
             (4, 800, 8), (5, 800, 8), (6, 800, 8)]
# One block the test client writes with a reference tag 5 off its LBA, to
# show the checks are made: (namespace index, lba, the tag it carries).
PI_WRONG_TAG = (4, 900, 905)
GUEST_WRITES += PI_WRITES + [(PI_WRONG_TAG[0], PI_WRONG_TAG[1], 1)]
CONTROLLER = "nvme,serial=VORQEMU01,id=n0,mdts=%d" % MDTS

# A second device configuration (--config settings): what QEMU 7.2's NVMe
# device lets a boot vary beyond the default run. MDTS 1 (8 KiB a command),
# one outstanding Asynchronous Event Request at most (aerl=0), LBA formats of
# 4096 bytes with and without metadata, protection information types 1, 2
# and 3, in the first eight bytes of the metadata (pil=1) or the last,
# separate and extended. (Its write-cache setting changes only the backend:
# Identify reports a volatile write cache whatever it says.) The serial
# number tells the test driver which cases to run. No command carries more
# than 512 bytes of metadata (QEMU 7.2 keeps only part of them beyond that).
SETTINGS_CONTROLLER = "nvme,serial=VORQEMU02,id=n0,mdts=1,aerl=0"
SETTINGS_NAMESPACES = [
    ("s1-4096.img", 32 << 20, 1, 4096, ",logical_block_size=4096,physical_block_size=4096"),
    ("s2-pi2-first-ms16.img", 32 << 20, 2, 512, ",ms=16,mset=0,pi=2,pil=1"),
    ("s3-pi3-ms64-4096.img", 32 << 20, 3, 4096, ",logical_block_size=4096,physical_block_size=4096,ms=64,mset=1,pi=3"),
    ("s4-pi1-4096.img", 32 << 20, 4, 4096, ",logical_block_size=4096,physical_block_size=4096,ms=8,mset=0,pi=1"),
    ("s5-pi2-extended.img", 32 << 20, 5, 512, ",ms=8,mset=1,pi=2"),
]
# (namespace index, lba, blocks): TestDriverDxe.cpp's settings table, and the
# checked reads of the SMM test client's own writes at LBA 300.
SETTINGS_WRITES = [(0, 100, 5), (0, 200, 3), (1, 100, 33), (1, 200, 3), (2, 100, 5), (2, 200, 3), (3, 100, 5),
                   (3, 200, 3), (4, 100, 31), (4, 200, 3), (0, 1000, 5)]

# A fresh variable store makes the firmware reset once, right after the first
# ready-to-boot: the reserved memory the kit allocates grows the firmware's
# memory-type statistics, which it stores and applies with a reset. The
# second boot runs the tests. More boots than this mean a fault.
MAX_BOOTS = 2


class Config:
    def __init__(self, controller, namespaces, writes, wrong_tag, host_pattern):
        self.controller, self.namespaces, self.writes = controller, namespaces, writes
        self.wrong_tag, self.host_pattern = wrong_tag, host_pattern


CONFIGS = {
    "default": Config(CONTROLLER, NAMESPACES, GUEST_WRITES, PI_WRONG_TAG, True),
    "settings": Config(SETTINGS_CONTROLLER, SETTINGS_NAMESPACES, SETTINGS_WRITES, None, False),
}


def pattern_byte(nsid, lba, offset):
    return ((lba * 31) ^ (offset * 7) ^ (offset >> 8) ^ (nsid * 0x45)) & 0xFF


def pattern(nsid, lba, blocks, block_size):
    out = bytearray(blocks * block_size)
    for block in range(blocks):
        base = block * block_size
        for offset in range(block_size):
            out[base + offset] = pattern_byte(nsid, lba + block, offset)
    return bytes(out)


def make_ffs(guid, image, ffs_type, ui, depex, output):
    pe32 = open(image, "rb").read()
    depex_type = fvtool.SECTION_SMM_DEPEX if ffs_type == "smm" else (fvtool.SECTION_DXE_DEPEX if depex else None)
    ffs = fvtool.make_ffs(fvtool.FILE_TYPE_BY_NAME[ffs_type], guid, pe32, depex, ui, depex_type)
    with open(output, "wb") as out:
        out.write(ffs.encode(erase_polarity=True))
    return output


def build_firmware(args, kit_files=None):
    os.makedirs(args.work, exist_ok=True)
    guid, ffs_type, ui, depex = NVMESMM_FILE
    if args.ffs:
        ffs_files = [args.ffs]  # the product file, as an integrator would insert it
    else:
        ffs_files = [make_ffs(guid, args.nvmesmm, ffs_type, ui, depex, os.path.join(args.work, "NvmeSmm.ffs"))]
    for guid, name, ffs_type, ui, depex in (kit_files or KIT_FILES):
        ffs_files.append(make_ffs(guid, os.path.join(args.kit, name), ffs_type, ui, depex,
                                  os.path.join(args.work, ui + ".ffs")))
    image = fvtool.CompressedImage(open(OVMF_CODE, "rb").read())
    dxe = image.dxe_volume()[2]
    for path in ffs_files:
        dxe.add(fvtool.read_ffs_file(path))
    code = os.path.join(args.work, "OVMF_CODE_NvmeSmm.fd")
    with open(code, "wb") as out:
        out.write(image.rebuild())
    return code


def make_disks(work, namespaces=None, host_pattern=True):
    paths = []
    for name, size, nsid, block_size, _ in (namespaces or NAMESPACES):
        path = os.path.join(work, name)
        with open(path, "wb") as disk:
            disk.truncate(size)
            if nsid == 1 and host_pattern:
                disk.seek(HOST_PATTERN_LBA * block_size)
                disk.write(pattern(nsid, HOST_PATTERN_LBA, HOST_PATTERN_BLOCKS, block_size))
        paths.append(path)
    return paths


def make_boot_disk(work):
    path = os.path.join(work, "boot.img")
    with open(path, "wb") as disk:
        disk.truncate(1 << 20)
    return path


def qemu_command(code, vars_copy, debug_log, serial_log, disks, boot_disk, demo, namespaces=None, extra=(),
                 controller=CONTROLLER):
    command = [
        "qemu-system-x86_64", "-machine", "q35,smm=on,accel=tcg", "-cpu", "qemu64,phys-bits=39", "-m", "512",
        "-smp", "1", "-nodefaults", "-net", "none", "-display", "none",
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
        "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
        "-serial", "file:" + serial_log,
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-device", controller,
    ]
    if demo:
        # The kit's lines on this terminal as they happen, and in the log.
        command += ["-chardev", "stdio,id=debuglog,logfile=%s,signal=on" % debug_log]
    else:
        command += ["-chardev", "file,id=debuglog,path=" + debug_log]
    command += ["-device", "isa-debugcon,iobase=0x402,chardev=debuglog"]
    for index, (path, (name, size, nsid, block_size, options)) in enumerate(zip(disks, namespaces or NAMESPACES)):
        command += ["-drive", "if=none,id=d%d,format=raw,file=%s" % (index, path),
                    "-device", "nvme-ns,drive=d%d,bus=n0,nsid=%d%s" % (index, nsid, options)]
    # The first boot option is an empty virtio disk: with a boot order that
    # names another device, the firmware's own NVMe driver leaves the
    # controller to the DXE peer and NvmeSmm.
    command += ["-drive", "if=none,id=boot,format=raw,file=" + boot_disk,
                "-device", "virtio-blk-pci,drive=boot,bootindex=0"]
    return command + list(extra)


def nvme_ns_option(extra, name):
    for option in extra.split(","):
        if option.startswith(name + "="):
            return int(option[len(name) + 1:])
    return 0


def metadata_size(extra):
    return nvme_ns_option(extra, "ms")


def crc16_t10dif(data, crc=0):
    """CRC-16/T10-DIF: polynomial 0x8BB7, no reflection, initial value 0."""
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8BB7) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


assert crc16_t10dif(b"123456789") == 0xD0DB


# Learnt from the image files: QEMU's nvme-ns keeps the data of all blocks
# first, then the metadata of all blocks (MS bytes each, in LBA order), in
# either metadata setting; the namespace holds size // (BS + MS) blocks. The
# protection information is the last 8 bytes of a block's metadata (pil=0)
# or the first 8 (pil=1), big-endian: guard, application tag, reference tag.
def block_metadata(disk, size, block_size, ms, lba, blocks):
    blocks_in_image = size // (block_size + ms)
    disk.seek(blocks_in_image * block_size + lba * ms)
    return disk.read(blocks * ms)


def check_protection_information(disks, namespaces=None, writes=None, wrong_tag=None):
    """Every block written on a protection-information namespace carries
    application tag 0, the CRC of its data (and, with the information last, of
    the metadata before it) as guard, and as reference tag its LBA's low 32
    bits (types 1 and 2) or the 0 every command of the drivers carries
    (type 3, whose tag does not count up)."""
    namespaces, writes = namespaces or NAMESPACES, writes or GUEST_WRITES
    failures = []
    checked = 0
    for index, lba, blocks in writes:
        name, size, nsid, block_size, extra = namespaces[index]
        pi_type = nvme_ns_option(extra, "pi")
        if pi_type == 0 or (wrong_tag is not None and (index, lba) == wrong_tag[:2]):
            continue
        ms = metadata_size(extra)
        first = nvme_ns_option(extra, "pil") == 1
        with open(disks[index], "rb") as disk:
            disk.seek(lba * block_size)
            data = disk.read(blocks * block_size)
            meta = block_metadata(disk, size, block_size, ms, lba, blocks)
        bad = []
        for block in range(blocks):
            block_meta = meta[block * ms:(block + 1) * ms]
            before, pi = (b"", block_meta[:8]) if first else (block_meta[:ms - 8], block_meta[ms - 8:])
            guard, app, ref = int.from_bytes(pi[0:2], "big"), int.from_bytes(pi[2:4], "big"), int.from_bytes(pi[4:8], "big")
            crc = crc16_t10dif(before, crc16_t10dif(data[block * block_size:(block + 1) * block_size]))
            want_ref = 0 if pi_type == 3 else (lba + block) & 0xFFFFFFFF
            if ref != want_ref or app != 0 or guard != crc:
                bad.append("%d: ref %x app %x guard %04x, crc %04x" % (lba + block, ref, app, guard, crc))
        checked += 1
        ok = not bad
        label = ("host check: %s blocks %d..%d carry %s as reference tag and the CRC of their data as guard"
                 % (name, lba, lba + blocks - 1, "0" if pi_type == 3 else "their LBA"))
        print(("PASS " if ok else "FAIL ") + label + ("" if ok else " (" + "; ".join(bad[:4]) + ")"))
        if not ok:
            failures.append(label)
    if wrong_tag is None:
        return failures, checked
    # The checker itself sees a wrong tag.
    index, lba, tag = wrong_tag
    name, size, nsid, block_size, extra = namespaces[index]
    with open(disks[index], "rb") as disk:
        pi = block_metadata(disk, size, block_size, metadata_size(extra), lba, 1)[-8:]
    ok = int.from_bytes(pi[4:8], "big") == tag
    label = "host check: %s block %d carries the reference tag %d it was written with" % (name, lba, tag)
    print(("PASS " if ok else "FAIL ") + label)
    if not ok:
        failures.append(label)
    return failures, checked + 1


def check_disks(disks, namespaces=None, writes=None, host_pattern=True):
    namespaces, writes = namespaces or NAMESPACES, writes or GUEST_WRITES
    failures = []
    for index, lba, blocks in writes:
        name, size, nsid, block_size, _ = namespaces[index]
        with open(disks[index], "rb") as disk:
            disk.seek(lba * block_size)
            data = disk.read(blocks * block_size)
        ok = data == pattern(nsid, lba, blocks, block_size)
        label = "host check: %s blocks %d..%d hold the written pattern" % (name, lba, lba + blocks - 1)
        print(("PASS " if ok else "FAIL ") + label)
        if not ok:
            failures.append(label)
    # Nothing else moved: a write at a wrong LBA, or a refused request that
    # went through after all, leaves non-zero bytes outside the known ranges,
    # in the data or in the metadata that follow them in the image.
    for index, (name, size, nsid, block_size, extra) in enumerate(namespaces):
        ms = metadata_size(extra)
        data_bytes = size // (block_size + ms) * block_size
        written = [(lba, blocks) for i, lba, blocks in writes if i == index]
        if nsid == 1 and host_pattern:
            written.append((HOST_PATTERN_LBA, HOST_PATTERN_BLOCKS))
        with open(disks[index], "rb") as disk:
            data = bytearray(disk.read(data_bytes))
            meta = bytearray(disk.read(size // (block_size + ms) * ms))
        for lba, blocks in written:
            data[lba * block_size:(lba + blocks) * block_size] = bytes(blocks * block_size)
            meta[lba * ms:(lba + blocks) * ms] = bytes(blocks * ms)
        stray = len(data) - data.count(0) + len(meta) - meta.count(0)
        ok = stray == 0
        label = "host check: %s holds nothing outside the written blocks" % name
        print(("PASS " if ok else "FAIL ") + label + ("" if ok else " (%d stray bytes)" % stray))
        if not ok:
            failures.append(label)
    return failures


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nvmesmm", required=True, help="NvmeSmm image with its PM-timer port patched to 0x608")
    parser.add_argument("--ffs", help="NvmeSmm-qemu.ffs of the build, inserted as it is (else made from --nvmesmm)")
    parser.add_argument("--kit", required=True, help="directory of the kit module images")
    parser.add_argument("--work", required=True, help="directory for this run's firmware and disk copies")
    parser.add_argument("--timeout", type=int, default=None,
                        help="seconds QEMU may run (default 240; none with -S among the QEMU arguments)")
    parser.add_argument("--demo", action="store_true",
                        help="show the debug console on this terminal as the driver serves the disks")
    parser.add_argument("--config", choices=sorted(CONFIGS), default="default",
                        help="the device configuration: default, or settings (MDTS, AERL, formats, protection)")
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    args = parser.parse_args(argv)
    if args.timeout is None:
        args.timeout = 0 if "-S" in extra else 240
    timeout = args.timeout or None

    for tool in ("qemu-system-x86_64",):
        if shutil.which(tool) is None:
            print("FAIL %s is not installed (apt-get install qemu-system-x86 ovmf)" % tool)
            return 2
    for path in (OVMF_CODE, OVMF_VARS, args.nvmesmm) + ((args.ffs,) if args.ffs else ()):
        if not os.path.exists(path):
            print("FAIL %s is missing (apt-get install ovmf, or build NvmeSmm-qemu.ffs)" % path)
            return 2

    if os.path.isdir(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    code = build_firmware(args)
    vars_copy = os.path.join(args.work, "OVMF_VARS.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    config = CONFIGS[args.config]
    disks = make_disks(args.work, config.namespaces, config.host_pattern)
    debug_log = os.path.join(args.work, "debugcon.log")
    serial_log = os.path.join(args.work, "serial.log")
    command = qemu_command(code, vars_copy, debug_log, serial_log, disks, make_boot_disk(args.work), args.demo,
                           config.namespaces, extra, config.controller)
    print("run: " + " ".join(command), flush=True)
    if args.demo:
        print("A fresh variable store: the firmware resets once right after its first ready-to-boot (it records "
              "its memory-type statistics), so the console shows the boot twice; the second boot runs the cases.",
              flush=True)
    if "-S" in extra:
        print("QEMU waits for a debugger: gdb -ex 'target remote :1234' (with -s)", flush=True)
    try:
        if args.demo:
            completed = subprocess.run(command, timeout=timeout)
        else:
            completed = subprocess.run(command, timeout=timeout, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT)
        exit_code = completed.returncode
        qemu_output = (completed.stdout or b"").decode("ascii", "replace")
    except subprocess.TimeoutExpired:
        exit_code = None
        qemu_output = ""
    log = open(debug_log, "rb").read().decode("ascii", "replace") if os.path.exists(debug_log) else ""
    if not args.demo:
        sys.stdout.write(log)
    if qemu_output.strip():
        print("qemu: " + qemu_output.strip())
    status = report(log, exit_code, args.timeout, disks, config)
    if args.demo:
        print("run-demo: %s" % ("success: every case passed in the guest and on the host" if status == 0
                                else "FAILED: see the FAIL lines above"))
    return status


def report(log, exit_code, timeout, disks, config=None):
    """Prints the harness and host-side results and the final tally; answers the exit status."""
    lines = [line for line in log.splitlines() if line.startswith("VorQemuTest: ")]
    guest_passed = len([line for line in lines if line.startswith("VorQemuTest: PASS")])
    guest_failed = len([line for line in lines if line.startswith("VorQemuTest: FAIL")])
    summary = [line for line in lines if line.endswith(" failed") and " passed, " in line]
    boots = len([line for line in log.splitlines() if line.startswith("VorQemuPlatformSmm: entry")])
    checks = []
    if exit_code is None:
        checks.append((False, "QEMU finished within %d s" % timeout))
    else:
        # isa-debug-exit: (0 << 1) | 1 when every in-guest case passed.
        checks.append((exit_code == 1, "QEMU ended by the test driver with every in-guest case passed (exit code %d; "
                       "the debug-exit device makes 1 of the driver's 0)"
                       % exit_code))
    checks.append((len(summary) == 1, "the test driver printed its summary line"))
    checks.append((1 <= boots <= MAX_BOOTS, "the platform came up %d time(s), at most %d" % (boots, MAX_BOOTS)))
    failures = []
    for ok, label in checks:
        print(("PASS " if ok else "FAIL ") + "harness: " + label)
        if not ok:
            failures.append(label)
    config = config or CONFIGS["default"]
    failures += check_disks(disks, config.namespaces, config.writes, config.host_pattern)
    pi_failures, pi_checks = check_protection_information(disks, config.namespaces, config.writes, config.wrong_tag)
    failures += pi_failures
    host_total = len(checks) + len(config.writes) + len(config.namespaces) + pi_checks
    passed = guest_passed + host_total - len(failures)
    failed = guest_failed + len(failures)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and guest_passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
