/*
 * Supplies the kit with formatted debug output, byte-wise memory routines and the port accesses
 * for software SMIs, leaving QEMU and PCI configuration space. KitPrint walks its format once and
 * sends each character straight to the debug port through PutChar, so no line is buffered and text
 * appears up to the point where execution stops. The PCI routines share one address register and
 * select the target before they touch the data port.
 */
#include "firmware/qemu/KitSupport.h"

namespace {

VOID PutChar(CHAR8 Character) { IoWrite8(KIT_DEBUG_PORT, (UINT8)Character); }

VOID PutString(const CHAR8 *Text) {
  if (Text == nullptr) {
    Text = "(null)";
  }
  while (*Text != '\0') {
    PutChar(*Text++);
  }
}

// Digits come out lowest first and are printed backwards; the do loop gives zero its one digit.
// Width counts digits without the sign: -5 with Width 3 prints as -005.
VOID PutNumber(UINT64 Value, UINT32 Base, UINT32 Width, bool Negative) {
  CHAR8 Digits[24];
  UINT32 Count = 0;
  do {
    UINT32 Digit = (UINT32)(Value % Base);
    Digits[Count++] = (CHAR8)(Digit < 10 ? '0' + Digit : 'a' + Digit - 10);
    Value /= Base;
  } while (Value != 0 && Count < sizeof(Digits));
  if (Negative) {
    PutChar('-');
  }
  for (UINT32 Pad = Count; Pad < Width; Pad++) {
    PutChar('0');
  }
  while (Count != 0) {
    PutChar(Digits[--Count]);
  }
}

// Bus 0, device 3, function 0, offset 0x10 gives 0x80001810. The mask drops the low two offset
// bits, so 0x12 selects the dword at 0x10.
UINT32 PciAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset) {
  return 0x80000000U | (Bus << 16) | (Device << 11) | (Function << 8) | (Offset & 0xFC);
}

}  // namespace

VOID KitPrint(const CHAR8 *Format, ...) {
  __builtin_va_list Args;
  __builtin_va_start(Args, Format);
  while (*Format != '\0') {
    if (*Format != '%') {
      PutChar(*Format++);
      continue;
    }
    Format++;
    UINT32 Width = 0;
    while (*Format >= '0' && *Format <= '9') {
      Width = Width * 10 + (UINT32)(*Format++ - '0');
    }
    bool Long = false;
    // One l or two both mean a 64-bit argument; the flag must match what the caller passed, as it
    // picks the type va_arg fetches.
    while (*Format == 'l') {
      Long = true;
      Format++;
    }
    CHAR8 Conversion = *Format;
    // A lone % at the end stops here, before the step past the terminator.
    if (Conversion == '\0') {
      break;
    }
    Format++;
    switch (Conversion) {
      case 'a':
        PutString(__builtin_va_arg(Args, const CHAR8 *));
        break;
      case 'c':
        PutChar((CHAR8) __builtin_va_arg(Args, int));
        break;
      case 'd': {
        INT64 Value = Long ? __builtin_va_arg(Args, INT64) : __builtin_va_arg(Args, int);
        PutNumber(Value < 0 ? (UINT64)-Value : (UINT64)Value, 10, Width, Value < 0);
        break;
      }
      case 'u':
        PutNumber(Long ? __builtin_va_arg(Args, UINT64) : __builtin_va_arg(Args, UINT32), 10, Width, false);
        break;
      case 'x':
        PutNumber(Long ? __builtin_va_arg(Args, UINT64) : __builtin_va_arg(Args, UINT32), 16, Width, false);
        break;
      case 'p':
        PutString("0x");
        PutNumber((UINT64)(UINTN) __builtin_va_arg(Args, VOID *), 16, Width, false);
        break;
      case 'r':
        PutString("0x");
        PutNumber(__builtin_va_arg(Args, EFI_STATUS), 16, Width, false);
        break;
      // An unknown conversion is echoed and takes no argument.
      default:
        PutChar('%');
        PutChar(Conversion);
        break;
    }
  }
  __builtin_va_end(Args);
}

// Copies upwards, so overlapping buffers need Destination below Source.
VOID KitCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  while (Length-- != 0) {
    *To++ = *From++;
  }
}

VOID KitFill(VOID *Destination, UINT8 Value, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  while (Length-- != 0) {
    *To++ = Value;
  }
}

INTN KitCompare(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *Left = (const UINT8 *)A;
  const UINT8 *Right = (const UINT8 *)B;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return (INTN)Left[Index] - (INTN)Right[Index];
    }
  }
  return 0;
}

__attribute__((noinline)) VOID KitRaiseSoftwareSmi(UINT8 Value) {
  IoWrite8(KIT_APM_COMMAND_PORT, Value);
  // The SMI handler may have changed memory, so the compiler must reload it after the write.
  __asm__ __volatile__("" ::: "memory");
}

VOID KitExitQemu(UINT8 Code) {
  IoWrite32(0xF4, Code);
  // An NMI can end hlt, hence the loop.
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

UINT32 KitPciRead32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset) {
  IoWrite32(KIT_PCI_CONFIG_ADDRESS_PORT, PciAddress(Bus, Device, Function, Offset));
  return IoRead32(KIT_PCI_CONFIG_DATA_PORT);
}

VOID KitPciWrite32(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset, UINT32 Value) {
  IoWrite32(KIT_PCI_CONFIG_ADDRESS_PORT, PciAddress(Bus, Device, Function, Offset));
  IoWrite32(KIT_PCI_CONFIG_DATA_PORT, Value);
}
