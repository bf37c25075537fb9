#!/usr/bin/env python3
"""Boot from an NVMe namespace through NvmeDxe under SMM-enabled OVMF, with
NvmeSmm serving the same namespace from SMM, and check the disk afterwards.

  run_dxe_boot.py --nvmesmm-ffs NvmeSmm-qemu.ffs --nvmedxe-ffs NvmeDxe.ffs --kit DIR --work DIR

The firmware: Debian's OVMF with its own NVMe driver (UI name NvmExpressDxe)
removed from the DXE volume, and NvmeDxe, NvmeSmm, the kit's platform SMM
module and its legacy stub inserted. The disk: one 64 MiB namespace of
512-byte blocks with a GPT (made by sgdisk), an EFI system partition
(FAT32, made by mkfs.fat and filled by mtools) holding the kit's
application as \\EFI\\BOOT\\BOOTX64.EFI and a file of the host's, and a
second partition for block traffic; and a second namespace of 1 MiB with
no partitions and a pattern in some blocks, for the driver-model cases.
QEMU runs with -smp 4.

The firmware's partition and FAT drivers mount the system partition
through NvmeDxe's Block I/O and boot the application, which reads and
writes files while NvmeSmm's INT13 service (NvmeReadWriteBlocks) moves
blocks of the same namespace, raised from every processor in turn, then
disconnects NvmeDxe from the controller and connects it again, and last
stops and starts NvmeDxe's children as the driver model allows (one child
alone, by RemainingDevicePath, a child that cannot be installed). After
QEMU ends, the host checks the image: sgdisk -v, fsck.fat -n, every file
the application left, every block of the traffic partition, every block
outside the partitions byte for byte against the image before boot, and
the second namespace unchanged. The last line is the tally "N passed, N
failed".
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import fvtool  # noqa: E402
import run_qemu  # noqa: E402

BLOCK = 512
DISK_BYTES = 64 << 20
ESP_FIRST = 2048
ESP_BLOCKS = 40 << 11          # 40 MiB
SCRATCH_FIRST = 86016          # VOR_DXE_BOOT_SCRATCH_LBA
SCRATCH_BLOCKS = 16384         # VOR_DXE_BOOT_SCRATCH_BLOCKS
ROUND_STRIDE, SMM_OFFSET, DXE_OFFSET, ROUND_BLOCKS, ROUNDS = 64, 0, 32, 16, 8
# The reconnect phase after the rounds: its blocks at the next stride, its seeds, its file.
RECONNECT_SMM_SEED, RECONNECT_DXE_SEED, RECONNECT_FILE_SEED = 0x20, 0x50, 0x33
FILE_BYTES = 49152
HOST_FILE_BYTES = 200000
HOST_SEED = 0x77
SMP = 4
# The second namespace (VOR_DXE_BOOT_SECOND_*): 1 MiB, a pattern at 64..79.
SECOND_BYTES = 1 << 20
SECOND_PATTERN_LBA, SECOND_SEED = 64, 0x66

STOCK_NVME_DRIVER = "NvmExpressDxe"
SERIAL = "VORDXE01"  # VOR_DXE_BOOT_SERIAL: the application finds it in Identify and the boot options
# (file name GUID, image, FFS type, UI name, depex)
KIT_FILES = [
    ("30569f52-b164-4115-8360-a5eccba42413", "VorQemuPlatformSmm.efi", "smm", "VorQemuPlatformSmm", []),
    ("666139eb-cceb-4047-9e31-e87575310022", "VorQemuLegacyStubDxe.efi", "dxe", "VorQemuLegacyStubDxe", []),
]
APP = "VorQemuDxeBootApp.efi"
# Seen on the debug console first thing in the application.
FIRST_LINE = "VorQemuDxeBoot: application started"


def block_byte_pattern(seed, lba, blocks):
    out = bytearray(blocks * BLOCK)
    for block in range(blocks):
        base = block * BLOCK
        for offset in range(BLOCK):
            out[base + offset] = ((lba + block) * 31 ^ offset * 7 ^ offset >> 8 ^ seed * 0x45) & 0xFF
    return bytes(out)


def file_pattern(seed, size):
    return bytes(((i * 13 + seed * 29 + (i >> 9)) & 0xFF) for i in range(size))


def tool(name, package):
    path = shutil.which(name) or shutil.which(os.path.join("/usr/sbin", name))
    if path is None:
        raise SystemExit("FAIL %s is not installed (apt-get install %s)" % (name, package))
    return path


def run(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)


def build_firmware(work, kit, ffs_files, stock_driver=False, name="OVMF_CODE_NvmeDxe.fd"):
    """The stock image less its NVMe driver (unless stock_driver), plus the given FFS files and the kit's."""
    files = list(ffs_files)
    for guid, image, ffs_type, ui, depex in KIT_FILES:
        files.append(run_qemu.make_ffs(guid, os.path.join(kit, image), ffs_type, ui, depex,
                                       os.path.join(work, ui + ".ffs")))
    image = fvtool.CompressedImage(open(run_qemu.OVMF_CODE, "rb").read())
    dxe = image.dxe_volume()[2]
    if not stock_driver and dxe.remove_by_ui(STOCK_NVME_DRIVER) != 1:
        raise SystemExit("FAIL the stock image has no single %s to remove" % STOCK_NVME_DRIVER)
    for path in files:
        dxe.add(fvtool.read_ffs_file(path))
    code = os.path.join(work, name)
    with open(code, "wb") as out:
        out.write(image.rebuild())
    return code


