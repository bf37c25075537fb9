#!/usr/bin/env python3
"""Writes the binary package's C header (Include/NvmeSmm.h) from the driver's
own interchange headers, so that the records, the command protocol and the
legacy request have one definition.

    consumer_header.py --template NvmeSmm.h.in --guids include/Pi/Protocols.h \\
        --layout include/Nvme/Command.h --layout include/Nvme/Records.h ... -o NvmeSmm.h

Each --layout header is C-compatible: what only C++ can use sits in
`#if defined(__cplusplus)` blocks, which are left out. Every name a layout
header defines (types, structure tags, macros) is given the NVMESMM_ prefix,
in the code and in the comments alike, so that the header stands beside a
UEFI build's own NVMe, Block I/O and list definitions. The layout helpers
(VOR_ASSERT_SIZE, ...) become the template's NVMESMM_ ones, and EFIAPI becomes
NVMESMM_EFIAPI, the Microsoft x64 convention whatever the includer's EFIAPI
is. The template holds the prose, the base types and the helpers; it names the
two places the generated text goes: @NVMESMM_GUIDS@ and @NVMESMM_LAYOUTS@.
"""
import argparse
import pathlib
import re
import sys

# The GUIDs the header offers: the driver's own three, declared by the
# package, and the platform protocol the driver's dependency expression names.
GUIDS = (
    ("gSmmNvmeCommandProtocolGuid", "NVMESMM_COMMAND_PROTOCOL_GUID", None),
    ("gSmmNvmeControllerProtocolGuid", "NVMESMM_CONTROLLER_PROTOCOL_GUID", None),
    ("gVorSmmNvmeCommunicationGuid", "NVMESMM_COMMUNICATION_GUID", None),
    ("gSmmBufferValidationProtocolGuid", "NVMESMM_BUFFER_VALIDATION_PROTOCOL_GUID",
     "The platform's buffer-validation protocol, which NvmeSmm needs before it\n"
     "// can be dispatched (its dependency expression)."),
)

# Base types the template provides (its own, or the includer's).
BASE_TYPES = {"UINT8", "UINT16", "UINT32", "UINT64", "UINTN", "BOOLEAN", "VOID", "EFI_STATUS", "EFI_HANDLE",
              "EFI_GUID"}

IDENTIFIER = re.compile(r"\b[A-Za-z_]\w*\b")


class GenerationError(Exception):
    pass


def strip_comments(text):
    """The code alone: comments become spaces, string literals stay."""
    return re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)


def without_cplusplus_blocks(text, name):
    """Drops #include, #pragma once and every `#if defined(__cplusplus)` block
    (keeping its #else part)."""
    kept = []
    # Per open #if: "cxx" (in the C++ part of a __cplusplus block: left out),
    # "c" (its #else part: kept, its directives not) or "other".
    stack = []
    for line in text.splitlines():
        directive = line.strip()
        hidden = "cxx" in stack
        if re.match(r"#\s*(if|ifdef|ifndef)\b", directive):
            is_cxx = re.fullmatch(r"#\s*(if\s+defined\s*\(?\s*__cplusplus\s*\)?|ifdef\s+__cplusplus)", directive)
            stack.append("cxx" if is_cxx else "other")
            if not is_cxx and not hidden:
                kept.append(line)
            continue
        if re.match(r"#\s*(else|elif)\b", directive):
            if not stack:
                raise GenerationError(f"{name}: {directive} without #if")
            if stack[-1] in ("cxx", "c"):
                if not re.match(r"#\s*else\b", directive):
                    raise GenerationError(f"{name}: #elif after #if defined(__cplusplus) is not supported")
                stack[-1] = "c"
            elif not hidden:
                kept.append(line)
            continue
        if re.match(r"#\s*endif\b", directive):
            if not stack:
                raise GenerationError(f"{name}: #endif without #if")
            top = stack.pop()
            if top == "other" and "cxx" not in stack:
                kept.append(line)
            continue
        if hidden or re.match(r"#\s*(pragma\s+once|include)\b", directive):
            continue
        kept.append(line)
    if stack:
        raise GenerationError(f"{name}: #if without #endif")
    return "\n".join(kept)


def defined_names(code, name):
    """Macros, typedef names and structure tags the code defines."""
    names = set(re.findall(r"^\s*#\s*define\s+(\w+)", code, flags=re.M))
    names |= set(re.findall(r"\b(?:struct|union)\s+(\w+)\s*\{", code))
    if re.search(r"\benum\b", code):
        raise GenerationError(f"{name}: an enum's constants would keep their names; use macros")
    body = re.sub(r"^\s*#[^\n]*(\\\n[^\n]*)*", " ", code, flags=re.M)
    for statement in re.finditer(r"\btypedef\b", body):
        depth, end = 0, statement.end()
        while end < len(body) and not (body[end] == ";" and depth == 0):
            depth += {"{": 1, "}": -1}.get(body[end], 0)
            end += 1
        declaration = body[statement.end():end]
        pointer = re.search(r"\(\s*EFIAPI\s*\*\s*(\w+)\s*\)", declaration)
        tail = re.sub(r"\{.*\}", " ", declaration, flags=re.S)
        last = pointer.group(1) if pointer else IDENTIFIER.findall(re.sub(r"\[[^\]]*\]", " ", tail))[-1]
        names.add(last)
    return names


