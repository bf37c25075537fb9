// The SMM communication handler through which the DXE driver hands over its
// controller and namespace records.
#pragma once
#include "Uefi/Tables.h"

// The most the hand-off keeps, whatever the records claim: the namespace
// count in a controller's Identify data arrives with the controller record,
// so the sender chooses it and it bounds nothing. Each namespace takes about
// 4.5 KiB of SMRAM pool; with the 32 controller slots (about 4.7 KiB each)
// the hand-off can take at most some 440 KiB, and one controller protocol
// instance per controller.
constexpr UINT32 kNvmeMaxNamespacesPerController = 32;
constexpr UINT32 kNvmeMaxNamespaces = 64;

EFI_STATUS EFIAPI NvmeInitSmmData(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                  UINTN *CommBufferSize);