def build_disk(work, app):
    """The GPT disk with the system partition and the traffic partition; answers its path."""
    sgdisk = tool("sgdisk", "gdisk")
    mkfs = tool("mkfs.fat", "dosfstools")
    mmd, mcopy = tool("mmd", "mtools"), tool("mcopy", "mtools")
    disk = os.path.join(work, "nvme.img")
    with open(disk, "wb") as out:
        out.truncate(DISK_BYTES)
    run([sgdisk, "-n", "1:%d:%d" % (ESP_FIRST, ESP_FIRST + ESP_BLOCKS - 1), "-t", "1:ef00", "-c", "1:EFI system",
         "-n", "2:%d:%d" % (SCRATCH_FIRST, SCRATCH_FIRST + SCRATCH_BLOCKS - 1), "-t", "2:8300", "-c", "2:traffic",
         disk])
    esp = os.path.join(work, "esp.img")
    with open(esp, "wb") as out:
        out.truncate(ESP_BLOCKS * BLOCK)
    run([mkfs, "-F", "32", "-s", "1", "-n", "NVMEDXE", esp])
    host_file = os.path.join(work, "HOST.BIN")
    with open(host_file, "wb") as out:
        out.write(file_pattern(HOST_SEED, HOST_FILE_BYTES))
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    run([mmd, "-i", esp, "::/EFI", "::/EFI/BOOT"], env=env)
    run([mcopy, "-i", esp, app, "::/EFI/BOOT/BOOTX64.EFI"], env=env)
    run([mcopy, "-i", esp, host_file, "::/HOST.BIN"], env=env)
    with open(esp, "rb") as source, open(disk, "r+b") as out:
        out.seek(ESP_FIRST * BLOCK)
        out.write(source.read())
    pristine = os.path.join(work, "nvme-before.img")
    shutil.copyfile(disk, pristine)
    return disk, pristine


def build_second_namespace(work):
    """The second namespace's image: zeros but for ROUND_BLOCKS patterned blocks; answers its path."""
    path = os.path.join(work, "nvme-ns2.img")
    image = bytearray(SECOND_BYTES)
    start = SECOND_PATTERN_LBA * BLOCK
    image[start:start + ROUND_BLOCKS * BLOCK] = block_byte_pattern(SECOND_SEED, SECOND_PATTERN_LBA, ROUND_BLOCKS)
    with open(path, "wb") as out:
        out.write(image)
    shutil.copyfile(path, os.path.join(work, "nvme-ns2-before.img"))
    return path