def prefixed(name):
    for old, new in (("SMM_NVME_", "NVMESMM_"), ("LEGACY_NVME_", "NVMESMM_LEGACY_"), ("NVME_", "NVMESMM_"),
                     ("EFI_", "NVMESMM_")):
        if name.startswith(old):
            return new + name[len(old):]
    return "NVMESMM_" + name


def guid_block(protocols_text):
    found = dict(re.findall(r"inline\s+constexpr\s+EFI_GUID\s+(\w+)\s*=\s*VOR_GUID\(([^)]*)\)\s*;", protocols_text))
    lines = []
    for variable, macro, comment in GUIDS:
        if variable not in found:
            raise GenerationError(f"{variable} is not in the GUID header")
        fields = [f.strip() for f in found[variable].split(",")]
        if len(fields) != 11:
            raise GenerationError(f"{variable}: expected 11 fields, found {len(fields)}")
        if comment:
            lines.append(f"// {comment}")
        lines.append(f"#define {macro} \\")
        lines.append(f"  {{ {fields[0]}, {fields[1]}, {fields[2]}, {{ {', '.join(fields[3:])} }} }}")
    lines += ["", "#if defined(__cplusplus)", 'extern "C" {', "#endif"]
    lines += [f"extern EFI_GUID {variable};" for variable, _, comment in GUIDS if comment is None]
    lines += ["#if defined(__cplusplus)", "}", "#endif"]
    return "\n".join(lines)


def generate(template, protocols_text, layouts):
    template_names = set(re.findall(r"#\s*define\s+(NVMESMM_\w+)", template))
    sections, renames = [], {}
    for name, text in layouts:
        code = without_cplusplus_blocks(text, name)
        sections.append(code.strip("\n"))
        for defined in defined_names(strip_comments(code), name):
            renames[defined] = prefixed(defined)
    new_names = list(renames.values())
    clashes = {n for n in new_names if new_names.count(n) > 1} | (set(new_names) & template_names)
    if clashes:
        raise GenerationError(f"prefixed names clash: {', '.join(sorted(clashes))}")

    def rename(match):
        word = match.group(0)
        if word in renames:
            return renames[word]
        if word == "EFIAPI":
            return "NVMESMM_EFIAPI"
        if word.startswith("VOR_"):
            helper = "NVMESMM_" + word[len("VOR_"):]
            if helper not in template_names:
                raise GenerationError(f"{word} has no counterpart in the template ({helper})")
            return helper
        return word

    layouts_text = "\n\n".join(IDENTIFIER.sub(rename, section) for section in sections)
    layouts_text = re.sub(r"\n{3,}", "\n\n", layouts_text)
    # Upper-case names the layouts use must be the template's, the base types
    # or their own; anything else is a driver definition the header lacks.
    words = set(IDENTIFIER.findall(re.sub(r'"(\\.|[^"\\])*"', " ", strip_comments(layouts_text))))
    known = BASE_TYPES | template_names | set(new_names)
    missing = sorted(w for w in words if re.fullmatch(r"[A-Z][A-Z0-9_]+", w) and w not in known)
    if missing:
        raise GenerationError(f"the layouts use names the header does not define: {', '.join(missing)}")
    for placeholder in ("@NVMESMM_GUIDS@", "@NVMESMM_LAYOUTS@"):
        if template.count(placeholder) != 1:
            raise GenerationError(f"the template must hold {placeholder} once")
    return (template.replace("@NVMESMM_GUIDS@", guid_block(protocols_text))
            .replace("@NVMESMM_LAYOUTS@", layouts_text + "\n"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--template", required=True, type=pathlib.Path)
    parser.add_argument("--guids", required=True, type=pathlib.Path, help="the header that defines the GUIDs")
    parser.add_argument("--layout", required=True, action="append", type=pathlib.Path,
                        help="an interchange header, in the order the header holds them")
    parser.add_argument("-o", "--output", required=True, type=pathlib.Path)
    args = parser.parse_args()
    try:
        text = generate(args.template.read_text(), args.guids.read_text(),
                        [(str(p), p.read_text()) for p in args.layout])
    except GenerationError as error:
        print(f"consumer_header.py: {error}", file=sys.stderr)
        return 1
    # Written only when it changes, so that what includes it is not rebuilt.
    if not args.output.exists() or args.output.read_text() != text:
        args.output.parent.mkdir(parents=True, exist_ok=True)
        args.output.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
