// Byte helpers. SMM has no C library, so the driver moves its own bytes.
// Eight-byte units are moved through __builtin_memcpy of a constant 8 bytes:
// the compiler turns that into one unaligned load or store, which keeps the
// code free of alignment and aliasing faults without calling anything.
#include "core/Bytes.h"

namespace {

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
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return Destination;
  }

  // Forward: each unit is read whole before it is written, so a destination
  // below an overlapping source is still copied correctly.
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
