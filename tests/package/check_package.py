#!/usr/bin/env python3
"""The binary module package, the FFS files and the images agree, and a
firmware image patched by fvtool holds the FFS as UEFIExtract reads it.

Checked for each module (NvmeSmm, NvmeDxe), each from the file that carries it:
  - the .inf: the [Defines] a platform build needs, and every file its
    [Binaries.X64] names exists in the package; the .fdf has an INF line and
    a rule for it;
  - the UI and VER files hold plain text (BASE_NAME, VERSION_STRING), as a
    platform build reads them, and both rule forms a platform uses (the
    package's STRING= rule, and UI UI |.ui / VERSION VER |.ver, which wrap the
    files' content) make the same UI and version sections;
  - the FFS (parsed here, not by fvtool): header and data checksums, the type
    MODULE_TYPE asks for, name = FILE_GUID, sections (SMM_DEPEX,) PE32, UI,
    VERSION in that order; the depex is the package's .depex byte for byte,
    the UI and version text are BASE_NAME and VERSION_STRING/BUILD_NUMBER,
    the PE32 is the image;
  - the image: its PE header's image version is VERSION_STRING, subsystem,
    base 0 and alignments as chosen, its debug directory names the PDB beside
    it, with the PDB's own GUID and age; the .debug file (DWARF, for gdb) is
    the image with its loaded sections byte for byte;
  - the patchable PCDs: every one the .dec declares has a [PatchPcd] entry
    whose offset is the map's symbol of that name and whose value the image
    holds; an FFS patched by the platform route differs from the image only
    in those bytes, which hold the values asked for;
  - every GUID: the .inf's comments, the .dec's values, the C header's
    initialisers and the driver's include/Pi/Protocols.h say the same;
  - UEFIExtract (an independent parser) on a copy of the stock firmware image
    with the FFS of each rule form inserted by fvtool: no parser message, the
    file found by its GUID byte for byte, checksums valid, the depex parsed as
    PUSH of the buffer-validation protocol then END, the UI text and the
    version, the PE32 body the image;
  - with --doc: the UEFIExtract lines docs/INTEGRATION.md quotes for NvmeSmm
    (route 2) are this run's, the CRC32 column aside (it changes with every
    build); --write-doc writes this run's into it instead
    (tools/update-doc-figures.sh).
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
FILE_TYPE_DRIVER = 0x07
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
    base, = struct.unpack_from("<Q", image, optional + 24)
    section_alignment, file_alignment = struct.unpack_from("<II", image, optional + 32)
    reloc_rva, reloc_size = struct.unpack_from("<II", image, optional + 112 + 5 * 8)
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
    shape = {"base": base, "section_alignment": section_alignment, "file_alignment": file_alignment,
             "relocations": reloc_size}
    return "%d.%d" % (major, minor), subsystem, codeview, shape


def loaded_sections(image):
    """{name: (rva, virtual size, bytes in the file)} of the sections a loader maps."""
    pe, = struct.unpack_from("<I", image, 0x3C)
    count, = struct.unpack_from("<H", image, pe + 6)
    table = pe + 24 + struct.unpack_from("<H", image, pe + 20)[0]
    out = {}
    for index in range(count):
        entry = table + 40 * index
        name = image[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, rva, raw_size, raw_pointer = struct.unpack_from("<IIII", image, entry + 8)
        if not name.startswith("/") and not name.startswith(".debug"):
            out[name] = (rva, virtual_size, image[raw_pointer:raw_pointer + min(raw_size, virtual_size)])
    return out


# ---- checks ----------------------------------------------------------------------------------

# MODULE_TYPE -> FFS type, section types in order, PE subsystem, file alignment.
MODULES = {
    "DXE_SMM_DRIVER": (FILE_TYPE_SMM, [SECTION_SMM_DEPEX, SECTION_PE32, SECTION_USER_INTERFACE, SECTION_VERSION],
                       12, 4096),
    "UEFI_DRIVER": (FILE_TYPE_DRIVER, [SECTION_PE32, SECTION_USER_INTERFACE, SECTION_VERSION], 11, 4096),
}


class Module:
    """One module of the package: its .inf and the files it names."""

    def __init__(self, package, inf_name):
        self.package = package
        self.inf_path = os.path.join(package, inf_name)
        self.sections = ini_sections(self.inf_path)
        self.inf = defines(self.sections)
        self.binaries, self.disposable = {}, []
        for line, _ in self.sections.get("Binaries.X64", []):
            kind, path = [field.strip() for field in line.split("|")[:2]]
            if kind == "DISPOSABLE":
                self.disposable.append(path)
            else:
                self.binaries[kind] = path
        self.name = self.inf.get("BASE_NAME", "?")

    def file(self, kind):
        path = os.path.join(self.package, self.binaries.get(kind, "?"))
        return open(path, "rb").read() if os.path.isfile(path) else None


def check_inf(module, fdf):
    inf = module.inf
    for key in ("INF_VERSION", "BASE_NAME", "FILE_GUID", "MODULE_TYPE", "VERSION_STRING", "BUILD_NUMBER"):
        check(bool(inf.get(key)), "[Defines] has %s (%s)" % (key, inf.get(key, "missing")))
    check(inf.get("MODULE_TYPE") in MODULES, "MODULE_TYPE %s is one the package ships" % inf.get("MODULE_TYPE"))
    kinds = ["PE32", "UI", "VER"] + (["SMM_DEPEX"] if inf.get("MODULE_TYPE") == "DXE_SMM_DRIVER" else [])
    for kind in kinds:
        check(module.file(kind) is not None,
              "[Binaries.X64] %s names %s, which is in the package" % (kind, module.binaries.get(kind)))
    check(sorted(module.disposable) == [module.name + ".map", module.name + ".pdb"],
          "[Binaries.X64] DISPOSABLE names the PDB and the map (%s)" % ", ".join(module.disposable))
    for path in module.disposable:
        check(os.path.isfile(os.path.join(module.package, path)), "%s is in the package" % path)
    check(module.binaries.get("PE32") == module.name + ".efi", "the PE32 file is BASE_NAME.efi")
    # Plain text, as a platform build reads a UI or VER binary.
    ui, ver = module.file("UI") or b"", module.file("VER") or b""
    check(ui == module.name.encode("ascii"), "%s holds the plain name %r (found %r)" % (
        module.binaries.get("UI"), module.name, ui[:24]))
    check(ver == inf.get("VERSION_STRING", "").encode("ascii"), "%s holds the plain version %r (found %r)" % (
        module.binaries.get("VER"), inf.get("VERSION_STRING"), ver[:24]))
    inf_line = re.search(r"^\s*#?\s*INF\s+RuleOverride\s*=\s*(\w+)\s+NvmeSmm/%s\s*$" % re.escape(
        os.path.basename(module.inf_path)), fdf, re.M)
    rule = inf_line and "[Rule.Common.%s.%s]" % (inf.get("MODULE_TYPE"), inf_line.group(1))
    check(inf_line is not None and rule in fdf, "the .fdf names %s with a rule of its own (%s)" % (
        os.path.basename(module.inf_path), rule))


def check_ffs(module, data, image, guids, label):
    inf = module.inf
    print("-- %s (%s)" % (module.name, label))
    file_type, section_types, subsystem_wanted, file_alignment = MODULES[inf["MODULE_TYPE"]]
    name, ffs_type, sections = parse_ffs(data)
    check(str(name) == inf["FILE_GUID"].lower(), "FFS name %s is the .inf's FILE_GUID" % name)
    check(ffs_type == file_type, "FFS type 0x%02x is what MODULE_TYPE %s asks" % (ffs_type, inf["MODULE_TYPE"]))
    types = [s[0] for s in sections]
    check(types == section_types, "FFS sections are %s (found %s)" % (
        ", ".join("0x%02x" % t for t in section_types), ", ".join("0x%02x" % t for t in types)))
    by_type = {s[0]: s for s in sections}
    if SECTION_SMM_DEPEX in section_types:
        depex = by_type.get(SECTION_SMM_DEPEX, (0, b"", b""))[2]
        check(depex == module.file("SMM_DEPEX"), "FFS depex is the package's %s.depex byte for byte" % module.name)
        expected = bytes([DEPEX_PUSH]) + guids["gSmmBufferValidationProtocolGuid"].bytes_le + bytes([DEPEX_END])
        check(depex == expected, "the depex is PUSH gSmmBufferValidationProtocolGuid, END")
    check(by_type.get(SECTION_PE32, (0, b"", b""))[2] == image, "FFS PE32 section is the image")
    ui = by_type.get(SECTION_USER_INTERFACE, (0, b"", b"\0\0"))
    check(ucs2(ui[2]) == inf["BASE_NAME"] and len(ui[2]) == 2 * len(inf["BASE_NAME"]) + 2,
          "UI name %r is BASE_NAME" % ucs2(ui[2]))
    version = by_type.get(SECTION_VERSION, (0, b"\0" * 6, b"\0\0\0\0"))
    build, = struct.unpack_from("<H", version[2], 0)
    check(ucs2(version[2][2:]) == inf["VERSION_STRING"] and build == int(inf["BUILD_NUMBER"]),
          "version section says %r build %d (VERSION_STRING %s, BUILD_NUMBER %s)"
          % (ucs2(version[2][2:]), build, inf["VERSION_STRING"], inf["BUILD_NUMBER"]))
    return name


def check_image(module, image):
    file_type, section_types, subsystem_wanted, file_alignment = MODULES[module.inf["MODULE_TYPE"]]
    image_version, subsystem, codeview, shape = pe_fields(image)
    check(image_version == module.inf["VERSION_STRING"], "PE image version %s is VERSION_STRING" % image_version)
    check(subsystem == subsystem_wanted, "PE subsystem %d (%d wanted)" % (subsystem, subsystem_wanted))
    check(shape["base"] == 0, "image base 0x%x is 0, as the stock modules'" % shape["base"])
    check(shape["section_alignment"] == 4096 and shape["file_alignment"] == file_alignment,
          "section alignment %d is 4096, file alignment %d is %d" % (
              shape["section_alignment"], shape["file_alignment"], file_alignment))
    if module.inf["MODULE_TYPE"] == "DXE_SMM_DRIVER":
        check(shape["relocations"] > 0, "the image has a relocation directory (%d bytes)" % shape["relocations"])
    return codeview


def check_pdb(module, image_path, codeview, pdbutil):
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
    debug = os.path.splitext(image_path)[0] + ".debug"
    if check(os.path.exists(debug), "%s (DWARF, for gdb) lies beside the image" % os.path.basename(debug)):
        full, shipped = open(debug, "rb").read(), open(image_path, "rb").read()
        entry = lambda image: struct.unpack_from("<I", image, struct.unpack_from("<I", image, 0x3C)[0] + 40)[0]
        same = loaded_sections(full) == loaded_sections(shipped) and entry(full) == entry(shipped)
        check(same, "%s holds the image's headers and loaded sections byte for byte" % os.path.basename(debug))


def check_patch_pcds(module, image, patched):
    """[PatchPcd] offsets are the map's symbols; a patched image differs only there."""
    print("-- %s: patchable PCDs" % module.name)
    sys.path.insert(0, os.path.dirname(os.path.abspath(args_global.fvtool)))
    import patchpcd  # noqa: E402
    dec = patchpcd.dec_pcds(os.path.join(module.package, "NvmeSmm.dec"))
    listed = patchpcd.inf_pcds(module.inf_path)
    symbols = patchpcd.map_symbols(os.path.join(module.package, module.name + ".map"))
    check(sorted(listed) == sorted(dec), "[PatchPcd] lists every patchable PCD of the .dec (%s)" % ", ".join(sorted(dec)))
    for name, (space, kind, default) in sorted(dec.items()):
        if name not in listed:
            continue
        _, value, offset = listed[name]
        where = patchpcd.file_offset(image, symbols[name], patchpcd.TYPE_SIZES[kind]) if name in symbols else None
        check(where == offset, "%s's offset 0x%x is the file offset of its symbol (%s)" % (
            name, offset, "0x%x" % where if where is not None else "no symbol"))
        check(value == default == patchpcd.read_value(image, offset, kind),
              "%s: the .inf's value 0x%x is the .dec's default and what the image holds" % (name, value))
    for ffs_path, assignments in patched:
        _, _, sections = parse_ffs(open(ffs_path, "rb").read())
        body = [s[2] for s in sections if s[0] == SECTION_PE32]
        body = body[0] if body else b""
        expected = bytearray(image)
        for assignment in assignments:
            name, _, text = assignment.partition("=")
            kind = dec[name][1]
            offset = listed[name][2]
            expected[offset:offset + patchpcd.TYPE_SIZES[kind]] = int(text, 0).to_bytes(patchpcd.TYPE_SIZES[kind],
                                                                                          "little")
        differing = sum(1 for a, b in zip(body, image) if a != b)
        check(len(body) == len(image) and body == bytes(expected) and differing > 0,
              "%s: the image patched with %s, differing from it in those bytes only (%d bytes)"
              % (os.path.basename(ffs_path), " ".join(assignments), differing))


