// Our own print formatter: the conversions the driver's messages use
// (%a %r %x %X %d %u %p %c %s(ASCII) %%), with '-', '0', width, '*', and the
// 'l'/'ll' size prefixes. It writes at most Size - 1 characters and a NUL and
// answers the number of characters written.
#pragma once
#include "Uefi/BaseTypes.h"

typedef __builtin_va_list VOR_VA_LIST;
#define VOR_VA_START(List, Last) __builtin_va_start(List, Last)
#define VOR_VA_ARG(List, Type) __builtin_va_arg(List, Type)
#define VOR_VA_END(List) __builtin_va_end(List)

UINTN VorFormatString(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, VOR_VA_LIST Arguments);
UINTN VorFormat(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...);

// The name %r prints for a status ("Success", "Access Denied", ...).
const CHAR8 *VorStatusName(EFI_STATUS Status);
