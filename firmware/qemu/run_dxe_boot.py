#!/usr/bin/env python3
"""Boot from an NVMe namespace through NvmeDxe under SMM-enabled OVMF, with
NvmeSmm serving the same namespace from SMM, and check the disk afterwards.

  run_dxe_boot.py --nvmesmm-ffs NvmeSmm-qemu.ffs --nvmedxe-ffs NvmeDxe.ffs --kit DIR --work DIR

The firmware: Debian's OVMF with its own NVMe driver (UI name NvmExpressDxe)
kept in the DXE volume (NvmeDxe's binding must win the controllers from it),
and NvmeDxe, NvmeSmm, the kit's platform SMM module, its SMM test client and
its legacy stub inserted. The disk: one 64 MiB namespace of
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
the second namespace unchanged.

A second controller carries a namespace with protection information (type
1, separate metadata), three with metadata and a throttled slow one: the
application writes protected blocks through Block I/O and has the SMM test
client read them with the guard and reference tag checks on, serves the
metadata namespaces from both drivers, and reads a MiB of the slow one (a
command held back for seconds) before NvmeSmm uses it; the host checks the
protection information, the blocks and, from QEMU's trace, that NvmeDxe
shut both controllers down before the firmware's reset. A second boot comes
from a namespace of 4096-byte blocks (one FAT16 volume of 4096-byte
sectors). A boot ends when QEMU does, or is stopped once its console stays
silent for SILENCE_LIMIT seconds. The last line is the tally "N passed, N
failed".
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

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
# The SMM test client reads the protected namespace with its checks on.
TEST_CLIENT = ("65336050-2afc-4bcf-a20e-7d6ff94d050d", "VorQemuTestClientSmm.efi", "smm", "VorQemuTestClientSmm",
               [run_qemu.NVME_CONTROLLER_PROTOCOL_GUID, run_qemu.BUFFER_VALIDATION_GUID])
APP = "VorQemuDxeBootApp.efi"

# The second controller (VOR_DXE_BOOT_PI_NSID and on): (file, bytes, nvme-ns options).
SECOND_SERIAL = "VORDXE02"
PI_NAMESPACE = ("c1-pi.img", 4 << 20, ",ms=8,mset=0,pi=1")
META_NAMESPACES = [("c1-meta2.img", 1 << 20, ",ms=8,mset=0"), ("c1-meta3.img", 1 << 20, ",ms=8,mset=1"),
                   ("c1-meta4.img", 1 << 20, ",ms=8,mset=0")]
META_SEED, META_LBA = 0x61, 50
SLOW_NAMESPACE = ("c1-slow.img", 4 << 20, "")
# QEMU's throttling: a request goes when the drive's bucket is below a tenth
# of a second's worth, so after a 512 KiB command the next waits about 2.5 s.
SLOW_THROTTLE = "throttling.bps-total=200000"
SLOW_SEED, SLOW_PATTERN_BLOCKS = 0x3C, 2048 + 64
SLOW_WRITE_LBA, SLOW_WRITE_SEED = 4096, 0x4D
PI_SEED = 0x5A
PI_RANGES = [(8, 16), (1000, 48), (4000, 3)]  # VOR_DXE_BOOT_PI_RANGES
PI_WRONG_TAG_LBA = 7000  # VOR_DXE_BOOT_PI_WRONG_TAG_LBA: written by the SMM client with the tag 7005

# The boot from a namespace of 4096-byte blocks (VOR_DXE_BOOT_4K_*).
BLOCK_4K = 4096
DISK_4K_BYTES = 64 << 20
FILE_4K_BYTES, FILE_4K_SEED = 200704, 0x44

# A run ends when QEMU does; one whose console stays silent this long has
# stopped (the slowest step, the throttled read and the waits after it, is
# under 10 s of silence), and none may take longer than the hard limit.
SILENCE_LIMIT = 120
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


def build_firmware(work, kit, ffs_files, stock_driver=False, name="OVMF_CODE_NvmeDxe.fd", extra_kit=()):
    """The stock image less its NVMe driver (unless stock_driver), plus the given FFS files and the kit's."""
    files = list(ffs_files)
    for guid, image, ffs_type, ui, depex in KIT_FILES + list(extra_kit):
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


