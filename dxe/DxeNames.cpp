#include "dxe/DxeNames.h"

#include "Nvme/Identify.h"

namespace {

struct NameWriter {
  CHAR16 *Out;
  UINT32 Used;  // characters written, the null not counted

  VOID Put(CHAR16 C) {
    if (Used + 1 < NVME_PEER_NAME_LENGTH)
      Out[Used++] = C;
    Out[Used] = 0;
  }
  VOID Ascii(const CHAR8 *Text) {
    while (*Text != '\0')
      Put((CHAR16)*Text++);
  }
  // A field of Identify data: ASCII padded with spaces (or nulls) at the
  // end, and by some controllers at the start.
  VOID Field(const CHAR8 *Field, UINT32 Size) {
    UINT32 First = 0, End = Size;
    while (First < End && IsPad(Field[First]))
      First++;
    while (End > First && IsPad(Field[End - 1]))
      End--;
    for (UINT32 I = First; I < End; I++)
      Put(Printable(Field[I]) ? (CHAR16)Field[I] : (CHAR16)'?');
  }
  VOID Decimal(UINT32 Value) {
    CHAR8 Digits[11];
    UINT32 Count = 0;
    do {
      Digits[Count++] = (CHAR8)('0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
    while (Count != 0)
      Put((CHAR16)Digits[--Count]);
  }
  static BOOLEAN IsPad(CHAR8 C) { return C == ' ' || C == '\0'; }
  static BOOLEAN Printable(CHAR8 C) { return C >= 0x20 && C <= 0x7E; }
};

VOID WriteControllerName(NameWriter &W, const NVME_DXE_PEER *Peer) {
  const NVME_IDENTIFY_CONTROLLER_DATA &Id = *(const NVME_IDENTIFY_CONTROLLER_DATA *)Peer->IdentifyController;
  W.Field(Id.Mn, sizeof Id.Mn);
  const UINT32 ModelEnd = W.Used;
  if (ModelEnd != 0)
    W.Put(' ');
  const UINT32 SerialStart = W.Used;
  W.Field(Id.Sn, sizeof Id.Sn);
  if (W.Used == SerialStart) {
    W.Used = ModelEnd;  // no serial number: no space after the model either
    W.Out[W.Used] = 0;
  }
  if (W.Used == 0)
    W.Ascii("NVMe controller");
}

BOOLEAN SameText(const CHAR8 *A, const CHAR8 *B, UINT32 Length) {
  for (UINT32 I = 0; I < Length; I++) {
    if (A[I] != B[I])
      return FALSE;
  }
  return TRUE;
}

}  // namespace

VOID EFIAPI NvmePeerControllerName(CHAR16 Name[NVME_PEER_NAME_LENGTH], const NVME_DXE_PEER *Peer) {
  NameWriter W{Name, 0};
  Name[0] = 0;
  WriteControllerName(W, Peer);
}

VOID EFIAPI NvmePeerNamespaceName(CHAR16 Name[NVME_PEER_NAME_LENGTH], const NVME_DXE_PEER *Peer, UINT32 Index) {
  NameWriter W{Name, 0};
  Name[0] = 0;
  WriteControllerName(W, Peer);
  W.Ascii(" namespace ");
  W.Decimal(Index < Peer->NamespaceCount ? Peer->Namespaces[Index]->NamespaceId : 0);
}

BOOLEAN EFIAPI NvmePeerSpeaksRfc4646(const CHAR8 *Language) {
  return Language != nullptr && SameText(Language, "en", 2) && (Language[2] == '\0' || Language[2] == '-');
}

BOOLEAN EFIAPI NvmePeerSpeaksIso639(const CHAR8 *Language) {
  return Language != nullptr && SameText(Language, "eng", 3) && Language[3] == '\0';
}
