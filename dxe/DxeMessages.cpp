#include "dxe/DxeMessages.h"

namespace {

// A line under construction; text past its room is dropped.
struct Line {
  CHAR16 *Out;
  UINTN Used;
  VOID Put(CHAR16 C) {
    if (Used + 3 < NVME_PEER_MESSAGE_LENGTH)  // room for CR LF and 0 stays
      Out[Used++] = C;
  }
  VOID Text(const CHAR8 *S) {
    while (*S != 0)
      Put((CHAR16)*S++);
  }
  VOID Decimal(UINT64 V) {
    CHAR16 Digits[20];
    UINTN N = 0;
    do {
      Digits[N++] = (CHAR16)('0' + V % 10);
      V /= 10;
    } while (V != 0);
    while (N != 0)
      Put(Digits[--N]);
  }
  VOID Hex(UINT64 V, UINTN Width) {
    for (UINTN I = Width; I-- != 0;) {
      const UINT32 D = (UINT32)(V >> (4 * I)) & 0xF;
      Put((CHAR16)(D < 10 ? '0' + D : 'a' + D - 10));
    }
  }
  // The PCI location as segment:bus:device.function.
  VOID Location(const NVME_PEER_PCI_LOCATION *W) {
    Text("the NVMe controller at PCI ");
    Hex(W->Segment, 4);
    Put(':');
    Hex(W->Bus, 2);
    Put(':');
    Hex(W->Device, 2);
    Put('.');
    Hex(W->Function, 1);
  }
  VOID End() {
    Out[Used++] = '\r';
    Out[Used++] = '\n';
    Out[Used] = 0;
  }
};

// The line of each event. In the text, %c is the controller, %n the NSID,
// %p the NSID before it, %d the detail, all in decimal but the controller.
struct Template {
  UINT32 Event;
  const CHAR8 *Text;
};
const Template kTemplates[] = {
    {NvmePeerNamespaceWithoutPages, "namespace %n of %c got no memory for its buffers and is not served"},
    {NvmePeerNamespacesBeyondLimit,
     "%c has more than %d active namespaces: namespace %n and those after it are not served"},
    {NvmePeerNamespaceScanStopped,
     "%c was searched for namespaces up to NSID %p of %d: higher namespaces are not served"},
    {NvmePeerControllerWithoutPages, "%c got no memory below 4 GiB and is not served"},
    {NvmePeerControllerAfterEndOfDxe,
     "%c came up after End of DXE: NvmeSmm is not handed it (SMM may not reach its queues)"},
    {NvmePeerControllerHeldElsewhere, "%c is driven by another driver: NvmeSmm is handed nothing of it"},
    {NvmePeerCommandTimedOut, "%c did not complete a command within %d ms: it is reset"},
    {NvmePeerControllerFatal, "%c reported a fatal status: it is reset"},
    {NvmePeerControllerRecovered, "%c runs again on its queues"},
    {NvmePeerControllerNotRecovered, "%c did not come back from its reset: it serves nothing until reset again"},
};

}  // namespace

VOID EFIAPI NvmePeerMessage(CHAR16 *Out, const NVME_PEER_PCI_LOCATION *Where, UINT32 Event, UINT32 Nsid,
                            UINT64 Detail) {
  Line L = {Out, 0};
  L.Text("NvmeDxe: ");
  const CHAR8 *Text = nullptr;
  for (const Template &T : kTemplates) {
    if (T.Event == Event)
      Text = T.Text;
  }
  if (Text == nullptr) {
    Text = "event %d on %c";
    Detail = Event;
  }
  for (const CHAR8 *P = Text; *P != 0; P++) {
    if (*P != '%' || P[1] == 0) {
      L.Put((CHAR16)*P);
      continue;
    }
    const CHAR8 Field = *++P;
    if (Field == 'c')
      L.Location(Where);
    else if (Field == 'n')
      L.Decimal(Nsid);
    else if (Field == 'p')
      L.Decimal(Nsid - 1);
    else if (Field == 'd')
      L.Decimal(Detail);
  }
  L.End();
}
