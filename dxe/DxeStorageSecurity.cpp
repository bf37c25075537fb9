#include "dxe/DxeStorageSecurity.h"

#include "Nvme/Identify.h"

namespace {

NVME_PEER_STORAGE_SECURITY *FromSecurity(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This) {
  return (NVME_PEER_STORAGE_SECURITY *)This;
}

// The checks before anything is sent, in the order the interface gives its
// status codes; a payload one command cannot carry (TL and AL are 32-bit
// byte counts) is refused as a parameter.
EFI_STATUS CheckRequest(const NVME_PEER_STORAGE_SECURITY *Self, UINT32 MediaId, UINTN Size, const VOID *Buffer) {
  const EFI_BLOCK_IO_MEDIA *Media = Self->PassThru->Peer->Media[Self->NamespaceIndex];
  if (!Media->MediaPresent)
    return EFI_NO_MEDIA;
  if (MediaId != Media->MediaId)
    return EFI_MEDIA_CHANGED;
  if (Size != 0 && Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Size > 0xFFFFFFFFULL)
    return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS Run(NVME_PEER_STORAGE_SECURITY *Self, UINT8 Opcode, UINT64 Timeout, UINT8 Protocol, UINT16 Specific,
               UINTN Size, VOID *Buffer) {
  NVME_DXE_PEER *Peer = Self->PassThru->Peer;
  NVME_COMMAND_REQUEST Request;
  __builtin_memset(&Request, 0, sizeof Request);
  Request.Opcode = Opcode;
  Request.Nsid = Peer->Namespaces[Self->NamespaceIndex]->NamespaceId;
  Request.Cdw10 = NvmePeerSecurityCdw10(Protocol, Specific);
  Request.Cdw11 = (UINT32)Size;  // TL of a send, AL of a receive
  Request.AdminCommand = 1;
  UINT32 Length = (UINT32)Size;
  NVME_COMPLETION_ENTRY Completion;
  BOOLEAN Posted = FALSE;
  const EFI_STATUS Status =
      NvmePeerRunCallerCommand(Self->PassThru, &Request, Buffer, &Length, nullptr, 0, Timeout, &Completion, &Posted);
  if (Status == EFI_BAD_BUFFER_SIZE)
    return EFI_INVALID_PARAMETER;  // more than MDTS or one PRP list: no such payload goes in one command
  return Status == EFI_SUCCESS || Status == EFI_TIMEOUT ? Status : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                              UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                              VOID *PayloadBuffer, UINTN *PayloadTransferSize) {
  NVME_PEER_STORAGE_SECURITY *Self = FromSecurity(This);
  EFI_STATUS Status = CheckRequest(Self, MediaId, PayloadBufferSize, PayloadBuffer);
  if (!EFI_ERROR(Status) && PayloadBufferSize != 0 && PayloadTransferSize == nullptr)
    Status = EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Status))
    return Status;
  Status = Run(Self, NVME_ADMIN_SECURITY_RECEIVE, Timeout, SecurityProtocolId, SecurityProtocolSpecificData,
               PayloadBufferSize, PayloadBuffer);
  // The controller moves at most AL bytes and reports no residue: what the
  // protocol's own data say they hold is for the caller to read.
  if (!EFI_ERROR(Status) && PayloadTransferSize != nullptr)
    *PayloadTransferSize = PayloadBufferSize;
  return Status;
}

EFI_STATUS EFIAPI SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                           UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData, UINTN PayloadBufferSize,
                           VOID *PayloadBuffer) {
  NVME_PEER_STORAGE_SECURITY *Self = FromSecurity(This);
  const EFI_STATUS Status = CheckRequest(Self, MediaId, PayloadBufferSize, PayloadBuffer);
  if (EFI_ERROR(Status))
    return Status;
  return Run(Self, NVME_ADMIN_SECURITY_SEND, Timeout, SecurityProtocolId, SecurityProtocolSpecificData,
             PayloadBufferSize, PayloadBuffer);
}

}  // namespace

BOOLEAN EFIAPI NvmePeerHasSecurityCommands(const NVME_DXE_PEER *Peer) {
  const NVME_IDENTIFY_CONTROLLER_DATA &Identify = *(const NVME_IDENTIFY_CONTROLLER_DATA *)Peer->IdentifyController;
  return (Identify.Oacs & NVME_IDCTRL_OACS_SECURITY) != 0;
}

EFI_STATUS EFIAPI NvmePeerInitStorageSecurity(NVME_PEER_STORAGE_SECURITY *Self, NVME_PEER_PASS_THRU *PassThru,
                                              UINT32 Index) {
  if (Index >= PassThru->Peer->NamespaceCount)
    return EFI_INVALID_PARAMETER;
  if (!NvmePeerHasSecurityCommands(PassThru->Peer))
    return EFI_UNSUPPORTED;
  Self->Signature = NVME_PEER_STORAGE_SECURITY_SIGNATURE;
  Self->PassThru = PassThru;
  Self->NamespaceIndex = Index;
  Self->Security.ReceiveData = ReceiveData;
  Self->Security.SendData = SendData;
  return EFI_SUCCESS;
}

UINT32 EFIAPI NvmePeerSecurityCdw10(UINT8 SecurityProtocolId, UINT16 SecurityProtocolSpecificData) {
  // The first byte in memory is the field's most significant one.
  const UINT8 *Bytes = (const UINT8 *)&SecurityProtocolSpecificData;
  return ((UINT32)SecurityProtocolId << 24) | ((UINT32)Bytes[0] << 16) | ((UINT32)Bytes[1] << 8);
}
