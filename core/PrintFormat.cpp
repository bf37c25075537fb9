// The driver's own print formatter, small enough for SMM and free of any
// library. It understands what the driver's messages use:
//
//   %a %s   ASCII string (a null pointer prints "<null string>")
//   %r      EFI_STATUS as its name ("Success", "Access Denied", ...); a value
//           without a name prints as upper-case hexadecimal
//   %x %X   hexadecimal, lower / upper case
//   %d %u   signed / unsigned decimal
//   %p      pointer: 16 upper-case hexadecimal digits, no "0x"
//   %c      one character
//   %%      a percent sign
//
// Flags '-' (left-justify) and '0' (pad numbers with zeros), a field width as
// digits or '*', a precision after '.' (as digits or '*': the most characters
// of a string, the fewest digits of a number), and the size prefixes 'l' and
// 'll' (64-bit). Any other conversion character is copied out with its '%'.
//
// Argument rule: every integer argument, '*' included, is taken from the
// argument list as one 64-bit slot (both calling conventions pass each
// variadic argument in an 8-byte slot) and cut to its low 32 bits unless an
// 'l' or 'll' prefix is given. %p and %r always use the whole 64 bits. So a
// 64-bit address printed with %x shows its low 32 bits only. The driver's
// messages were written for a formatter that reads its arguments this way,
// and their texts are kept as they stand.
//
// Output: at most Size - 1 characters and a terminating NUL; the answer is the
// number of characters written, without the NUL. Nothing is ever written at or
// past Buffer + Size, and a Size of 0 writes nothing at all.
#include "core/PrintFormat.h"

