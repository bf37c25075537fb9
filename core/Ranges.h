// Arithmetic on half-open address ranges [Address, Address + Length) whose
// bounds come from outside SMRAM. No end is ever formed: an end past 2^64
// wraps to a small number, and a test built on it would see a short range
// far from what it really covers.
#pragma once
#include "Uefi/BaseTypes.h"

// TRUE when the range's last byte lies beyond 2^64 - 1.
constexpr BOOLEAN RangeWraps(UINT64 Address, UINT64 Length) {
  return (Length != 0 && Address + (Length - 1) < Address) ? TRUE : FALSE;
}

// TRUE when two ranges share a byte. Each start's distance from the other
// start is taken modulo 2^64 and compared with the other range's length, so
// no end is formed: both ranges may reach the top of the address space, and
// one that wraps past it is treated as the circle of addresses it covers.
// An empty range shares no byte with anything.
constexpr BOOLEAN RangesOverlap(UINT64 FirstAddress, UINT64 FirstLength, UINT64 SecondAddress, UINT64 SecondLength) {
  if (FirstLength == 0 || SecondLength == 0) {
    return FALSE;
  }
  return (SecondAddress - FirstAddress < FirstLength || FirstAddress - SecondAddress < SecondLength) ? TRUE : FALSE;
}