def check_rule_forms(module, image, guids, args):
    """Both rule forms a platform uses, wrapped by the platform route, read back by UEFIExtract."""
    outputs = {}
    for rule in ("strings", "files"):
        out = os.path.join(args.work, "%s-%s.ffs" % (module.name, rule))
        made = subprocess.run([sys.executable, args.binary_module, "ffs", "--inf", module.inf_path, "--rule", rule,
                               "-o", out], capture_output=True, text=True)
        if not check(made.returncode == 0, "the platform route wraps %s with the %s rule%s" % (
                module.name, rule, (": " + made.stderr.strip()) if made.returncode else "")):
            continue
        outputs[rule] = open(out, "rb").read()
        name = check_ffs(module, outputs[rule], image, guids, "rule form: " + rule)
        check_in_firmware(out, image, name, module, guids, args)
    if len(outputs) == 2:
        check(outputs["strings"] == outputs["files"], "both rule forms make the same file")
    return outputs.get("strings")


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



# The lines route 2 of docs/INTEGRATION.md shows: UEFIExtract's report rows of
# the NvmeSmm file and its sections, under the command that prints them.
DOC_REPORT_LINES = re.compile(r"(    \$ grep -A4 NvmeSmm OUT\.fd\.report\.txt\n)((?:     (?:File|Section) .*\n)+)")


