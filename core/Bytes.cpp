// Byte helpers. SMM has no C library, so the driver moves its own bytes.
// Eight-byte units are moved through __builtin_memcpy of a constant 8 bytes:
// the compiler turns that into one unaligned load or store, which keeps the
// code free of alignment and aliasing faults without calling anything.
//
// Block-sized moves (the INT13 bounce buffer, the extended-LBA interleave)
// use the string instructions instead: on processors with fast string moves
// they run at cache-line width with general registers only, which is all SMM
// code may touch (the vector state belongs to the interrupted code). The
// direction flag is clear on entry to every routine, as both calling
// conventions require, so they always move upwards.
#include "core/Bytes.h"

namespace {

// Below this the unit loop is cheaper than the string instruction's start-up.
constexpr UINTN kStringMoveThreshold = 256;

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

// The source starts below the destination and its last byte reaches into the
// destination: a forward copy would overwrite source bytes before reading them.
inline bool OverlapsFromBelow(UINTN Destination, UINTN Source, UINTN Length) {
  return Source < Destination && Source + (Length - 1) >= Destination;
}

}  // namespace

VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length == 0) {
    return Destination;
  }
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);

  if (OverlapsFromBelow(reinterpret_cast<UINTN>(To), reinterpret_cast<UINTN>(From), Length)) {
    // Downwards, each unit read whole before it is written: a store reaches
    // only source bytes above the unit, and those were read already.
    UINTN Index = Length;
    for (; Index >= sizeof(UINT64); Index -= sizeof(UINT64)) {
      StoreUnit(To + Index - sizeof(UINT64), LoadUnit(From + Index - sizeof(UINT64)));
    }
    for (; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return Destination;
  }

  // Upwards the string move behaves as a byte-by-byte copy, so a destination
  // below an overlapping source is copied correctly too.
  if (Length >= kStringMoveThreshold) {
    MoveUp(To, From, Length);
    return Destination;
  }
  // Each unit is read whole before it is written, so a destination below an
  // overlapping source is still copied correctly.
  UINTN Offset = 0;
  for (; Length - Offset >= sizeof(UINT64); Offset += sizeof(UINT64)) {
    StoreUnit(To + Offset, LoadUnit(From + Offset));
  }
  for (; Offset < Length; Offset++) {
    To[Offset] = From[Offset];
  }
  return Destination;
}

VOID *ZeroBytes(VOID *Buffer, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Buffer);
  if (Length >= kStringMoveThreshold) {
    StoreUp(To, 0, Length);
    return Buffer;
  }
  UINTN Offset = 0;
  for (; Length - Offset >= sizeof(UINT64); Offset += sizeof(UINT64)) {
    StoreUnit(To + Offset, 0);
  }
  for (; Offset < Length; Offset++) {
    To[Offset] = 0;
  }
  return Buffer;
}

VOID *FillBytes(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *To = static_cast<UINT8 *>(Buffer);
  for (UINTN Offset = 0; Offset < Length; Offset++) {
    To[Offset] = Value;
  }
  return Buffer;
}
