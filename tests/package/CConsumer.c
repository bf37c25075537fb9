/* Another SMM driver, written in C11 against Include/NvmeSmm.h alone: it
 * walks a controller record's namespaces, reads Identify Controller and then
 * the namespace's first blocks through the exported command protocol. */
#include "CConsumer.h"

#include "NvmeSmm.h"

/* A UEFI build gets gSmmNvmeCommandProtocolGuid from the package
 * declaration; this consumer, built without one, uses the initialiser. */
static const EFI_GUID CommandProtocolGuid = NVMESMM_COMMAND_PROTOCOL_GUID;

static const NVME_NAMESPACE_RECORD *NamespaceOfLink(const LIST_ENTRY *Link) {
  return (const NVME_NAMESPACE_RECORD *)((const UINT8 *)Link - NVMESMM_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
}

static UINT16 StatusCodeOf(const NVME_COMPLETION_ENTRY *Completion) {
  return (UINT16)((Completion->Status & (NVME_STATUS_SC_MASK | NVME_STATUS_SCT_MASK)) >> NVME_STATUS_SC_SHIFT);
}

void CConsumerRun(C_CONSUMER_LOCATE Locate, void *ControllerRecord, void *Page, unsigned long long PageAddress,
                  C_CONSUMER_RESULT *Result) {
  const SMM_NVME_COMMAND_PROTOCOL *Protocol = 0;
  NVME_CONTROLLER_RECORD *Controller = (NVME_CONTROLLER_RECORD *)ControllerRecord;
  const LIST_ENTRY *Head = &Controller->NamespaceList;
  const LIST_ENTRY *Link;
  const NVME_NAMESPACE_RECORD *First = 0;
  NVME_COMMAND_REQUEST Request;
  NVME_COMPLETION_ENTRY Completion;
  unsigned Index;

  Result->LocateStatus = Locate(&CommandProtocolGuid, (void **)&Protocol);
  Result->Namespaces = 0;
  for (Link = Head->ForwardLink; Link != 0 && Link != Head && Result->Namespaces < 64; Link = Link->ForwardLink) {
    if (First == 0) {
      First = NamespaceOfLink(Link);
    }
    Result->Namespaces++;
  }
  Result->Mdts = Controller->IdentifyControllerData[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET];
  Result->FirstNamespaceId = First ? First->NamespaceId : 0;
  Result->FirstBlockSize = First ? First->NvmeBlockIO.Media->BlockSize : 0;
  Result->FirstLegacyDevice = First ? First->LegacyDeviceNumber : 0;

  if (Protocol == 0) {
    return;
  }
  for (Index = 0; Index < sizeof Request; Index++) {
    ((UINT8 *)&Request)[Index] = 0;
  }
  Request.Opcode = NVME_ADMIN_IDENTIFY;
  Request.Prp1 = PageAddress;
  Request.Cdw10 = 1; /* CNS 1: the controller */
  Request.AdminCommand = 1;
  Request.TimeoutMs = 1000;
  Result->IdentifyStatus = Protocol->ExecuteNvmeCommand(Controller, &Request, &Completion);
  Result->IdentifyCompletionStatus = StatusCodeOf(&Completion);
  /* Identify Controller bytes 1:0 are the PCI vendor identifier. */
  Result->VendorId = (UINT16)(((const UINT8 *)Page)[0] | ((const UINT8 *)Page)[1] << 8);

  if (First == 0) {
    Result->ReadStatus = 0;
    return;
  }
  for (Index = 0; Index < sizeof Request; Index++) {
    ((UINT8 *)&Request)[Index] = 0;
  }
  Request.Opcode = NVME_IO_READ;
  Request.Nsid = First->NamespaceId;
  Request.Prp1 = PageAddress;
  Request.Cdw10 = 0;                                                      /* SLBA, low */
  Request.Cdw12 = (4096 / First->NvmeBlockIO.Media->BlockSize - 1) & NVME_RW_CDW12_NLB_MASK; /* NLB, zero-based */
  Request.QueueId = Controller->IoQueueId;
  Request.TimeoutMs = 1000;
  Result->ReadStatus = Protocol->ExecuteNvmeCommand(Controller, &Request, &Completion);
  Result->ReadCommandId = Completion.CommandId;
}
