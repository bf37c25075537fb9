// Byte helpers. SMM has no C library, so the driver moves its own bytes, with
// general registers only: the vector state belongs to the interrupted code.
// Eight-byte units are moved through __builtin_memcpy of a constant 8 bytes:
// the compiler turns that into one unaligned load or store, which keeps the
// code free of alignment and aliasing faults without calling anything.
//
// A general-register copy is bound by the load/store ports: one load and one
// store per 8 bytes, at most three memory operations a cycle. The string
// instructions move wider than that inside the processor, but each one pays
// a start-up cost of a few dozen cycles, so they are used only for moves long
// enough to earn it back: by measurement 512 bytes for a copy, and 2 KiB for a
// fill, whose unit loop stores two units a cycle.
//
// Below those lengths, and for copies the string move handles badly, a unit
// loop runs on an 8-byte aligned destination: the first and last units are
// stored unaligned, so no store of the loop crosses a cache line. The
// direction flag is clear on entry to every routine, as both calling
// conventions require, so the string instructions always move upwards.
#include "core/Bytes.h"

// The image is built with general registers only. GCC would otherwise turn the
// unit loops of the host build into vector moves, and the host's tests and
// benchmarks would measure code the image does not contain.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("general-regs-only")
#endif

namespace {

constexpr UINTN kUnit = sizeof(UINT64);
constexpr UINTN kStringCopyThreshold = 512;
constexpr UINTN kStringFillThreshold = 2048;

inline void MoveUp(UINT8 *To, const UINT8 *From, UINTN Length) {
  __asm__ __volatile__("rep movsb" : "+D"(To), "+S"(From), "+c"(Length) : : "memory");
}

inline void StoreUp(UINT8 *To, UINT8 Value, UINTN Length) {
  __asm__ __volatile__("rep stosb" : "+D"(To), "+c"(Length) : "a"(Value) : "memory");
}

inline UINT64 LoadUnit(const UINT8 *From) {
  UINT64 Unit;
  __builtin_memcpy(&Unit, From, sizeof(Unit));
  return Unit;
}

inline void StoreUnit(UINT8 *To, UINT64 Unit) { __builtin_memcpy(To, &Unit, sizeof(Unit)); }

// Bytes from To up to the next 8-byte boundary.
inline UINTN BytesToUnitBoundary(const UINT8 *To) { return (0 - reinterpret_cast<UINTN>(To)) & (kUnit - 1); }

// The source starts below the destination and its last byte reaches into the
// destination: a forward copy would overwrite source bytes before reading them.
inline bool OverlapsFromBelow(UINTN Destination, UINTN Source, UINTN Length) {
  return Source < Destination && Source + (Length - 1) >= Destination;
}

// The string move slows to about a byte a cycle when the destination lies
// less than a cache line above the source within the 4 KiB page: loads are
// first matched against pending stores by page offset, and each of its stores
// then looks like a store to the bytes it is about to load. The unit loop
// keeps its speed there.
inline bool StringMoveAliases(UINTN Destination, UINTN Source) {
  constexpr UINTN kPageOffsetMask = 0xFFF, kCacheLine = 64;
  const UINTN PageDistance = (Destination - Source) & kPageOffsetMask;
  return PageDistance != 0 && PageDistance < kCacheLine;
}

// Upwards in 8-byte units, Length >= 8. Kept out of line: its registers
// would otherwise be saved and restored around the string move as well.
__attribute__((noinline)) void CopyUnitsUp(UINT8 *To, const UINT8 *From, UINTN Length) {
  // The first and last units are read before anything is written and stored
  // last, and each unit in between is read whole before it is written, with
  // all later reads above it: so a destination below an overlapping source is
  // still copied correctly.
  const UINT64 Head = LoadUnit(From), Tail = LoadUnit(From + Length - kUnit);
  UINTN Offset = BytesToUnitBoundary(To);
  for (; Length - Offset >= 4 * kUnit; Offset += 4 * kUnit) {
    const UINT64 Unit0 = LoadUnit(From + Offset), Unit1 = LoadUnit(From + Offset + kUnit),
                 Unit2 = LoadUnit(From + Offset + 2 * kUnit), Unit3 = LoadUnit(From + Offset + 3 * kUnit);
    StoreUnit(To + Offset, Unit0);
    StoreUnit(To + Offset + kUnit, Unit1);
    StoreUnit(To + Offset + 2 * kUnit, Unit2);
    StoreUnit(To + Offset + 3 * kUnit, Unit3);
  }
  for (; Length - Offset >= kUnit; Offset += kUnit) {
    StoreUnit(To + Offset, LoadUnit(From + Offset));
  }
  StoreUnit(To + Length - kUnit, Tail);
  StoreUnit(To, Head);
}

}  // namespace

VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  const UINTN ToAddress = reinterpret_cast<UINTN>(To), FromAddress = reinterpret_cast<UINTN>(From);

  if (OverlapsFromBelow(ToAddress, FromAddress, Length)) {
    // Downwards, each unit read whole before it is written: a store reaches
    // only source bytes above the unit, and those were read already.
    UINTN Index = Length;
    for (; Index >= kUnit; Index -= kUnit) {
      StoreUnit(To + Index - kUnit, LoadUnit(From + Index - kUnit));
    }
    for (; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return Destination;
  }

  if (Length < kUnit) {
    for (UINTN Offset = 0; Offset < Length; Offset++) {
      To[Offset] = From[Offset];
    }
    return Destination;
  }

  // Upwards the string move behaves as a byte-by-byte copy, so a destination
  // below an overlapping source is copied correctly too.
  if (Length >= kStringCopyThreshold && !StringMoveAliases(ToAddress, FromAddress)) {
    MoveUp(To, From, Length);
    return Destination;
  }

  CopyUnitsUp(To, From, Length);
  return Destination;
}

VOID *ZeroBytes(VOID *Buffer, UINTN Length) { return FillBytes(Buffer, Length, 0); }

// Not inlined into ZeroBytes, so the image holds one copy of the fill.
__attribute__((noinline)) VOID *FillBytes(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *To = static_cast<UINT8 *>(Buffer);
  if (Length < kUnit) {
    for (UINTN Offset = 0; Offset < Length; Offset++) {
      To[Offset] = Value;
    }
    return Buffer;
  }
  // The first and last units are stored unaligned and cover up to 16 bytes;
  // the units between start at the next 8-byte boundary.
  const UINT64 Pattern = Value * 0x0101010101010101ULL;
  StoreUnit(To, Pattern);
  StoreUnit(To + Length - kUnit, Pattern);
  if (Length <= 2 * kUnit) {
    return Buffer;
  }
  UINTN Offset = BytesToUnitBoundary(To);
  if (Length >= kStringFillThreshold) {
    StoreUp(To + Offset, Value, Length - Offset);
    return Buffer;
  }
  for (; Length - Offset >= 8 * kUnit; Offset += 8 * kUnit) {
    UINT8 *Units = To + Offset;
    StoreUnit(Units, Pattern);
    StoreUnit(Units + kUnit, Pattern);
    StoreUnit(Units + 2 * kUnit, Pattern);
    StoreUnit(Units + 3 * kUnit, Pattern);
    StoreUnit(Units + 4 * kUnit, Pattern);
    StoreUnit(Units + 5 * kUnit, Pattern);
    StoreUnit(Units + 6 * kUnit, Pattern);
    StoreUnit(Units + 7 * kUnit, Pattern);
  }
  for (; Length - Offset >= kUnit; Offset += kUnit) {
    StoreUnit(To + Offset, Pattern);
  }
  return Buffer;
}