def report_rows(listing, name):
    """The report's row of the file named `name` and the rows of its sections."""
    lines = listing.splitlines()
    for index, line in enumerate(lines):
        if line.lstrip().startswith("File") and str(name).upper() in line:
            rows = [line]
            for following in lines[index + 1:]:
                if not following.lstrip().startswith("Section"):
                    break
                rows.append(following)
            return rows
    return []


def without_crc(row):
    """A report row with its CRC32 column (the fifth) shown as dots."""
    columns = row.split("|")
    if len(columns) > 4:
        columns[4] = " " + "." * 8 + " "
    return "|".join(columns).rstrip()


def doc_report_lines(args, rows):
    text = open(args.doc, encoding="utf-8").read()
    match = DOC_REPORT_LINES.search(text)
    if not check(match is not None, "%s shows UEFIExtract's NvmeSmm lines under its grep" % os.path.basename(args.doc)):
        return
    wanted = "".join("    " + without_crc(row) + "\n" for row in rows)
    if args.write_doc:
        text = text[:match.start(2)] + wanted + text[match.end(2):]
        with open(args.doc, "w", encoding="utf-8") as out:
            out.write(text)
        print("wrote this run's UEFIExtract lines into %s" % args.doc)
        return
    check(match.group(2) == wanted, "%s quotes this run's UEFIExtract lines (sizes)%s" % (
        os.path.basename(args.doc), "" if match.group(2) == wanted else
        ": they are now\n" + wanted + "(tools/update-doc-figures.sh quotes them)"))