def qemu_command(code, vars_copy, debug_log, disk, smp=SMP, debug_target=None, second_namespace=None,
                 second_controller=(), trace=None, block_size=BLOCK):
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
        "-device", "nvme-ns,drive=nvm,bus=n0,nsid=1" + (
            ",logical_block_size=%d,physical_block_size=%d" % (block_size, block_size) if block_size != BLOCK else ""),
    ]
    if second_namespace is not None:
        command += ["-drive", "if=none,id=nvm2,format=raw,file=" + second_namespace,
                    "-device", "nvme-ns,drive=nvm2,bus=n0,nsid=2"]
    if second_controller:
        command += ["-device", "nvme,serial=%s,id=n1" % SECOND_SERIAL]
        for nsid, (path, options, drive_options) in enumerate(second_controller, 1):
            command += ["-drive", "if=none,id=c1n%d,format=raw,file=%s%s" % (nsid, path, drive_options),
                        "-device", "nvme-ns,drive=c1n%d,bus=n1,nsid=%d%s" % (nsid, nsid, options)]
    if trace is not None:
        # The controllers' normal shutdowns (CC.SHN), which NvmeDxe makes before a reset.
        command += ["-trace", "enable=pci_nvme_mmio_shutdown_set,file=" + trace]
    return command


def run_qemu_watched(command, debug_log, limit):
    """Runs QEMU until it exits, its console stays silent for SILENCE_LIMIT
    seconds, or limit seconds have passed; answers (exit code or None, why)."""
    print("run: " + " ".join(command), flush=True)
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    start = last_change = time.monotonic()
    last_size = -1
    while True:
        try:
            process.wait(timeout=0.5)
            break
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        size = os.path.getsize(debug_log) if os.path.exists(debug_log) else 0
        if size != last_size:
            last_size, last_change = size, now
        reason = ("its console was silent for %d s" % SILENCE_LIMIT if now - last_change > SILENCE_LIMIT else
                  "it ran for %d s" % limit if now - start > limit else None)
        if reason:
            process.kill()
            process.wait()
            print("qemu: stopped, " + reason)
            return None, reason
    output = process.stdout.read().decode("ascii", "replace")
    if output.strip():
        print("qemu: " + output.strip())
    return process.returncode, None


def pattern_image(path, size, block_size, seed, first_lba, blocks):
    """An image of zeros but for blocks first_lba.. holding the pattern of seed."""
    image = bytearray(size)
    start = first_lba * block_size
    image[start:start + blocks * block_size] = block_byte_pattern(seed, first_lba, blocks)
    with open(path, "wb") as out:
        out.write(image)
    return path


def build_second_controller(work):
    """The second controller's namespace images: [(path, nvme-ns options, drive options)]."""
    namespaces = []
    name, size, options = PI_NAMESPACE
    namespaces.append((pattern_image(os.path.join(work, name), size, BLOCK, 0, 0, 0), options, ""))
    for name, size, options in META_NAMESPACES:
        namespaces.append((pattern_image(os.path.join(work, name), size, BLOCK, 0, 0, 0), options, ""))
    name, size, options = SLOW_NAMESPACE
    path = pattern_image(os.path.join(work, name), size, BLOCK, SLOW_SEED, 0, SLOW_PATTERN_BLOCKS)
    shutil.copyfile(path, path + ".before")
    namespaces.append((path, options, "," + SLOW_THROTTLE))
    return namespaces