def qemu_command(code, vars_copy, debug_log, disk, smp=SMP, debug_target=None, second_namespace=None):
    command = [
        "qemu-system-x86_64", "-machine", "q35,smm=on,accel=tcg", "-cpu", "qemu64,phys-bits=39", "-m", "512",
        "-smp", str(smp), "-nodefaults", "-net", "none", "-display", "none", "-serial", "none",
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
        "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-chardev", debug_target or ("file,id=debuglog,path=" + debug_log),
        "-device", "isa-debugcon,iobase=0x402,chardev=debuglog",
        "-drive", "if=none,id=nvm,format=raw,file=" + disk,
        "-device", "nvme,serial=%s,id=n0" % SERIAL,
        "-device", "nvme-ns,drive=nvm,bus=n0,nsid=1",
    ]
    if second_namespace is not None:
        command += ["-drive", "if=none,id=nvm2,format=raw,file=" + second_namespace,
                    "-device", "nvme-ns,drive=nvm2,bus=n0,nsid=2"]
    return command


def extract(disk, first, blocks, path):
    with open(disk, "rb") as source, open(path, "wb") as out:
        source.seek(first * BLOCK)
        out.write(source.read(blocks * BLOCK))
    return path


def check_disk(work, disk, pristine):
    """Host checks of the image after the boot: a list of (ok, label)."""
    checks = []
    sgdisk = tool("sgdisk", "gdisk")
    verify = subprocess.run([sgdisk, "-v", disk], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = verify.stdout.decode("ascii", "replace")
    checks.append((verify.returncode == 0 and "No problems found" in text, "sgdisk -v finds the GPT intact"))

    esp = extract(disk, ESP_FIRST, ESP_BLOCKS, os.path.join(work, "esp-after.img"))
    fsck = subprocess.run([tool("fsck.fat", "dosfstools"), "-n", "-v", esp], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    fsck_text = fsck.stdout.decode("ascii", "replace")
    checks.append((fsck.returncode == 0, "fsck.fat -n finds the system partition clean (exit %d)" % fsck.returncode))
    if fsck.returncode != 0:
        print(fsck_text)

    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    mcopy = tool("mcopy", "mtools")

    def file_content(name):
        out = os.path.join(work, "copied-" + name.replace("/", "_"))
        if os.path.exists(out):
            os.remove(out)
        result = subprocess.run([mcopy, "-n", "-i", esp, "::/" + name, out], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        return open(out, "rb").read() if result.returncode == 0 and os.path.exists(out) else None

    checks.append((file_content("HOST.BIN") == file_pattern(HOST_SEED, HOST_FILE_BYTES),
                   "the host's file is unchanged"))
    checks.append((file_content("OUT/R0.BIN") is None, "the file the application deleted is gone"))
    for r in range(1, ROUNDS):
        checks.append((file_content("OUT/R%d.BIN" % r) == file_pattern(r, FILE_BYTES),
                       "OUT/R%d.BIN holds what the application wrote" % r))
    checks.append((file_content("OUT/AFTER.BIN") == file_pattern(RECONNECT_FILE_SEED, FILE_BYTES),
                   "OUT/AFTER.BIN, written after the reconnect, holds what the application wrote"))

    # Every block of the traffic partition: written by SMM, by DXE, or zero.
    with open(disk, "rb") as image:
        image.seek(SCRATCH_FIRST * BLOCK)
        scratch = bytearray(image.read(SCRATCH_BLOCKS * BLOCK))
    wrong = []
    phases = [("round %d" % r, r, 0x10 + r, 0x40 + r) for r in range(ROUNDS)]
    phases.append(("reconnect", ROUNDS, RECONNECT_SMM_SEED, RECONNECT_DXE_SEED))
    for label, stride, smm_seed, dxe_seed in phases:
        for offset, seed in ((SMM_OFFSET, smm_seed), (DXE_OFFSET, dxe_seed)):
            lba = SCRATCH_FIRST + stride * ROUND_STRIDE + offset
            start = (lba - SCRATCH_FIRST) * BLOCK
            if bytes(scratch[start:start + ROUND_BLOCKS * BLOCK]) != block_byte_pattern(seed, lba, ROUND_BLOCKS):
                wrong.append("%s %s" % (label, "SMM" if offset == SMM_OFFSET else "DXE"))
            scratch[start:start + ROUND_BLOCKS * BLOCK] = bytes(ROUND_BLOCKS * BLOCK)
    checks.append((not wrong, "every block SMM and DXE wrote holds its pattern (%s)" % (", ".join(wrong) or "all")))
    stray = len(scratch) - scratch.count(0)
    checks.append((stray == 0, "the traffic partition holds nothing else (%d stray bytes)" % stray))

    # Outside the two partitions the disk is as the host made it.
    with open(disk, "rb") as after, open(pristine, "rb") as before:
        a, b = after.read(), before.read()
    ranges = [(0, ESP_FIRST), (ESP_FIRST + ESP_BLOCKS, SCRATCH_FIRST),
              (SCRATCH_FIRST + SCRATCH_BLOCKS, DISK_BYTES // BLOCK)]
    changed = sum(1 for lo, hi in ranges for lba in range(lo, hi)
                  if a[lba * BLOCK:(lba + 1) * BLOCK] != b[lba * BLOCK:(lba + 1) * BLOCK])
    checks.append((changed == 0, "no block outside the partitions changed (%d changed)" % changed))

    second = os.path.join(work, "nvme-ns2.img")
    if os.path.exists(second):
        same = open(second, "rb").read() == open(os.path.join(work, "nvme-ns2-before.img"), "rb").read()
        checks.append((same, "the second namespace is as the host made it"))
    return checks


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nvmesmm-ffs", required=True)
    parser.add_argument("--nvmedxe-ffs", required=True)
    parser.add_argument("--kit", required=True, help="directory of the kit module images")
    parser.add_argument("--work", required=True)
    parser.add_argument("--timeout", type=int, default=240)
    args = parser.parse_args(argv)
    if shutil.which("qemu-system-x86_64") is None:
        print("FAIL qemu-system-x86_64 is not installed (apt-get install qemu-system-x86 ovmf)")
        return 2
    if os.path.isdir(args.work):
        shutil.rmtree(args.work)
    os.makedirs(args.work)
    code = build_firmware(args.work, args.kit, [args.nvmesmm_ffs, args.nvmedxe_ffs])
    vars_copy = os.path.join(args.work, "OVMF_VARS.fd")
    shutil.copyfile(run_qemu.OVMF_VARS, vars_copy)
    disk, pristine = build_disk(args.work, os.path.join(args.kit, APP))
    second = build_second_namespace(args.work)
    debug_log = os.path.join(args.work, "debugcon.log")
    command = qemu_command(code, vars_copy, debug_log, disk, second_namespace=second)
    print("run: " + " ".join(command), flush=True)
    try:
        completed = subprocess.run(command, timeout=args.timeout, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        exit_code = completed.returncode
        qemu_output = completed.stdout.decode("ascii", "replace")
    except subprocess.TimeoutExpired:
        exit_code, qemu_output = None, ""
    log = open(debug_log, "rb").read().decode("ascii", "replace") if os.path.exists(debug_log) else ""
    sys.stdout.write(log)
    if qemu_output.strip():
        print("qemu: " + qemu_output.strip())

    lines = [line for line in log.splitlines() if line.startswith("VorQemuDxeBoot: ")]
    guest_passed = len([line for line in lines if line.startswith("VorQemuDxeBoot: PASS")])
    guest_failed = len([line for line in lines if line.startswith("VorQemuDxeBoot: FAIL")])
    boots = len([line for line in log.splitlines() if line.startswith("VorQemuPlatformSmm: entry")])
    checks = [
        (exit_code == 1, "QEMU ended by the application with every in-guest case passed (exit code %s)" % exit_code),
        (log.count(FIRST_LINE) == 1, "the application was booted once, from the NVMe namespace"),
        (1 <= boots <= run_qemu.MAX_BOOTS, "the platform came up %d time(s), at most %d" % (boots, run_qemu.MAX_BOOTS)),
    ]
    checks += check_disk(args.work, disk, pristine)
    for ok, label in checks:
        print(("PASS " if ok else "FAIL ") + "host: " + label)
    failed = guest_failed + len([ok for ok, _ in checks if not ok])
    passed = guest_passed + len([ok for ok, _ in checks if ok])
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and guest_passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
