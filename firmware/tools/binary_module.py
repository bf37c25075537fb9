#!/usr/bin/env python3
"""What a platform build does with a binary module of the package: read its
.inf, patch the [PatchPcd] values the platform sets into the image, and wrap
the files into the module's FFS file as the package's flash-description rule
says (NvmeSmm.fdf), in the rule's section order.

  binary_module.py ffs --inf PACKAGE/NvmeSmm.inf [--set NAME=VALUE]... [--rule strings|files]
                   -o OUT.ffs [--image-out PATCHED.efi]

--rule strings (the package's rule): the UI section is the module's name
  (UI STRING="$(MODULE_NAME)") and the version section VERSION_STRING with
  BUILD_NUMBER (VERSION STRING="$(INF_VERSION)" BUILD_NUM=$(BUILD_NUMBER)).
--rule files: the rule forms UI UI |.ui and VERSION VER |.ver, which take the
  [Binaries] UI and VER files as their plain content (the name, the version
  text), as a platform build reads them, and wrap that in a new section.

The .dec beside the .inf gives the PCD types (firmware/tools/patchpcd.py).
Only the Python 3 standard library is used.
"""

import argparse
import os
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fvtool  # noqa: E402
import patchpcd  # noqa: E402

# MODULE_TYPE -> (FFS file type, dependency section type or None)
MODULE_TYPES = {
    "DXE_SMM_DRIVER": (0x0A, fvtool.SECTION_SMM_DEPEX),
    "UEFI_DRIVER": (0x07, None),
    "DXE_DRIVER": (0x07, fvtool.SECTION_DXE_DEPEX),
}
DEPEX_KINDS = {fvtool.SECTION_SMM_DEPEX: "SMM_DEPEX", fvtool.SECTION_DXE_DEPEX: "DXE_DEPEX"}


class ModuleError(Exception):
    pass


def inf_defines(path):
    out = {}
    for line in patchpcd.ini_lines(path, "Defines"):
        key, _, value = line.partition("=")
        out[key.strip()] = value.strip()
    return out


def inf_binaries(path):
    """{kind: file name} of [Binaries.X64] (DISPOSABLE files left out)."""
    out = {}
    for line in patchpcd.ini_lines(path, "Binaries"):
        fields = [field.strip() for field in line.split("|")]
        if fields[0] != "DISPOSABLE":
            out[fields[0]] = fields[1]
    return out


def plain_text(path):
    """A UI or VER file's content as a platform build reads it: text, taken whole."""
    return open(path, encoding="utf-8").read()


def module_ffs(inf, values, rule, image_out=None):
    package = os.path.dirname(os.path.abspath(inf))
    defines, binaries = inf_defines(inf), inf_binaries(inf)
    kind = defines.get("MODULE_TYPE")
    if kind not in MODULE_TYPES:
        raise ModuleError("%s: MODULE_TYPE %s is not one this tool wraps" % (inf, kind))
    file_type, depex_type = MODULE_TYPES[kind]
    image_path = os.path.join(package, binaries["PE32"])
    image = open(image_path, "rb").read()
    if values:
        dec = os.path.join(package, os.path.splitext(os.path.basename(inf))[0] + ".dec")
        if not os.path.exists(dec):
            dec = [os.path.join(package, n) for n in os.listdir(package) if n.endswith(".dec")][0]
        patched = os.path.join(os.path.dirname(os.path.abspath(image_out or inf)), "." + binaries["PE32"] + ".patching")
        args = argparse.Namespace(inf=inf, dec=dec, image=image_path, output=patched, values=values)
        patchpcd.command_set(args)
        image = open(patched, "rb").read()
        os.remove(patched)
    if image_out:
        with open(image_out, "wb") as out:
            out.write(image)

    sections = []
    if depex_type is not None:
        depex_kind = DEPEX_KINDS[depex_type]
        if depex_kind not in binaries:
            raise ModuleError("%s: %s needs a %s file" % (inf, kind, depex_kind))
        sections.append(fvtool.make_section(depex_type, open(os.path.join(package, binaries[depex_kind]), "rb").read()))
    sections.append(fvtool.make_section(fvtool.SECTION_PE32, image))
    build_number = int(defines.get("BUILD_NUMBER", "0"), 0)
    if rule == "strings":
        ui, version = defines["BASE_NAME"], defines["VERSION_STRING"]
    else:
        ui = plain_text(os.path.join(package, binaries["UI"]))
        version = plain_text(os.path.join(package, binaries["VER"]))
    sections.append(fvtool.ui_section(ui))
    sections.append(fvtool.version_section(version, build_number))
    body = b""
    for section in sections:
        body += b"\0" * (fvtool.align(len(body), 4) - len(body)) + section
    return fvtool.FfsFile(uuid.UUID(defines["FILE_GUID"]), file_type, 0, body).encode(erase_polarity=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("ffs")
    p.add_argument("--inf", required=True)
    p.add_argument("--set", action="append", default=[], metavar="NAME=VALUE", help="a [PatchPcd] value")
    p.add_argument("--rule", choices=("strings", "files"), default="strings")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--image-out", help="also write the (patched) image here")
    args = parser.parse_args(argv)
    try:
        data = module_ffs(args.inf, args.set, args.rule, args.image_out)
    except (ModuleError, patchpcd.PcdError, fvtool.FvError, KeyError, OSError) as error:
        print("binary_module: %s" % error, file=sys.stderr)
        return 1
    with open(args.output, "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