def check_in_firmware(ffs_path, image, name, module, guids, args):
    inf = module.inf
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
    kind = "SMM module" if inf["MODULE_TYPE"] == "DXE_SMM_DRIVER" else "DXE driver"
    check(len(rows) == 1 and kind in rows[0] and rows[0].rstrip().endswith("| " + inf["BASE_NAME"]),
          "the report lists one %s %s named %s" % (kind, str(name).upper(), inf["BASE_NAME"]))
    code, whole = uefiextract_dump(args.uefiextract, patched, name, "file", None, args.work, "file")
    check(code == 0 and whole == open(ffs_path, "rb").read(), "UEFIExtract's copy of the file is the FFS byte for byte")
    code, info = uefiextract_info(args.uefiextract, patched, name, args.work)
    check(code == 0 and re.search(r"Header checksum: \w+h, valid", info) is not None
          and re.search(r"Data checksum: \w+h, valid", info) is not None, "UEFIExtract finds both checksums valid")
    if inf["MODULE_TYPE"] == "DXE_SMM_DRIVER":
        depex = "PUSH %s\nEND" % str(guids["gSmmBufferValidationProtocolGuid"]).upper()
        check(depex in info, "UEFIExtract parses the depex as PUSH gSmmBufferValidationProtocolGuid, END")
    check(re.search(r"Subtype: UI\n(?:.*\n)*?Text: %s\n" % re.escape(inf["BASE_NAME"]), info) is not None,
          "UEFIExtract reads the UI name %s" % inf["BASE_NAME"])
    check("Build number: %s\nVersion string: %s\n" % (inf["BUILD_NUMBER"], inf["VERSION_STRING"]) in info,
          "UEFIExtract reads version %s build %s" % (inf["VERSION_STRING"], inf["BUILD_NUMBER"]))
    code, body = uefiextract_dump(args.uefiextract, patched, name, "body", SECTION_PE32, args.work, "pe32")
    check(code == 0 and body == image, "UEFIExtract's PE32 section body is the image")
    if args.doc and module.name == "NvmeSmm" and ffs_path.endswith("-strings.ffs"):
        doc_report_lines(args, report_rows(listing, name))


