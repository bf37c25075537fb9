// Firmware backend of the hardware seam: each operation is one instruction.
#pragma once
#include "Uefi/BaseTypes.h"

static inline __attribute__((always_inline)) UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
static inline __attribute__((always_inline)) void IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}
static inline __attribute__((always_inline)) UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
static inline __attribute__((always_inline)) void IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}
// Volatile: the compiler may not drop, split, merge or reorder a register access.
static inline __attribute__((always_inline)) UINT32 MmioRead32(UINT64 Address) {
  return *(volatile UINT32 *)(UINTN)Address;
}
static inline __attribute__((always_inline)) void MmioWrite32(UINT64 Address, UINT32 Value) {
  *(volatile UINT32 *)(UINTN)Address = Value;
}
// SMM runs identity-mapped: physical memory is read in place.
static inline __attribute__((always_inline)) UINT16 PhysicalRead16(UINT64 Address) {
  return *(volatile UINT16 *)(UINTN)Address;
}
static inline __attribute__((always_inline)) UINT32 PhysicalRead32(UINT64 Address) {
  return *(volatile UINT32 *)(UINTN)Address;
}
static inline __attribute__((always_inline)) void SpinWaitHint() { __asm__ __volatile__("pause" ::: "memory"); }