namespace {

// Status names by error number (bit 63 set) and by warning number.
const CHAR8 *const ErrorNames[] = {
    nullptr,                 // 0: not an error
    "Load Error",            // 1
    "Invalid Parameter",     // 2
    "Unsupported",           // 3
    "Bad Buffer Size",       // 4
    "Buffer Too Small",      // 5
    "Not Ready",             // 6
    "Device Error",          // 7
    "Write Protected",       // 8
    "Out of Resources",      // 9
    "Volume Corrupt",        // 10
    "Volume Full",           // 11
    "No Media",              // 12
    "Media changed",         // 13
    "Not Found",             // 14
    "Access Denied",         // 15
    "No Response",           // 16
    "No mapping",            // 17
    "Time out",              // 18
    "Not started",           // 19
    "Already started",       // 20
    "Aborted",               // 21
    "ICMP Error",            // 22
    "TFTP Error",            // 23
    "Protocol Error",        // 24
    "Incompatible Version",  // 25
    "Security Violation",    // 26
    "CRC Error",             // 27
    "End of Media",          // 28
    nullptr,                 // 29
    nullptr,                 // 30
    "End of File",           // 31
    "Invalid Language",      // 32
    "Compromised Data",      // 33
};

const CHAR8 *const WarningNames[] = {
    "Success",                   // 0
    "Warning Unknown Glyph",     // 1
    "Warning Delete Failure",    // 2
    "Warning Write Failure",     // 3
    "Warning Buffer Too Small",  // 4
    "Warning Stale Data",        // 5
};

constexpr UINT64 ErrorNameCount = sizeof(ErrorNames) / sizeof(ErrorNames[0]);
constexpr UINT64 WarningNameCount = sizeof(WarningNames) / sizeof(WarningNames[0]);

const CHAR8 NullString[] = "<null string>";
const CHAR8 LowerDigits[] = "0123456789abcdef";
const CHAR8 UpperDigits[] = "0123456789ABCDEF";

// A width or precision larger than any buffer the driver formats into.
constexpr UINTN FieldLimit = 0x10000;

struct Output {
  CHAR8 *Buffer;
  UINTN Limit;  // Size - 1: room for the NUL stays free
  UINTN Count;
};

void Emit(Output &Out, CHAR8 Character) {
  if (Out.Count < Out.Limit) {
    Out.Buffer[Out.Count++] = Character;
  }
}

// Bounded by the room left, so a huge width costs no time.
void EmitRepeated(Output &Out, CHAR8 Character, UINTN Times) {
  for (; Times > 0 && Out.Count < Out.Limit; Times--) {
    Out.Buffer[Out.Count++] = Character;
  }
}

struct Field {
  bool LeftJustify;
  bool ZeroPad;
  bool HasPrecision;
  UINTN Width;
  UINTN Precision;
};

UINTN StringLength(const CHAR8 *Text, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

void EmitText(Output &Out, const Field &Spec, const CHAR8 *Text) {
  if (Text == nullptr) {
    Text = NullString;
  }
  UINTN Length = StringLength(Text, Spec.HasPrecision ? Spec.Precision : ~(UINTN)0);
  UINTN Padding = Spec.Width > Length ? Spec.Width - Length : 0;
  if (!Spec.LeftJustify) {
    EmitRepeated(Out, ' ', Padding);
  }
  for (UINTN Index = 0; Index < Length && Out.Count < Out.Limit; Index++) {
    // Index < Length, and StringLength stopped at the terminator: the byte is
    // inside the text. (The analyzer loses that through the two-byte %c text.)
    // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
    Emit(Out, Text[Index]);
  }
  if (Spec.LeftJustify) {
    EmitRepeated(Out, ' ', Padding);
  }
}

// One number: optional minus sign, at least MinimumDigits digits, padded to
// the field width with spaces (or with zeros after the sign when asked).
void EmitNumber(Output &Out, const Field &Spec, UINT64 Magnitude, bool Negative, UINT32 Base, bool Upper,
                UINTN MinimumDigits) {
  CHAR8 Digits[24];
  UINTN DigitCount = 0;
  const CHAR8 *Table = Upper ? UpperDigits : LowerDigits;
  do {
    Digits[DigitCount++] = Table[Magnitude % Base];
    Magnitude /= Base;
  } while (Magnitude != 0);

  if (Spec.HasPrecision && Spec.Precision > MinimumDigits) {
    MinimumDigits = Spec.Precision;
  }
  UINTN LeadingZeros = MinimumDigits > DigitCount ? MinimumDigits - DigitCount : 0;
  UINTN Length = (Negative ? 1 : 0) + LeadingZeros + DigitCount;
  UINTN Padding = Spec.Width > Length ? Spec.Width - Length : 0;
  bool PadWithZeros = Spec.ZeroPad && !Spec.LeftJustify && !Spec.HasPrecision;

  if (!Spec.LeftJustify && !PadWithZeros) {
    EmitRepeated(Out, ' ', Padding);
  }
  if (Negative) {
    Emit(Out, '-');
  }
  if (PadWithZeros) {
    EmitRepeated(Out, '0', Padding);
  }
  EmitRepeated(Out, '0', LeadingZeros);
  while (DigitCount > 0) {
    Emit(Out, Digits[--DigitCount]);
  }
  if (Spec.LeftJustify) {
    EmitRepeated(Out, ' ', Padding);
  }
}

bool IsDigit(CHAR8 Character) { return Character >= '0' && Character <= '9'; }

// Digits of a width or precision, saturating instead of overflowing.
UINTN ParseCount(const CHAR8 *&Cursor) {
  UINTN Value = 0;
  while (IsDigit(*Cursor)) {
    if (Value < FieldLimit) {
      Value = Value * 10 + (UINTN)(*Cursor - '0');
    }
    Cursor++;
  }
  return Value < FieldLimit ? Value : FieldLimit;
}

}  // namespace

const CHAR8 *VorStatusName(EFI_STATUS Status) {
  if ((Status & EFI_ERROR_BIT) != 0) {
    UINT64 Code = Status & ~EFI_ERROR_BIT;
    return Code < ErrorNameCount ? ErrorNames[Code] : nullptr;
  }
  return Status < WarningNameCount ? WarningNames[Status] : nullptr;
}

UINTN VorFormatString(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, VOR_VA_LIST Arguments) {
  if (Buffer == nullptr || Size == 0) {
    return 0;
  }
  Output Out = {Buffer, Size - 1, 0};
  const CHAR8 *Cursor = Format != nullptr ? Format : "";

  while (*Cursor != '\0' && Out.Count < Out.Limit) {
    if (*Cursor != '%') {
      Emit(Out, *Cursor++);
      continue;
    }
    const CHAR8 *Start = Cursor++;
    Field Spec = {};

    for (;; Cursor++) {
      if (*Cursor == '-') {
        Spec.LeftJustify = true;
      } else if (*Cursor == '0') {
        Spec.ZeroPad = true;
      } else {
        break;
      }
    }
    if (*Cursor == '*') {
      INT32 Width = (INT32)(UINT32)VOR_VA_ARG(Arguments, UINT64);
      if (Width < 0) {
        Spec.LeftJustify = true;
        Width = Width == (INT32)0x80000000 ? 0x7FFFFFFF : -Width;
      }
      Spec.Width = (UINTN)Width < FieldLimit ? (UINTN)Width : FieldLimit;
      Cursor++;
    } else {
      Spec.Width = ParseCount(Cursor);
    }
    if (*Cursor == '.') {
      Cursor++;
      Spec.HasPrecision = true;
      if (*Cursor == '*') {
        INT32 Precision = (INT32)(UINT32)VOR_VA_ARG(Arguments, UINT64);
        // A negative precision counts as none, as in C.
        Spec.HasPrecision = Precision >= 0;
        Spec.Precision = Precision < 0 ? 0 : ((UINTN)Precision < FieldLimit ? (UINTN)Precision : FieldLimit);
        Cursor++;
      } else {
        Spec.Precision = ParseCount(Cursor);
      }
    }
    bool Long = false;
    if (*Cursor == 'l') {
      Long = true;
      Cursor++;
      if (*Cursor == 'l') {
        Cursor++;
      }
    }

    const CHAR8 Conversion = *Cursor;
    if (Conversion == '\0') {
      break;  // a format that ends inside a conversion prints nothing of it
    }
    Cursor++;
    switch (Conversion) {
      case 'a':
      case 's':
        EmitText(Out, Spec, VOR_VA_ARG(Arguments, const CHAR8 *));
        break;
      case 'r': {
        EFI_STATUS Status = VOR_VA_ARG(Arguments, UINT64);
        const CHAR8 *Name = VorStatusName(Status);
        if (Name != nullptr) {
          EmitText(Out, Spec, Name);
        } else {
          EmitNumber(Out, Spec, Status, false, 16, true, 1);
        }
        break;
      }
      case 'x':
      case 'X': {
        UINT64 Value = VOR_VA_ARG(Arguments, UINT64);
        EmitNumber(Out, Spec, Long ? Value : (UINT32)Value, false, 16, Conversion == 'X', 1);
        break;
      }
      case 'u': {
        UINT64 Value = VOR_VA_ARG(Arguments, UINT64);
        EmitNumber(Out, Spec, Long ? Value : (UINT32)Value, false, 10, false, 1);
        break;
      }
      case 'd': {
        UINT64 Raw = VOR_VA_ARG(Arguments, UINT64);
        INT64 Value = Long ? (INT64)Raw : (INT64)(INT32)(UINT32)Raw;
        // The magnitude of the most negative value still fits in a UINT64.
        UINT64 Magnitude = Value < 0 ? (UINT64)0 - (UINT64)Value : (UINT64)Value;
        EmitNumber(Out, Spec, Magnitude, Value < 0, 10, false, 1);
        break;
      }
      case 'p':
        EmitNumber(Out, Spec, VOR_VA_ARG(Arguments, UINT64), false, 16, true, 16);
        break;
      case 'c': {
        CHAR8 Text[2] = {(CHAR8)(UINT8)VOR_VA_ARG(Arguments, UINT64), '\0'};
        Field Plain = Spec;
        Plain.HasPrecision = false;
        EmitText(Out, Plain, Text);
        break;
      }
      case '%':
        Emit(Out, '%');
        break;
      default:
        // Unknown conversion: show it as written so the fault is visible.
        for (const CHAR8 *Copy = Start; Copy < Cursor; Copy++) {
          Emit(Out, *Copy);
        }
        break;
    }
  }

  Buffer[Out.Count] = '\0';
  return Out.Count;
}

UINTN VorFormat(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) {
  VOR_VA_LIST Arguments;
  VOR_VA_START(Arguments, Format);
  UINTN Count = VorFormatString(Buffer, Size, Format, Arguments);
  VOR_VA_END(Arguments);
  return Count;
}