def check_second_controller(work):
    """Host checks of the second controller's images: a list of (ok, label)."""
    checks = []
    # Protection information: QEMU keeps the data of all blocks first, then
    # the metadata of all blocks, the information in the last 8 bytes (see
    # run_qemu.block_metadata). Every block NvmeDxe wrote carries its LBA's
    # low 32 bits as reference tag, application tag 0 and the CRC of its
    # data as guard.
    name, size, options = PI_NAMESPACE
    bad = []
    with open(os.path.join(work, name), "rb") as disk:
        for lba, blocks in PI_RANGES:
            disk.seek(lba * BLOCK)
            data = disk.read(blocks * BLOCK)
            meta = run_qemu.block_metadata(disk, size, BLOCK, 8, lba, blocks)
            if data != block_byte_pattern(PI_SEED, lba, blocks):
                bad.append("data at %d" % lba)
            for block in range(blocks):
                pi = meta[block * 8:(block + 1) * 8]
                guard = int.from_bytes(pi[0:2], "big")
                app, ref = int.from_bytes(pi[2:4], "big"), int.from_bytes(pi[4:8], "big")
                crc = run_qemu.crc16_t10dif(data[block * BLOCK:(block + 1) * BLOCK])
                if ref != (lba + block) & 0xFFFFFFFF or app != 0 or guard != crc:
                    bad.append("%d: ref %x app %x guard %04x, crc %04x" % (lba + block, ref, app, guard, crc))
        wrong = run_qemu.block_metadata(disk, size, BLOCK, 8, PI_WRONG_TAG_LBA, 1)
    checks.append((not bad, "every block NvmeDxe wrote on the protected namespace carries its LBA as reference "
                            "tag and the CRC of its data as guard (%s)" % ("; ".join(bad[:4]) or "all")))
    checks.append((int.from_bytes(wrong[4:8], "big") == PI_WRONG_TAG_LBA + 5,
                   "the checker sees the reference tag the SMM client wrote five off (%d)" % (PI_WRONG_TAG_LBA + 5)))
    for index, (name, size, options) in enumerate(META_NAMESPACES):
        with open(os.path.join(work, name), "rb") as disk:
            disk.seek(META_LBA * BLOCK)
            data = disk.read(ROUND_BLOCKS * BLOCK)
        checks.append((data == block_byte_pattern(META_SEED + index, META_LBA, ROUND_BLOCKS),
                       "%s holds what NvmeDxe wrote" % name))
    name = SLOW_NAMESPACE[0]
    after = bytearray(open(os.path.join(work, name), "rb").read())
    before = bytearray(open(os.path.join(work, name + ".before"), "rb").read())
    start = SLOW_WRITE_LBA * BLOCK
    written = bytes(after[start:start + ROUND_BLOCKS * BLOCK])
    after[start:start + ROUND_BLOCKS * BLOCK] = before[start:start + ROUND_BLOCKS * BLOCK]
    checks.append((written == block_byte_pattern(SLOW_WRITE_SEED, SLOW_WRITE_LBA, ROUND_BLOCKS) and after == before,
                   "the slow namespace holds NvmeSmm's blocks and is otherwise as the host made it"))
    return checks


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


def build_disk_4k(work, app):
    """The 4096-byte-block boot namespace: one FAT16 volume of 4096-byte sectors, no partition table."""
    mkfs = tool("mkfs.fat", "dosfstools")
    mmd, mcopy = tool("mmd", "mtools"), tool("mcopy", "mtools")
    disk = os.path.join(work, "nvme-4k.img")
    with open(disk, "wb") as out:
        out.truncate(DISK_4K_BYTES)
    run([mkfs, "-F", "16", "-S", str(BLOCK_4K), "-s", "1", "-n", "NVMEDXE4K", disk])
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    run([mmd, "-i", disk, "::/EFI", "::/EFI/BOOT"], env=env)
    run([mcopy, "-i", disk, app, "::/EFI/BOOT/BOOTX64.EFI"], env=env)
    return disk


