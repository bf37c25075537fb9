// The compiler turns aggregate copies and zeroing into calls to memcpy and
// memset even in a freestanding build; there is no C library in SMM, so the
// image carries its own. They are plain byte loops on purpose: -fno-builtin
// keeps the compiler from turning them back into calls to themselves.
#include "Uefi/BaseTypes.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  while (Length-- != 0) {
    *To++ = *From++;
  }
  return Destination;
}

// Correct for overlapping ranges in either direction.
void *memmove(void *Destination, const void *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  if (To == From || Length == 0) {
    return Destination;
  }
  if (To < From || To >= From + Length) {
    while (Length-- != 0) {
      *To++ = *From++;
    }
  } else {
    To += Length;
    From += Length;
    while (Length-- != 0) {
      *--To = *--From;
    }
  }
  return Destination;
}

void *memset(void *Destination, int Value, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  while (Length-- != 0) {
    *To++ = (UINT8)Value;
  }
  return Destination;
}

}  // extern "C"
