#!/usr/bin/env python3
"""The package's C header as consumers meet it.

  * It compiles, every warning an error, as C11 and as C++20, with gcc and with
    clang, on its own base types and after a UEFI library's headers (gnu-efi,
    whose base types it then uses, found by itself or by
    NVMESMM_HAVE_UEFI_BASE_TYPES).
  * Every name it adds (macro, type, structure tag, variable, function) begins
    with NVMESMM_, the package's GUID variables and, on its own, the base types
    aside: so it stands beside any firmware kit's NVMe, Block I/O or list
    definitions. The names come from the compiler (clang's declarations, the
    preprocessor's macros), not from the header's text.
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

GUID_VARIABLES = {"gSmmNvmeCommandProtocolGuid", "gSmmNvmeControllerProtocolGuid", "gVorSmmNvmeCommunicationGuid"}
BASE_TYPES = {"UINT8", "UINT16", "UINT32", "UINT64", "UINTN", "BOOLEAN", "VOID", "EFI_STATUS", "EFI_HANDLE",
              "EFI_GUID"}
WARNINGS = ["-Wall", "-Wextra", "-Werror", "-pedantic"]

failures = []


def check(ok, what):
    print(f"{'ok  ' if ok else 'FAIL'} {what}")
    if not ok:
        failures.append(what)


def run(command):
    return subprocess.run(command, capture_output=True, text=True)


def translation_unit(work, name, lines):
    path = Path(work) / name
    path.write_text("".join(f"{line}\n" for line in lines))
    return path


def top_level_names(clang, flags, source):
    """Names clang declares at file scope, with the macros the preprocessor
    holds at the end, for one translation unit."""
    ast = run([clang, "-x", "c", "-std=c11", "-fsyntax-only", "-Xclang", "-ast-dump=json", *flags, str(source)])
    if ast.returncode != 0:
        raise RuntimeError(ast.stderr)
    names = set()
    for node in json.loads(ast.stdout).get("inner", []):
        if node.get("name"):
            names.add(node["name"])
        if node.get("kind") == "EnumDecl":
            names |= {c["name"] for c in node.get("inner", []) if c.get("kind") == "EnumConstantDecl"}
    macros = run([clang, "-x", "c", "-std=c11", "-E", "-dM", *flags, str(source)])
    names |= {line.split()[1].split("(")[0] for line in macros.stdout.splitlines() if line.startswith("#define ")}
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--header", required=True, type=Path)
    parser.add_argument("--gnu-efi", required=True, type=Path, help="gnu-efi's include directory")
    parser.add_argument("--compilers", required=True, nargs="+",
                        help="C=C++ pairs, e.g. gcc=g++ clang-16=clang++-16")
    args = parser.parse_args()
    include = ["-I", str(args.header.parent)]
    gnu_efi = ["-isystem", str(args.gnu_efi), "-isystem", str(args.gnu_efi / "x86_64")]
    bases = {
        "its own base types": ([], ['#include "NvmeSmm.h"']),
        "gnu-efi's base types, found": (gnu_efi, ["#include <efi.h>", '#include "NvmeSmm.h"']),
        "gnu-efi's base types, declared": (gnu_efi, ["#define NVMESMM_HAVE_UEFI_BASE_TYPES", "#include <efi.h>",
                                                     '#include "NvmeSmm.h"']),
    }
    with tempfile.TemporaryDirectory() as work:
        for pair in args.compilers:
            c_compiler, cxx_compiler = pair.split("=")
            for base, (flags, lines) in bases.items():
                source = translation_unit(work, "consumer.c", lines)
                for compiler, language in ((c_compiler, ["-x", "c", "-std=c11"]),
                                           (cxx_compiler, ["-x", "c++", "-std=c++20"])):
                    result = run([compiler, *language, *WARNINGS, "-fsyntax-only", *include, *flags, str(source)])
                    check(result.returncode == 0, f"{compiler} {language[-1]}, {base}")
                    if result.returncode != 0:
                        print(result.stderr[:4000])

        clang = next(pair.split("=")[0] for pair in args.compilers if "clang" in pair)
        for base, (flags, lines), allowed in (
                ("its own base types", bases["its own base types"], GUID_VARIABLES | BASE_TYPES),
                ("gnu-efi's base types", bases["gnu-efi's base types, found"], GUID_VARIABLES)):
            before = top_level_names(clang, include + flags, translation_unit(work, "before.c", lines[:-1]))
            after = top_level_names(clang, include + flags, translation_unit(work, "after.c", lines))
            added = after - before
            stray = sorted(n for n in added if not n.startswith("NVMESMM_") and n not in allowed)
            # A few names it must add, so that an empty difference cannot pass.
            expected = {"NVMESMM_CONTROLLER_RECORD", "NVMESMM_IO_READ", "NVMESMM_EXECUTE_COMMAND"}
            check(not stray and expected <= added,
                  f"with {base}, the header adds {len(added)} names, every one NVMESMM_ or the package's"
                  + (f"; not so: {', '.join(stray)}" if stray else ""))
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