def check_disk_4k(work, disk):
    fsck = subprocess.run([tool("fsck.fat", "dosfstools"), "-n", disk], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    out = os.path.join(work, "copied-OUT4K.BIN")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    copied = subprocess.run([tool("mcopy", "mtools"), "-n", "-i", disk, "::/OUT4K.BIN", out], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    content = open(out, "rb").read() if copied.returncode == 0 and os.path.exists(out) else None
    return [(fsck.returncode == 0, "fsck.fat -n finds the 4096-byte-sector volume clean (exit %d)" % fsck.returncode),
            (content == file_pattern(FILE_4K_SEED, FILE_4K_BYTES),
             "OUT4K.BIN on the 4096-byte-block namespace holds what the application wrote")]


def guest_results(log, label):
    """The application's own tally and the harness checks of one boot."""
    lines = [line for line in log.splitlines() if line.startswith("VorQemuDxeBoot: ")]
    passed = len([line for line in lines if line.startswith("VorQemuDxeBoot: PASS")])
    failed = len([line for line in lines if line.startswith("VorQemuDxeBoot: FAIL")])
    boots = len([line for line in log.splitlines() if line.startswith("VorQemuPlatformSmm: entry")])
    return passed, failed, boots


def boot(args, label, code, disk, **qemu_args):
    """One boot of the application: answers (log, exit code, why stopped, boots, guest passed, guest failed)."""
    work = os.path.join(args.work, label)
    vars_copy = os.path.join(work, "OVMF_VARS.fd")
    shutil.copyfile(run_qemu.OVMF_VARS, vars_copy)
    debug_log = os.path.join(work, "debugcon.log")
    command = qemu_command(code, vars_copy, debug_log, disk, **qemu_args)
    exit_code, stopped = run_qemu_watched(command, debug_log, args.timeout)
    log = open(debug_log, "rb").read().decode("ascii", "replace") if os.path.exists(debug_log) else ""
    sys.stdout.write(log)
    passed, failed, boots = guest_results(log, label)
    checks = [
        (exit_code == 1, "%s: QEMU ended by the application with every in-guest case passed (exit code %s%s)"
         % (label, exit_code, ", " + stopped if stopped else "")),
        (log.count(FIRST_LINE) == 1, "%s: the application was booted once, from the NVMe namespace" % label),
        (1 <= boots <= run_qemu.MAX_BOOTS, "%s: the platform came up %d time(s), at most %d"
         % (label, boots, run_qemu.MAX_BOOTS)),
    ]
    return log, boots, passed, failed, checks


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nvmesmm-ffs", required=True)
    parser.add_argument("--nvmedxe-ffs", required=True)
    parser.add_argument("--kit", required=True, help="directory of the kit module images")
    parser.add_argument("--work", required=True)
    parser.add_argument("--timeout", type=int, default=900,
                        help="the most one boot may take (it is stopped sooner once its console stays silent)")
    args = parser.parse_args(argv)
    if shutil.which("qemu-system-x86_64") is None:
        print("FAIL qemu-system-x86_64 is not installed (apt-get install qemu-system-x86 ovmf)")
        return 2
    if os.path.isdir(args.work):
        shutil.rmtree(args.work)
    main_work, work_4k = os.path.join(args.work, "main"), os.path.join(args.work, "boot4k")
    os.makedirs(main_work)
    os.makedirs(work_4k)
    # The firmware's own NVMe driver stays in the volume: NvmeDxe must win
    # the controllers from it.
    code = build_firmware(main_work, args.kit, [args.nvmesmm_ffs, args.nvmedxe_ffs], stock_driver=True,
                          extra_kit=[TEST_CLIENT])
    passed = failed = 0
    checks = []

    disk, pristine = build_disk(main_work, os.path.join(args.kit, APP))
    second = build_second_namespace(main_work)
    trace = os.path.join(main_work, "nvme-trace.log")
    log, boots, guest_passed, guest_failed, harness = boot(
        args, "main", code, disk, second_namespace=second, second_controller=build_second_controller(main_work),
        trace=trace)
    passed, failed = passed + guest_passed, failed + guest_failed
    checks += harness + check_disk(main_work, disk, pristine) + check_second_controller(main_work)
    # A fresh variable store makes the firmware reset once (run_qemu.MAX_BOOTS):
    # before that reset NvmeDxe flushed and shut down both controllers.
    shutdowns = open(trace).read().count("pci_nvme_mmio_shutdown_set") if os.path.exists(trace) else 0
    checks.append((boots < 2 or shutdowns >= 2,
                   "before the firmware's reset NvmeDxe shut both controllers down (CC.SHN, %d seen in %d boots)"
                   % (shutdowns, boots)))

    disk_4k = build_disk_4k(work_4k, os.path.join(args.kit, APP))
    log, boots, guest_passed, guest_failed, harness = boot(args, "boot4k", code, disk_4k, block_size=BLOCK_4K)
    passed, failed = passed + guest_passed, failed + guest_failed
    checks += harness + check_disk_4k(work_4k, disk_4k)

    for ok, label in checks:
        print(("PASS " if ok else "FAIL ") + "host: " + label)
    failed += len([ok for ok, _ in checks if not ok])
    passed += len([ok for ok, _ in checks if ok])
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