args_global = None


def main(argv):
    global args_global
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--package", required=True)
    parser.add_argument("--ffs", nargs=2, action="append", required=True, metavar=("INF", "FFS"),
                        help="a module's .inf (in the package) and the product FFS of the build")
    parser.add_argument("--patched", nargs="+", action="append", default=[], metavar="FFS NAME=VALUE",
                        help="an FFS of NvmeSmm patched by the platform route, and the values it was given")
    parser.add_argument("--guid-header", action="append", required=True)
    parser.add_argument("--consumer-header", required=True)
    parser.add_argument("--fvtool", required=True)
    parser.add_argument("--binary-module", required=True)
    parser.add_argument("--uefiextract", default="")
    parser.add_argument("--pdbutil", default="")
    parser.add_argument("--work", required=True)
    parser.add_argument("--doc", help="docs/INTEGRATION.md: the UEFIExtract lines it quotes must be this run's")
    parser.add_argument("--write-doc", action="store_true", help="write this run's lines into --doc instead")
    args = parser.parse_args(argv)
    args_global = args
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    guids = dec_guids(ini_sections(os.path.join(args.package, "NvmeSmm.dec")))
    driver = {}
    for header in args.guid_header:
        driver.update(header_guids(header, r"inline constexpr EFI_GUID (\w+) =\s*VOR_(?:UEFI_)?GUID\(([^)]*)\)"))
    consumer = header_guids(args.consumer_header, r"#define (NVMESMM_\w+_GUID)\s*\\\s*\{(.*?)\}\s*\\?\s*\}")
    print("-- the package")
    for cname, value in sorted(guids.items()):
        if cname == "gNvmeSmmTokenSpaceGuid":
            continue
        check(driver.get(cname) == value, "%s in the .dec is the driver's %s" % (cname, value))
    check(sorted(consumer.values()) == sorted(guids[n] for n in ("gSmmNvmeCommandProtocolGuid",
                                                                  "gSmmNvmeControllerProtocolGuid",
                                                                  "gVorSmmNvmeCommunicationGuid",
                                                                  "gSmmBufferValidationProtocolGuid")),
          "the C header's GUID initialisers are the .dec's")
    fdf = open(os.path.join(args.package, "NvmeSmm.fdf"), encoding="utf-8").read()
    pdbutil = args.pdbutil if args.pdbutil and os.path.exists(args.pdbutil) else ""

    for inf_name, product_ffs in args.ffs:
        module = Module(args.package, inf_name)
        print("-- %s: the .inf" % module.name)
        check_inf(module, fdf)
        for section in ("Protocols", "Guids"):
            for line, comments in module.sections.get(section, []):
                cname = line.split()[0]
                stated = [uuid.UUID(m) for c in comments for m in re.findall(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f-]{27}", c)]
                check(len(stated) == 1 and driver.get(cname) == stated[0],
                      "the .inf's %s comment gives the driver's GUID" % cname)
        image_path = os.path.join(args.package, module.binaries.get("PE32", "?"))
        image = module.file("PE32") or b""
        codeview = check_image(module, image)
        check_pdb(module, image_path, codeview, pdbutil)
        made = check_rule_forms(module, image, guids, args)
        product = open(product_ffs, "rb").read()
        check(product == made, "%s is the file the platform route makes" % os.path.basename(product_ffs))
        packaged = os.path.join(args.package, module.name + ".ffs")
        check(os.path.isfile(packaged) and open(packaged, "rb").read() == product,
              "the package's %s.ffs is %s" % (module.name, os.path.basename(product_ffs)))
        if module.inf["MODULE_TYPE"] == "DXE_SMM_DRIVER":
            check_patch_pcds(module, image, [(entry[0], entry[1:]) for entry in args.patched])

    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
