#include "dxe/DxeDiskInfo.h"

namespace {

NVME_PEER_DISK_INFO *FromDiskInfo(EFI_DISK_INFO_PROTOCOL *This) { return (NVME_PEER_DISK_INFO *)This; }

// One 4096-byte Identify structure into the caller's buffer; a buffer too
// small learns the size it needs.
EFI_STATUS CopyIdentify(const UINT8 *Identify, VOID *Buffer, UINT32 *Size) {
  if (Size == nullptr)
    return EFI_INVALID_PARAMETER;
  if (*Size < NVME_IDENTIFY_DATA_SIZE) {
    *Size = NVME_IDENTIFY_DATA_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  UINT8 *To = (UINT8 *)Buffer;
  for (UINT32 I = 0; I < NVME_IDENTIFY_DATA_SIZE; I++)
    To[I] = Identify[I];
  *Size = NVME_IDENTIFY_DATA_SIZE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Inquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *InquiryData, UINT32 *InquiryDataSize) {
  return CopyIdentify(FromDiskInfo(This)->Peer->IdentifyController, InquiryData, InquiryDataSize);
}

EFI_STATUS EFIAPI Identify(EFI_DISK_INFO_PROTOCOL *This, VOID *IdentifyData, UINT32 *IdentifyDataSize) {
  const NVME_PEER_DISK_INFO *Self = FromDiskInfo(This);
  return CopyIdentify(Self->Peer->Namespaces[Self->NamespaceIndex]->IdentifyNamespaceData, IdentifyData,
                      IdentifyDataSize);
}

// NVMe reports errors in the completion, not as sense data.
EFI_STATUS EFIAPI SenseData(EFI_DISK_INFO_PROTOCOL *, VOID *, UINT32 *, UINT8 *) { return EFI_NOT_FOUND; }

EFI_STATUS EFIAPI WhichIde(EFI_DISK_INFO_PROTOCOL *, UINT32 *, UINT32 *) { return EFI_UNSUPPORTED; }

}  // namespace

EFI_STATUS EFIAPI NvmePeerInitDiskInfo(NVME_PEER_DISK_INFO *Self, NVME_DXE_PEER *Peer, UINT32 Index) {
  if (Index >= Peer->NamespaceCount)
    return EFI_INVALID_PARAMETER;
  Self->DiskInfo.Interface = gEfiDiskInfoNvmeInterfaceGuid;
  Self->DiskInfo.Inquiry = Inquiry;
  Self->DiskInfo.Identify = Identify;
  Self->DiskInfo.SenseData = SenseData;
  Self->DiskInfo.WhichIde = WhichIde;
  Self->Signature = NVME_PEER_DISK_INFO_SIGNATURE;
  Self->Peer = Peer;
  Self->NamespaceIndex = Index;
  return EFI_SUCCESS;
}
