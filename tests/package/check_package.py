#!/usr/bin/env python3
"""The binary module package, the FFS files and the images agree, and a
firmware image patched by fvtool holds the FFS as UEFIExtract reads it.

Checked, each from the file that carries it:
  - the .inf: the [Defines] a platform build needs, and every file its
    [Binaries.X64] names exists in the package;
  - the FFS (parsed here, not by fvtool): header and data checksums, type SMM,
    name = FILE_GUID, sections SMM_DEPEX, PE32, UI, VERSION in that order;
    the depex is the package's .depex byte for byte, the UI and version
    sections are its .ui and .ver files, their text is BASE_NAME and
    VERSION_STRING/BUILD_NUMBER, the PE32 is the image;
  - the image: its PE header's image version is VERSION_STRING, its debug
    directory names the PDB beside it, with the PDB's own GUID and age;
  - every GUID: the .inf's comments, the .dec's values, the C header's
    initialisers and the driver's include/Pi/Protocols.h say the same;
  - UEFIExtract (an independent parser) on a copy of the stock firmware image
    with the FFS inserted by fvtool: no parser message, the file found by its
    GUID byte for byte, checksums valid, the depex parsed as PUSH of the
    buffer-validation protocol then END, the UI text and the version, the PE32
    body the image.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import uuid

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"

SECTION_PE32 = 0x10
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_SMM_DEPEX = 0x1C
FILE_TYPE_SMM = 0x0A
DEPEX_PUSH, DEPEX_END = 0x02, 0x08

failures = []


def check(ok, label):
    print(("PASS " if ok else "FAIL ") + label)
    if not ok:
        failures.append(label)
    return ok


# ---- build-file parsing ------------------------------------------------------------

def ini_sections(path):
    """[Section] -> list of (line, comment lines above it) of an .inf/.dec file."""
    sections, current, comments = {}, None, []
    for raw in open(path, encoding="utf-8"):
        line = raw.strip()
        if not line:
            comments = []
            continue
        if line.startswith("#"):
            comments.append(line.lstrip("#").strip())
            continue
        if line.startswith("["):
            current = line.strip("[]")
            sections.setdefault(current, [])
            comments = []
            continue
        if current is not None:
            sections[current].append((line, comments))
        comments = []
    return sections


def defines(sections):
    out = {}
    for line, _ in sections.get("Defines", []):
        key, _, value = line.partition("=")
        out[key.strip()] = value.strip()
    return out


def c_guid(text):
    """A GUID written as C initialiser numbers (11 numbers)."""
    numbers = [int(n, 16) for n in re.findall(r"0x([0-9A-Fa-f]+)", text)]
    if len(numbers) != 11:
        raise ValueError("not a GUID initialiser: %s" % text)
    return uuid.UUID(fields=(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4],
                             int.from_bytes(bytes(numbers[5:]), "big")))


def dec_guids(sections):
    out = {}
    for name in ("Guids", "Protocols"):
        for line, _ in sections.get(name, []):
            cname, _, value = line.partition("=")
            out[cname.strip()] = c_guid(value)
    return out


def header_guids(path, pattern):
    text = open(path, encoding="utf-8").read()
    return {m.group(1): c_guid(m.group(2)) for m in re.finditer(pattern, text, re.S)}


# ---- FFS and PE parsing ----------------------------------------------------------------

def sum8(data):
    return sum(data) & 0xFF


def parse_ffs(data):
    """Header fields and the section list [(type, whole section bytes, body bytes)]."""
    name = uuid.UUID(bytes_le=data[0:16])
    header_sum, file_sum, file_type, attributes = data[16], data[17], data[18], data[19]
    size = int.from_bytes(data[20:23], "little")
    check(size == len(data), "FFS size field 0x%x is the file's size 0x%x" % (size, len(data)))
    header = bytearray(data[:24])
    header[17] = 0
    header[23] = 0
    check(sum8(header) == 0, "FFS header checksum 0x%02x makes the header sum zero" % header_sum)
    if attributes & 0x40:
        check((sum8(data[24:]) + file_sum) & 0xFF == 0, "FFS data checksum covers the body")
    else:
        check(file_sum == 0xAA, "FFS without a data checksum carries 0xAA")
    sections, offset = [], 24
    while offset + 4 <= len(data):
        word, = struct.unpack_from("<I", data, offset)
        length, stype = word & 0xFFFFFF, word >> 24
        whole = data[offset:offset + length]
        sections.append((stype, whole, whole[4:]))
        offset = (offset + length + 3) & ~3
    return name, file_type, sections


def ucs2(data):
    return data.decode("utf-16-le").split("\0")[0]


def pe_fields(image):
    pe, = struct.unpack_from("<I", image, 0x3C)
    optional = pe + 24
    major, minor = struct.unpack_from("<HH", image, optional + 44)
    subsystem, = struct.unpack_from("<H", image, optional + 68)
    sections = []
    count, = struct.unpack_from("<H", image, pe + 6)
    optional_size, = struct.unpack_from("<H", image, pe + 20)
    table = optional + optional_size
    for index in range(count):
        virtual_size, rva, raw_size, raw_pointer = struct.unpack_from("<IIII", image, table + 40 * index + 8)
        sections.append((rva, virtual_size, raw_pointer))
    # Data directory 6: the debug directory.
    debug_rva, debug_size = struct.unpack_from("<II", image, optional + 112 + 6 * 8)

    def file_offset(rva):
        for start, size, raw in sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA 0x%x is in no section" % rva)

    codeview = None
    for index in range(debug_size // 28):
        entry = file_offset(debug_rva) + 28 * index
        entry_type, data_size, data_rva, data_pointer = struct.unpack_from("<IIII", image, entry + 12)
        if entry_type == 2:  # CodeView
            record = image[data_pointer:data_pointer + data_size]
            if record[:4] == b"RSDS":
                codeview = (uuid.UUID(bytes_le=record[4:20]), struct.unpack_from("<I", record, 20)[0],
                            record[24:].split(b"\0")[0].decode())
    return "%d.%d" % (major, minor), subsystem, codeview


# ---- checks ----------------------------------------------------------------------------------

def check_ffs(ffs_path, image_path, inf, package, guids):
    print("-- %s with %s" % (os.path.basename(ffs_path), os.path.basename(image_path)))
    data = open(ffs_path, "rb").read()
    image = open(image_path, "rb").read()
    name, file_type, sections = parse_ffs(data)
    check(str(name) == inf["FILE_GUID"].lower(), "FFS name %s is the .inf's FILE_GUID" % name)
    check(file_type == FILE_TYPE_SMM and inf["MODULE_TYPE"] == "DXE_SMM_DRIVER",
          "FFS type 0x%02x is SMM, as MODULE_TYPE %s asks" % (file_type, inf["MODULE_TYPE"]))
    types = [s[0] for s in sections]
    check(types == [SECTION_SMM_DEPEX, SECTION_PE32, SECTION_USER_INTERFACE, SECTION_VERSION],
          "FFS sections are SMM_DEPEX, PE32, UI, VERSION (found %s)" % ", ".join("0x%02x" % t for t in types))
    by_type = {s[0]: s for s in sections}
    depex = by_type.get(SECTION_SMM_DEPEX, (0, b"", b""))[2]
    check(depex == package["SMM_DEPEX"], "FFS depex is the package's %s.depex byte for byte" % inf["BASE_NAME"])
    expected_depex = bytes([DEPEX_PUSH]) + guids["gSmmBufferValidationProtocolGuid"].bytes_le + bytes([DEPEX_END])
    check(depex == expected_depex, "the depex is PUSH gSmmBufferValidationProtocolGuid, END")
    check(by_type.get(SECTION_PE32, (0, b"", b""))[2] == image, "FFS PE32 section is %s" % os.path.basename(image_path))
    ui = by_type.get(SECTION_USER_INTERFACE, (0, b"", b""))
    check(ui[1] == package["UI"], "FFS UI section is the package's .ui file")
    check(ucs2(ui[2]) == inf["BASE_NAME"], "UI name '%s' is BASE_NAME" % ucs2(ui[2]))
    version = by_type.get(SECTION_VERSION, (0, b"\0" * 6, b"\0\0"))
    check(version[1] == package["VER"], "FFS version section is the package's .ver file")
    build, = struct.unpack_from("<H", version[2], 0)
    check(ucs2(version[2][2:]) == inf["VERSION_STRING"] and build == int(inf["BUILD_NUMBER"]),
          "version section says %s build %d (VERSION_STRING %s, BUILD_NUMBER %s)"
          % (ucs2(version[2][2:]), build, inf["VERSION_STRING"], inf["BUILD_NUMBER"]))
    image_version, subsystem, codeview = pe_fields(image)
    check(image_version == inf["VERSION_STRING"], "PE image version %s is VERSION_STRING" % image_version)
    check(subsystem == 12, "PE subsystem %d is EFI runtime driver (12)" % subsystem)
    return name, codeview


def check_pdb(image_path, codeview, pdbutil):
    pdb = os.path.splitext(image_path)[0] + ".pdb"
    check(codeview is not None and codeview[2] == os.path.basename(pdb),
          "debug directory names %s" % (codeview[2] if codeview else "no PDB"))
    check(os.path.exists(pdb), "%s lies beside the image" % os.path.basename(pdb))
    if not pdbutil or codeview is None or not os.path.exists(pdb):
        check(False, "llvm-pdbutil-16 reads the PDB (apt-get install llvm-16)")
        return
    summary = subprocess.run([pdbutil, "dump", "--summary", pdb], capture_output=True, text=True).stdout
    guid = re.search(r"GUID:\s*\{([0-9A-Fa-f-]+)\}", summary)
    age = re.search(r"Age:\s*(\d+)", summary)
    check(guid is not None and uuid.UUID(guid.group(1)) == codeview[0] and age is not None
          and int(age.group(1)) == codeview[1],
          "the PDB's GUID and age are the ones the image records")


def uefiextract_info(tool, image, guid, work):
    out = os.path.join(work, "info-%s" % guid)
    shutil.rmtree(out, ignore_errors=True)
    result = subprocess.run([tool, image, str(guid).upper(), "-o", out, "-m", "info"], capture_output=True,
                            text=True, cwd=work)
    text = ""
    if os.path.isdir(out):
        for name in sorted(os.listdir(out)):
            text += open(os.path.join(out, name), encoding="utf-8", errors="replace").read() + "\n"
    return result.returncode, text


def uefiextract_dump(tool, image, guid, mode, section_type, work, stem):
    out = os.path.join(work, stem)
    shutil.rmtree(out, ignore_errors=True)
    command = [tool, image, str(guid).upper(), "-o", out, "-m", mode]
    if section_type is not None:
        command += ["-t", "%02X" % section_type]
    result = subprocess.run(command, capture_output=True, text=True, cwd=work)
    files = [os.path.join(out, n) for n in sorted(os.listdir(out))] if os.path.isdir(out) else []
    return result.returncode, (open(files[0], "rb").read() if len(files) == 1 else None)


def check_in_firmware(ffs_path, image_path, name, inf, guids, args):
    print("-- UEFIExtract on the stock firmware image with %s inserted by fvtool" % os.path.basename(ffs_path))
    if not check(bool(args.uefiextract) and os.path.exists(OVMF_CODE),
                 "UEFIExtract and %s are installed (apt-get install uefitool-cli ovmf)" % OVMF_CODE):
        return
    patched = os.path.join(args.work, os.path.basename(ffs_path) + ".fd")
    inserted = subprocess.run([sys.executable, args.fvtool, "insert", OVMF_CODE, patched, ffs_path],
                              capture_output=True, text=True)
    if not check(inserted.returncode == 0, "fvtool inserted the file" + (": " + inserted.stderr.strip() if inserted.returncode else "")):
        return
    report = subprocess.run([args.uefiextract, patched, "report"], capture_output=True, text=True, cwd=args.work)
    check(report.returncode == 0 and report.stdout.strip() == "",
          "UEFIExtract parses the patched image without a message%s" % (
              "" if not report.stdout.strip() else ": " + report.stdout.strip().splitlines()[0]))
    listing = open(patched + ".report.txt", encoding="utf-8", errors="replace").read()
    rows = [line for line in listing.splitlines() if str(name).upper() in line]
    check(len(rows) == 1 and "SMM module" in rows[0] and rows[0].rstrip().endswith("| " + inf["BASE_NAME"]),
          "the report lists one SMM module %s named %s" % (str(name).upper(), inf["BASE_NAME"]))
    code, whole = uefiextract_dump(args.uefiextract, patched, name, "file", None, args.work, "file")
    check(code == 0 and whole == open(ffs_path, "rb").read(), "UEFIExtract's copy of the file is the FFS byte for byte")
    code, info = uefiextract_info(args.uefiextract, patched, name, args.work)
    check(code == 0 and re.search(r"Header checksum: \w+h, valid", info) is not None
          and re.search(r"Data checksum: \w+h, valid", info) is not None, "UEFIExtract finds both checksums valid")
    depex = "PUSH %s\nEND" % str(guids["gSmmBufferValidationProtocolGuid"]).upper()
    check(depex in info, "UEFIExtract parses the depex as PUSH gSmmBufferValidationProtocolGuid, END")
    check(re.search(r"Subtype: UI\n(?:.*\n)*?Text: %s\n" % re.escape(inf["BASE_NAME"]), info) is not None,
          "UEFIExtract reads the UI name %s" % inf["BASE_NAME"])
    check("Build number: %s\nVersion string: %s\n" % (inf["BUILD_NUMBER"], inf["VERSION_STRING"]) in info,
          "UEFIExtract reads version %s build %s" % (inf["VERSION_STRING"], inf["BUILD_NUMBER"]))
    code, body = uefiextract_dump(args.uefiextract, patched, name, "body", SECTION_PE32, args.work, "pe32")
    check(code == 0 and body == open(image_path, "rb").read(),
          "UEFIExtract's PE32 section body is %s" % os.path.basename(image_path))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--package", required=True)
    parser.add_argument("--ffs", nargs=2, action="append", required=True, metavar=("FFS", "IMAGE"))
    parser.add_argument("--protocols-header", required=True)
    parser.add_argument("--consumer-header", required=True)
    parser.add_argument("--fvtool", required=True)
    parser.add_argument("--uefiextract", default="")
    parser.add_argument("--pdbutil", default="")
    parser.add_argument("--work", required=True)
    args = parser.parse_args(argv)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    print("-- the package")
    inf_sections = ini_sections(os.path.join(args.package, "NvmeSmm.inf"))
    inf = defines(inf_sections)
    for key in ("INF_VERSION", "BASE_NAME", "FILE_GUID", "MODULE_TYPE", "VERSION_STRING", "BUILD_NUMBER"):
        check(bool(inf.get(key)), "[Defines] has %s (%s)" % (key, inf.get(key, "missing")))
    check(inf.get("MODULE_TYPE") == "DXE_SMM_DRIVER", "MODULE_TYPE is DXE_SMM_DRIVER")
    binaries, disposable = {}, []
    for line, _ in inf_sections.get("Binaries.X64", []):
        kind, path = [field.strip() for field in line.split("|")[:2]]
        if kind == "DISPOSABLE":
            disposable.append(path)
        else:
            binaries[kind] = path
    for kind in ("PE32", "SMM_DEPEX", "UI", "VER"):
        path = os.path.join(args.package, binaries.get(kind, "?"))
        check(os.path.isfile(path), "[Binaries.X64] %s names %s, which is in the package" % (kind, binaries.get(kind)))
    base_name = inf.get("BASE_NAME", "")
    check(sorted(disposable) == [base_name + ".map", base_name + ".pdb"],
          "[Binaries.X64] DISPOSABLE names the PDB and the map (%s)" % ", ".join(disposable))
    for path in disposable:
        check(os.path.isfile(os.path.join(args.package, path)), "%s is in the package" % path)
    package = {kind: open(os.path.join(args.package, path), "rb").read()
               for kind, path in binaries.items() if os.path.isfile(os.path.join(args.package, path))}
    check(binaries.get("PE32") == inf.get("BASE_NAME", "") + ".efi", "the PE32 file is BASE_NAME.efi")

    # GUIDs: the .dec's values, the .inf's comments, the C header, the driver.
    guids = dec_guids(ini_sections(os.path.join(args.package, "NvmeSmm.dec")))
    driver = header_guids(args.protocols_header, r"inline constexpr EFI_GUID (\w+) =\s*VOR_GUID\(([^)]*)\)")
    consumer = header_guids(args.consumer_header, r"#define (NVMESMM_\w+_GUID)\s*\\\s*\{(.*?)\}\s*\\?\s*\}")
    for cname, value in sorted(guids.items()):
        check(driver.get(cname) == value, "%s in the .dec is the driver's %s" % (cname, value))
    check(sorted(consumer.values()) == sorted(guids[n] for n in ("gSmmNvmeCommandProtocolGuid",
                                                                  "gSmmNvmeControllerProtocolGuid",
                                                                  "gVorSmmNvmeCommunicationGuid",
                                                                  "gSmmBufferValidationProtocolGuid")),
          "the C header's GUID initialisers are the .dec's")
    for section in ("Protocols", "Guids"):
        for line, comments in inf_sections.get(section, []):
            cname = line.split()[0]
            stated = [uuid.UUID(m) for c in comments for m in re.findall(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f-]{27}", c)]
            check(len(stated) == 1 and driver.get(cname) == stated[0],
                  "the .inf's %s comment gives the driver's GUID" % cname)

    pdbutil = args.pdbutil if args.pdbutil and os.path.exists(args.pdbutil) else ""
    for ffs_path, image_path in args.ffs:
        name, codeview = check_ffs(ffs_path, image_path, inf, package, guids)
        check_pdb(image_path, codeview, pdbutil)
        check_in_firmware(ffs_path, image_path, name, inf, guids, args)
    packaged_ffs = os.path.join(args.package, inf.get("BASE_NAME", "NvmeSmm") + ".ffs")
    check(os.path.isfile(packaged_ffs) and open(packaged_ffs, "rb").read() == open(args.ffs[0][0], "rb").read(),
          "the package's FFS is %s" % os.path.basename(args.ffs[0][0]))
    check(package.get("PE32") == open(args.ffs[0][1], "rb").read(),
          "the package's image is %s" % os.path.basename(args.ffs[0][1]))

    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
