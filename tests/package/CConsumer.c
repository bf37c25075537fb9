/* Another SMM driver, written in C11 against Include/NvmeSmm.h alone: it
 * walks a controller record's namespaces, reads Identify Controller and then
 * the namespace's first blocks through the exported command protocol.
 *
 * Built with CCONSUMER_GNU_EFI, it is a driver of a UEFI library's (gnu-efi)
 * build instead: the library's base types, and its EFIAPI, which on this host
 * compiler is empty, so that a routine type spelled with it would be called
 * with the System V convention (arguments in rdi, rsi, rdx) while the driver
 * takes them in rcx, rdx, r8. */
#include "CConsumer.h"

#if defined(CCONSUMER_GNU_EFI)
#include <efi.h>
#define CCONSUMER_TEXT(Tokens) #Tokens
#define CCONSUMER_EXPANDED(Macro) CCONSUMER_TEXT(Macro)
_Static_assert(sizeof(CCONSUMER_EXPANDED(EFIAPI)) == 1, "this build's EFIAPI is empty, the case the header must survive");
#define CCONSUMER_BUILD CConsumerGnuEfi
#define CCONSUMER_NAME "GnuEfiEmptyEfiapi"
#else
#define CCONSUMER_BUILD CConsumerStandalone
#define CCONSUMER_NAME "OwnBaseTypes"
#endif

#include "NvmeSmm.h"

/* A UEFI build gets gSmmNvmeCommandProtocolGuid from the package
 * declaration; this consumer, built without one, uses the initialiser. */
static const EFI_GUID CommandProtocolGuid = NVMESMM_COMMAND_PROTOCOL_GUID;

static const NVMESMM_NAMESPACE_RECORD *NamespaceOfLink(const NVMESMM_LIST_ENTRY *Link) {
  return (const NVMESMM_NAMESPACE_RECORD *)((const UINT8 *)Link - NVMESMM_OFFSET_OF(NVMESMM_NAMESPACE_RECORD, Link));
}

static UINT16 StatusCodeOf(const NVMESMM_COMPLETION_ENTRY *Completion) {
  return (UINT16)((Completion->Status & (NVMESMM_STATUS_SC_MASK | NVMESMM_STATUS_SCT_MASK)) >> NVMESMM_STATUS_SC_SHIFT);
}

static void ClearRequest(NVMESMM_COMMAND_REQUEST *Request) {
  unsigned Index;
  for (Index = 0; Index < sizeof *Request; Index++) {
    ((UINT8 *)Request)[Index] = 0;
  }
}

static void Run(C_CONSUMER_LOCATE Locate, void *ControllerRecord, void *Page, unsigned long long PageAddress,
                C_CONSUMER_RESULT *Result) {
  const NVMESMM_COMMAND_PROTOCOL *Protocol = 0;
  NVMESMM_CONTROLLER_RECORD *Controller = (NVMESMM_CONTROLLER_RECORD *)ControllerRecord;
  const NVMESMM_LIST_ENTRY *Head = &Controller->NamespaceList;
  const NVMESMM_LIST_ENTRY *Link;
  const NVMESMM_NAMESPACE_RECORD *First = 0;
  NVMESMM_COMMAND_REQUEST Request;
  NVMESMM_COMPLETION_ENTRY Completion;

  Result->LocateStatus = Locate(&CommandProtocolGuid, (void **)&Protocol);
  Result->Namespaces = 0;
  for (Link = Head->ForwardLink; Link != 0 && Link != Head && Result->Namespaces < 64; Link = Link->ForwardLink) {
    if (First == 0) {
      First = NamespaceOfLink(Link);
    }
    Result->Namespaces++;
  }
  Result->Mdts = Controller->IdentifyControllerData[NVMESMM_IDENTIFY_CONTROLLER_MDTS_OFFSET];
  Result->FirstNamespaceId = First ? First->NamespaceId : 0;
  Result->FirstBlockSize = First ? First->NvmeBlockIO.Media->BlockSize : 0;
  Result->FirstLegacyDevice = First ? First->LegacyDeviceNumber : 0;

  if (Protocol == 0) {
    return;
  }
  ClearRequest(&Request);
  Request.Opcode = NVMESMM_ADMIN_IDENTIFY;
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
  ClearRequest(&Request);
  Request.Opcode = NVMESMM_IO_READ;
  Request.Nsid = First->NamespaceId;
  Request.Prp1 = PageAddress;
  Request.Cdw10 = 0; /* SLBA, low */
  Request.Cdw12 = (4096 / First->NvmeBlockIO.Media->BlockSize - 1) & NVMESMM_RW_CDW12_NLB_MASK; /* NLB, zero-based */
  Request.QueueId = Controller->IoQueueId;
  Request.TimeoutMs = 1000;
  Result->ReadStatus = Protocol->ExecuteNvmeCommand(Controller, &Request, &Completion);
  Result->ReadCommandId = Completion.CommandId;
}

static void CallRoutines(void *ControllerRecord, const void *CommandProtocol, C_CONSUMER_CALLS *Calls) {
  NVMESMM_CONTROLLER_RECORD *Controller = (NVMESMM_CONTROLLER_RECORD *)ControllerRecord;
  const NVMESMM_COMMAND_PROTOCOL *Protocol = (const NVMESMM_COMMAND_PROTOCOL *)CommandProtocol;
  static NVMESMM_COMMAND_REQUEST Request;
  static NVMESMM_COMPLETION_ENTRY Completion;
  Calls->Request = &Request;
  Calls->Completion = &Completion;
  Calls->ExecuteStatus = Protocol->ExecuteNvmeCommand(Controller, &Request, &Completion);
  Calls->SetupStatus = Controller->AdminQueueSetup(Controller);
  Calls->StopStatus = Controller->ControllerStop(Controller);
}

const C_CONSUMER CCONSUMER_BUILD = {CCONSUMER_NAME, Run, CallRoutines};
