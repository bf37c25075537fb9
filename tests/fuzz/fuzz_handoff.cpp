// The hand-off handler NvmeInitSmmData over arbitrary buffers and sequences
// of requests.
//
// Each input is a sequence of requests on a freshly loaded driver: controller
// and namespace records built field by field, with every pointer drawn from a
// palette (the right DXE buffer, null, the first and last byte of each SMRAM
// range, ranges straddling into and out of SMRAM, wrapping ranges, the MMIO
// window's edges, a buffer that is too short, a raw value), then mutated byte
// by byte; raw buffers of any size; buffers placed in or across SMRAM; size
// cells that lie; injected pool and buffer-check failures; INT13 and Ready to
// boot in between.
//
// Oracles after every request: SMRAM canaries intact, no platform misuse, no
// virtual time spent; every record stored points only at memory of the size
// SMM will use (so a later use cannot reach SMRAM or run off a buffer), with
// the fields the handler owns rewritten; a request adds exactly the SMRAM
// allocations of what it stored (the working copy is always freed); and
// nothing changes once INT13 is active.
#include <cstring>

#include "FuzzSupport.h"
#include "Nvme/Registers.h"
#include "handoff/HandOff.h"
#include "support/SoundRecords.h"

namespace {

// Answers CAP with the fuzzer's value; nothing else is read at hand-off.
class RegisterFile : public sim::MmioDevice {
 public:
  uint64_t cap = 0;
  uint32_t Read32(uint64_t offset) override {
    if (offset == NVME_REG_CAP_LO)
      return (uint32_t)cap;
    if (offset == NVME_REG_CAP_HI)
      return (uint32_t)(cap >> 32);
    return 0;
  }
  void Write32(uint64_t offset, uint32_t) override {
    fuzz::Fail("hand-off wrote register %llx", (unsigned long long)offset);
  }
};

struct Buffer {
  uint8_t *p;
  uint64_t len;
};

struct World {
  sim::SmmPlatform &platform;
  FuzzedDataProvider &in;
  uint64_t bar = 0, window = 0;
  bool ioMmu = true;  // the platform has an IoMmu in SMM
  Buffer state, asq, acq, iosq, iocq, legacy, identify, media, prp, prpWide, meta, ext;
  std::vector<Buffer> all;
};

Buffer Dxe(World &w, uint64_t len) {
  sim::DxeOptions end;  // last byte right before the guard page
  end.align = 8;
  Buffer b{static_cast<uint8_t *>(w.platform.AllocateDxe(len, end)), len};
  w.all.push_back(b);
  return b;
}

uint64_t PickPointer(World &w, const Buffer &right) {
  FuzzedDataProvider &in = w.in;
  sim::SmmPlatform &p = w.platform;
  const size_t range = in.ConsumeBool() ? 1 : 0;
  const uint64_t smram = reinterpret_cast<uint64_t>(p.SmramBase(range));
  const uint64_t smramSize = p.SmramSize(range);
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 6:
      return 0;
    case 7:
      return smram;
    case 8:
      return smram + smramSize - 1;
    case 9:
      return smram - in.ConsumeIntegralInRange<uint64_t>(1, right.len);  // runs into SMRAM
    case 10:
      return smram + smramSize - in.ConsumeIntegralInRange<uint64_t>(1, 16);  // runs out of it
    case 11:
      return ~0ULL - in.ConsumeIntegralInRange<uint64_t>(0, right.len);  // wraps past 2^64
    case 12:
      return in.ConsumeBool() ? w.bar : w.bar + w.window - 4;
    case 13:
      return reinterpret_cast<uint64_t>(right.p) + in.ConsumeIntegralInRange<uint64_t>(1, right.len);
    case 14: {
      const Buffer &other = w.all[in.ConsumeIntegralInRange<size_t>(0, w.all.size() - 1)];
      return reinterpret_cast<uint64_t>(other.p);
    }
    case 15:
      return in.ConsumeIntegral<uint64_t>();
    default:
      return reinterpret_cast<uint64_t>(right.p);
  }
}

uint64_t PickPages(FuzzedDataProvider &in, uint64_t right) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 5:
      return 0;
    case 6:
      return right + 1;
    case 7:
      return in.ConsumeIntegral<uint64_t>();
    default:
      return right;
  }
}

template <typename T> T PickSize(FuzzedDataProvider &in, uint64_t pages, uint64_t entry) {
  const uint64_t most = pages * 4096 / entry - 1;
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 4:
      return (T)(most + 1);
    case 5:
      return in.ConsumeIntegral<T>();
    default:
      return (T)in.ConsumeIntegralInRange<uint64_t>(1, most);
  }
}

uint32_t PickPageSize(FuzzedDataProvider &in) {
  if (fuzz::Rare(in, 7))
    return in.ConsumeIntegral<uint32_t>();
  return 4096u << in.ConsumeIntegralInRange<int>(0, 4);
}

void Mutate(FuzzedDataProvider &in, uint8_t *bytes, size_t size) {
  const int flips = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < flips; i++) {
    bytes[in.ConsumeIntegralInRange<size_t>(0, size - 1)] = in.ConsumeIntegral<uint8_t>();
  }
}

void FillHeader(World &w, DXE_TO_SMM_HEADER &h, bool forNamespace) {
  FuzzedDataProvider &in = w.in;
  h.Signature = fuzz::Rare(in, 15) ? in.ConsumeIntegral<uint64_t>() : DXE_TO_SMM_SIGNATURE;
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 6:
      h.ControllerNumber = 32;
      break;
    case 7:
      h.ControllerNumber = in.ConsumeIntegral<uint16_t>();
      break;
    default:
      h.ControllerNumber = in.ConsumeIntegralInRange<uint16_t>(0, 3);
      break;
  }
  h.NamespaceDataFlag = forNamespace ? in.ConsumeIntegralInRange<uint16_t>(0, 2) : 0;
  h.InstallControllerProtocol = in.ConsumeIntegral<uint8_t>() & 1;
}

std::vector<uint8_t> BuildController(World &w) {
  FuzzedDataProvider &in = w.in;
  std::vector<uint8_t> body(DXE_TO_SMM_CONTROLLER_BUFFER_SIZE);
  DXE_TO_SMM_HEADER h{};
  FillHeader(w, h, false);
  NVME_CONTROLLER_RECORD r{};
  for (auto &b : r.Reserved120)
    b = in.ConsumeIntegral<uint8_t>();
  r.NvmeBarOffset = !fuzz::Rare(in, 7) ? w.bar : PickPointer(w, {nullptr, 8});
  r.PciIo = reinterpret_cast<void *>(in.ConsumeIntegral<uint64_t>());
  r.NvmeDxeSmmDataArea = reinterpret_cast<NVME_QUEUE_STATE *>(PickPointer(w, w.state));
  r.AdminSubmissionAligned = reinterpret_cast<uint8_t *>(PickPointer(w, w.asq));
  r.AdminSubmissionPages = PickPages(in, w.asq.len / 4096);
  r.AdminCompletionAligned = reinterpret_cast<uint8_t *>(PickPointer(w, w.acq));
  r.AdminCompletionPages = PickPages(in, w.acq.len / 4096);
  r.Queue1SubmissionAligned = reinterpret_cast<uint8_t *>(PickPointer(w, w.iosq));
  r.Queue1SubmissionPages = PickPages(in, w.iosq.len / 4096);
  r.Queue1CompletionAligned = reinterpret_cast<uint8_t *>(PickPointer(w, w.iocq));
  r.Queue1CompletionPages = PickPages(in, w.iocq.len / 4096);
  // Pairs of equal counts are what a sound record has; now and then the
  // completion queue's count is drawn on its own.
  r.AdminSubmissionQueueSize = PickSize<uint16_t>(in, w.asq.len / 4096, 64);
  r.AdminCompletionQueueSize =
      fuzz::Rare(in, 3) ? PickSize<uint16_t>(in, w.acq.len / 4096, 16) : r.AdminSubmissionQueueSize;
  r.Queue1SubmissionQueueSize = PickSize<uint32_t>(in, w.iosq.len / 4096, 64);
  r.Queue1CompletionQueueSize =
      fuzz::Rare(in, 3) ? PickSize<uint32_t>(in, w.iocq.len / 4096, 16) : r.Queue1SubmissionQueueSize;
  // Device addresses: usually the host's, now and then anywhere (SMRAM
  // included), which a platform with an IoMmu may translate.
  r.AdminSubmissionMapped = fuzz::Rare(in, 7) ? PickPointer(w, w.asq) : (uint64_t)r.AdminSubmissionAligned;
  r.AdminCompletionMapped = fuzz::Rare(in, 7) ? PickPointer(w, w.acq) : (uint64_t)r.AdminCompletionAligned;
  r.Queue1SubmissionMapped = fuzz::Rare(in, 7) ? PickPointer(w, w.iosq) : (uint64_t)r.Queue1SubmissionAligned;
  r.Queue1CompletionMapped = fuzz::Rare(in, 7) ? PickPointer(w, w.iocq) : (uint64_t)r.Queue1CompletionAligned;
  r.LegacyNvmeBuffer = reinterpret_cast<uint8_t *>(PickPointer(w, w.legacy));
  r.IdentifyControllerData = reinterpret_cast<uint8_t *>(PickPointer(w, w.identify));
  r.MemoryPageSize = PickPageSize(in);
  r.MemoryPageSizeMin = PickPageSize(in);
  r.IoQueueId = fuzz::Rare(in, 7) ? in.ConsumeIntegral<uint16_t>() : 1;
  r.RunningInSmm = in.ConsumeIntegral<uint8_t>();
  r.AdminQueuesReady = in.ConsumeIntegral<uint8_t>();
  r.CommandRequest = reinterpret_cast<NVME_COMMAND_REQUEST *>(in.ConsumeIntegral<uint64_t>());
  std::memcpy(body.data(), &h, sizeof h);
  std::memcpy(body.data() + sizeof h, &r, sizeof r);
  if (in.ConsumeBool())
    Mutate(in, body.data(), body.size());
  return body;
}

std::vector<uint8_t> BuildNamespace(World &w) {
  FuzzedDataProvider &in = w.in;
  std::vector<uint8_t> body(DXE_TO_SMM_NAMESPACE_BUFFER_SIZE);
  DXE_TO_SMM_HEADER h{};
  FillHeader(w, h, true);
  auto *r = new NVME_NAMESPACE_RECORD{};
  r->NvmeBlockIO.Media = reinterpret_cast<EFI_BLOCK_IO_MEDIA *>(PickPointer(w, w.media));
  r->MetaDataBlock = in.ConsumeBool() ? nullptr : reinterpret_cast<uint8_t *>(PickPointer(w, w.meta));
  r->ExtendedLBA = in.ConsumeBool() ? nullptr : reinterpret_cast<uint8_t *>(PickPointer(w, w.ext));
  r->PRP2List = reinterpret_cast<uint8_t *>(PickPointer(w, w.prp));
  // Off a page inside memory that holds a whole list page: only the rule
  // that a list starts on a page refuses it.
  if (fuzz::Rare(in, 7))
    r->PRP2List = w.prpWide.p + in.ConsumeIntegralInRange<uint64_t>(1, 4095);
  r->PRP2ListMapped = fuzz::Rare(in, 7) ? PickPointer(w, w.prp) : reinterpret_cast<uint64_t>(r->PRP2List);
  r->MetaDataBlockMapped = fuzz::Rare(in, 7) ? PickPointer(w, w.meta) : reinterpret_cast<uint64_t>(r->MetaDataBlock);
  r->ExtendedLBAMapped = fuzz::Rare(in, 7) ? PickPointer(w, w.ext) : reinterpret_cast<uint64_t>(r->ExtendedLBA);
  // A few identifiers, so that a namespace is sometimes sent twice; now and
  // then one that names no namespace.
  r->NamespaceId = in.ConsumeIntegralInRange<uint32_t>(1, 4);
  if (fuzz::Rare(in, 15))
    r->NamespaceId = 0;
  r->Controller = reinterpret_cast<NVME_CONTROLLER_RECORD *>(in.ConsumeIntegral<uint64_t>());
  r->Reserved1098 = reinterpret_cast<void *>(in.ConsumeIntegral<uint64_t>());
  r->Link.ForwardLink = reinterpret_cast<LIST_ENTRY *>(in.ConsumeIntegral<uint64_t>());
  r->LegacyDeviceNumber = in.ConsumeIntegral<uint8_t>();
  // The current LBA format: usually the media's 512-byte blocks, now and
  // then another size or another format entry.
  uint8_t *identify = r->IdentifyNamespaceData;
  identify[NVME_IDNS_FLBAS_OFFSET] = fuzz::Rare(in, 7) ? in.ConsumeIntegral<uint8_t>() : 0;
  identify[NVME_IDNS_LBAF_OFFSET + 2] = fuzz::Rare(in, 7) ? in.ConsumeIntegral<uint8_t>() : 9;
  std::memcpy(body.data(), &h, sizeof h);
  std::memcpy(body.data() + sizeof h, r, sizeof *r);
  delete r;
  if (in.ConsumeBool())
    Mutate(in, body.data(), body.size());
  return body;
}

// A controller record that passes every rule, for slot Slot.
std::vector<uint8_t> SoundController(World &w, uint16_t slot) {
  testsupport::SoundControllerBuffers b;
  b.bar = w.bar;
  b.queueState = reinterpret_cast<NVME_QUEUE_STATE *>(w.state.p);
  b.adminSubmission = w.asq.p;
  b.adminSubmissionPages = w.asq.len / 4096;
  b.adminCompletion = w.acq.p;
  b.adminCompletionPages = w.acq.len / 4096;
  b.ioSubmission = w.iosq.p;
  b.ioSubmissionPages = w.iosq.len / 4096;
  b.ioCompletion = w.iocq.p;
  b.ioCompletionPages = w.iocq.len / 4096;
  b.legacyBuffer = w.legacy.p;
  b.identifyData = w.identify.p;
  return testsupport::ControllerMessage(slot, testsupport::SoundControllerRecord(b));
}

// A namespace record that passes every rule, asking for the controller
// protocol.
std::vector<uint8_t> SoundNamespace(World &w, uint16_t slot, uint32_t id) {
  auto *r = new NVME_NAMESPACE_RECORD{};
  testsupport::MakeNamespaceRecordSound(*r, {.media = reinterpret_cast<EFI_BLOCK_IO_MEDIA *>(w.media.p),
                                             .prpList = w.prp.p,
                                             .namespaceId = id});
  std::vector<uint8_t> body = testsupport::NamespaceMessage(slot, *r, 1);
  delete r;
  return body;
}

fuzz::Counter gControllers("controller records stored and checked");
fuzz::Counter gCapped("namespace floods held at the caps");
bool gIoMmu = true;
fuzz::Counter gNamespaces("namespace records stored and checked");
fuzz::Counter gRequests("hand-off requests");

// ---- Invariants of the stored records ----------------------------------------------

struct Snapshot {
  NVME_CONTROLLER_RECORD *slots[NVME_MAX_CONTROLLERS];
  size_t namespaces[NVME_MAX_CONTROLLERS];
  uint64_t live;
};

bool Dxe(sim::SmmPlatform &p, const void *ptr, uint64_t len) { return ptr != nullptr && p.IsDxeBuffer(ptr, len); }

size_t CheckController(sim::SmmPlatform &p, size_t slot, const NVME_CONTROLLER_RECORD *c) {
  FUZZ_CHECK(p.IsLiveSmmAllocation(c) && p.SmmAllocationSize(c) >= sizeof *c, "slot %zu is no SMRAM record", slot);
  FUZZ_CHECK(c->RunningInSmm == 1 && c->PciIo == nullptr && c->AdminQueuesReady == 0, "slot %zu fields not rewritten",
             slot);
  FUZZ_CHECK(p.IsLiveSmmAllocation(c->IdentifyControllerData) &&
                 p.SmmAllocationSize(c->IdentifyControllerData) >= NVME_IDENTIFY_DATA_SIZE,
             "slot %zu identify data not in SMRAM", slot);
  FUZZ_CHECK(p.IsLiveSmmAllocation(c->CommandRequest) &&
                 p.SmmAllocationSize(c->CommandRequest) >= sizeof(NVME_COMMAND_REQUEST),
             "slot %zu command request not in SMRAM", slot);
  FUZZ_CHECK(Dxe(p, c->NvmeDxeSmmDataArea, sizeof(NVME_QUEUE_STATE)), "slot %zu queue state unusable", slot);
  FUZZ_CHECK(Dxe(p, c->LegacyNvmeBuffer, NVME_LEGACY_BUFFER_SIZE), "slot %zu legacy buffer unusable", slot);
  // Every slot the engine can index lies in the validated queue memory.
  FUZZ_CHECK(Dxe(p, c->AdminSubmissionAligned, (c->AdminSubmissionQueueSize + 1ULL) * 64) &&
                 Dxe(p, c->AdminCompletionAligned, (c->AdminCompletionQueueSize + 1ULL) * 16) &&
                 Dxe(p, c->Queue1SubmissionAligned, (c->Queue1SubmissionQueueSize + 1ULL) * 64) &&
                 Dxe(p, c->Queue1CompletionAligned, (c->Queue1CompletionQueueSize + 1ULL) * 16),
             "slot %zu queue outside its memory", slot);
  // The lock-step heads need pairs of equal entry counts; no queue's device
  // range names SMRAM (the platform has an IoMmu).
  FUZZ_CHECK(c->AdminSubmissionQueueSize == c->AdminCompletionQueueSize &&
                 c->Queue1SubmissionQueueSize == c->Queue1CompletionQueueSize,
             "slot %zu queue pair of unequal counts", slot);
  FUZZ_CHECK(!p.OverlapsSmram(c->AdminSubmissionMapped, (c->AdminSubmissionQueueSize + 1ULL) * 64) &&
                 !p.OverlapsSmram(c->AdminCompletionMapped, (c->AdminCompletionQueueSize + 1ULL) * 16) &&
                 !p.OverlapsSmram(c->Queue1SubmissionMapped, (c->Queue1SubmissionQueueSize + 1ULL) * 64) &&
                 !p.OverlapsSmram(c->Queue1CompletionMapped, (c->Queue1CompletionQueueSize + 1ULL) * 16),
             "slot %zu queue device address in SMRAM", slot);
  FUZZ_CHECK(gIoMmu || (c->AdminSubmissionMapped == (uint64_t)c->AdminSubmissionAligned &&
                        c->AdminCompletionMapped == (uint64_t)c->AdminCompletionAligned &&
                        c->Queue1SubmissionMapped == (uint64_t)c->Queue1SubmissionAligned &&
                        c->Queue1CompletionMapped == (uint64_t)c->Queue1CompletionAligned),
             "slot %zu device addresses other than the host's without an IoMmu", slot);
  const uint32_t ps = c->MemoryPageSize, psMin = c->MemoryPageSizeMin;
  FUZZ_CHECK(ps >= 4096 && (ps & (ps - 1)) == 0 && psMin >= 4096 && (psMin & (psMin - 1)) == 0,
             "slot %zu page sizes %x/%x", slot, ps, psMin);
  FUZZ_CHECK(c->IoQueueId == 1, "slot %zu I/O commands go out on queue %u", slot, c->IoQueueId);

  size_t count = 0;
  const LIST_ENTRY *head = &c->NamespaceList;
  for (const LIST_ENTRY *link = head->ForwardLink; link != head; link = link->ForwardLink) {
    FUZZ_CHECK(++count < 64, "slot %zu namespace list does not end", slot);
    FUZZ_CHECK(link->ForwardLink->BackLink == link, "slot %zu namespace list links broken", slot);
    const auto *ns = reinterpret_cast<const NVME_NAMESPACE_RECORD *>(reinterpret_cast<const uint8_t *>(link) -
                                                                     VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
    FUZZ_CHECK(p.IsLiveSmmAllocation(ns), "slot %zu namespace not in SMRAM", slot);
    FUZZ_CHECK(ns->Controller == c && ns->Reserved1098 == nullptr, "slot %zu namespace fields not rewritten", slot);
    FUZZ_CHECK(p.IsLiveSmmAllocation(ns->NvmeBlockIO.Media) &&
                   p.SmmAllocationSize(ns->NvmeBlockIO.Media) >= sizeof(EFI_BLOCK_IO_MEDIA),
               "slot %zu media not in SMRAM", slot);
    FUZZ_CHECK(Dxe(p, ns->PRP2List, NVME_PRP_LIST_PAGE_SIZE), "slot %zu PRP list unusable", slot);
    FUZZ_CHECK(ns->MetaDataBlock == nullptr || Dxe(p, ns->MetaDataBlock, NVME_METADATA_BUFFER_SIZE),
               "slot %zu metadata buffer unusable", slot);
    FUZZ_CHECK(((uint64_t)ns->PRP2List & 4095) == 0 && (ns->PRP2ListMapped & 4095) == 0 &&
                   !p.OverlapsSmram(ns->PRP2ListMapped, NVME_PRP_LIST_PAGE_SIZE),
               "slot %zu PRP list page unusable for the controller", slot);
    FUZZ_CHECK(ns->NvmeBlockIO.Media->BlockSize != 0, "slot %zu namespace of block size 0", slot);
    FUZZ_CHECK(gIoMmu || (ns->PRP2ListMapped == (uint64_t)ns->PRP2List &&
                          (ns->MetaDataBlock == nullptr || ns->MetaDataBlockMapped == (uint64_t)ns->MetaDataBlock) &&
                          (ns->ExtendedLBA == nullptr || ns->ExtendedLBAMapped == (uint64_t)ns->ExtendedLBA)),
               "slot %zu namespace device addresses other than the host's without an IoMmu", slot);
    const uint8_t format = ns->IdentifyNamespaceData[NVME_IDNS_FLBAS_OFFSET] & NVME_IDNS_FLBAS_FORMAT_MASK;
    const uint8_t lbads = ns->IdentifyNamespaceData[NVME_IDNS_LBAF_OFFSET + 4 * format + 2];
    FUZZ_CHECK(lbads >= 9 && lbads <= 31 && ns->NvmeBlockIO.Media->BlockSize == 1u << lbads,
               "slot %zu namespace of block size %u in a format of 2^%u", slot, ns->NvmeBlockIO.Media->BlockSize,
               lbads);
    for (const LIST_ENTRY *earlier = head->ForwardLink; earlier != link; earlier = earlier->ForwardLink) {
      const auto *other = reinterpret_cast<const NVME_NAMESPACE_RECORD *>(reinterpret_cast<const uint8_t *>(earlier) -
                                                                          VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
      FUZZ_CHECK(other->NamespaceId != ns->NamespaceId, "slot %zu holds namespace %u twice", slot, ns->NamespaceId);
    }
    uint32_t nn;
    std::memcpy(&nn, c->IdentifyControllerData + NVME_IDENTIFY_CONTROLLER_NN_OFFSET, 4);
    FUZZ_CHECK(ns->NamespaceId >= 1 && ns->NamespaceId <= nn, "slot %zu holds namespace %u of %u", slot,
               ns->NamespaceId, nn);
    FUZZ_CHECK(ns->ExtendedLBA == nullptr || Dxe(p, ns->ExtendedLBA, NVME_METADATA_BUFFER_SIZE),
               "slot %zu extended-LBA buffer unusable", slot);
  }
  return count;
}

Snapshot Take(sim::SmmPlatform &p) {
  Snapshot s{};
  for (size_t i = 0; i < NVME_MAX_CONTROLLERS; i++) {
    s.slots[i] = gNvmeSmm.ControllerTable[i];
    s.namespaces[i] = s.slots[i] != nullptr ? CheckController(p, i, s.slots[i]) : 0;
  }
  s.live = p.PoolStats().liveAllocations;
  return s;
}

void CheckStep(sim::SmmPlatform &p, const Snapshot &before, const Snapshot &after, bool int13Before,
               bool scanSmram = true) {
  size_t newControllers = 0, newNamespaces = 0;
  for (size_t i = 0; i < NVME_MAX_CONTROLLERS; i++) {
    FUZZ_CHECK(before.slots[i] == nullptr || before.slots[i] == after.slots[i], "slot %zu replaced", i);
    newControllers += before.slots[i] == nullptr && after.slots[i] != nullptr;
    FUZZ_CHECK(after.namespaces[i] >= before.namespaces[i], "slot %zu lost namespaces", i);
    newNamespaces += after.namespaces[i] - before.namespaces[i];
  }
  ++gRequests;
  if (newControllers != 0)
    ++gControllers;
  if (newNamespaces != 0)
    ++gNamespaces;
  FUZZ_CHECK(newControllers + newNamespaces <= 1, "one request stored %zu records", newControllers + newNamespaces);
  // Whatever the records claim, SMRAM holds at most the caps' namespaces
  // and one controller protocol instance per controller.
  size_t held = 0;
  for (size_t i = 0; i < NVME_MAX_CONTROLLERS; i++) {
    FUZZ_CHECK(after.namespaces[i] <= kNvmeMaxNamespacesPerController, "slot %zu holds %zu namespaces", i,
               after.namespaces[i]);
    held += after.namespaces[i];
    if (after.slots[i] != nullptr) {
      size_t instances = 0;
      for (const auto &entry : p.SmmProtocols(gSmmNvmeControllerProtocolGuid))
        instances += entry.interface == after.slots[i];
      FUZZ_CHECK(instances <= 1, "slot %zu published %zu times", i, instances);
    }
  }
  FUZZ_CHECK(held <= kNvmeMaxNamespaces, "%zu namespaces held", held);
  FUZZ_CHECK(!int13Before || newControllers + newNamespaces == 0, "a record was stored while INT13 is active");
  // Three allocations per controller (record, Identify copy, scratch
  // command), two per namespace (record, media copy); the working copy is gone.
  FUZZ_CHECK(after.live == before.live + 3 * newControllers + 2 * newNamespaces,
             "SMRAM allocations went from %llu to %llu for %zu+%zu records", (unsigned long long)before.live,
             (unsigned long long)after.live, newControllers, newNamespaces);
  if (scanSmram)
    fuzz::CheckPlatform(p, "hand-off");
}

}  // namespace

// A caller that rewrites its buffer while the handler runs, after the
// buffer itself was checked (another processor, or a DMA): every quadword of
// the record is aimed at SMRAM. A handler that reads only its SMRAM copy
// stores exactly what was checked; the comparison after the request holds it
// to that.
struct Rewrite {
  uint8_t *buffer = nullptr;
  size_t length = 0;
  uint64_t smram = 0;
};
Rewrite gRewrite;

void InstallCheckHook(sim::SmmPlatform &p) {
  sim::SmmPlatform *platform = &p;
  p.SetValidationHook([platform](sim::ValidationKind kind, uint64_t address, uint64_t length, EFI_STATUS computed) {
    if (kind == sim::ValidationKind::Memory && !EFI_ERROR(computed) && length != 0 &&
        !platform->IsDxeBuffer(reinterpret_cast<const void *>(address), length)) {
      computed = EFI_ACCESS_DENIED;
    }
    // The first check after the buffer's own: by then the handler has made
    // its copy, and every later decision must come from that copy.
    if (gRewrite.buffer != nullptr && address != reinterpret_cast<uint64_t>(gRewrite.buffer)) {
      for (size_t i = sizeof(DXE_TO_SMM_HEADER); i + 8 <= gRewrite.length; i += 8) {
        std::memcpy(gRewrite.buffer + i, &gRewrite.smram, 8);
      }
      gRewrite.buffer = nullptr;
    }
    return computed;
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  // SMRAM with room for everything the caps let the hand-off keep, so that a
  // flood meets the caps before the pool runs out.
  sim::PlatformConfig config = fuzz::FuzzPlatformConfig();
  config.smramRangeSizes = {512 * 1024, 32 * 1024};
  // Now and then a start-up that went wrong with the hand-off handler
  // already registered (a later notification could not be registered, and
  // the driver forgot where SMRAM is), or a platform without the
  // buffer-validation protocol: the handler still answers, and stores
  // nothing.
  const int startup = fuzz::Rare(in, 15) ? in.ConsumeIntegralInRange<int>(1, 2) : 0;
  fuzz::LoadedDriver driver(
      config,
      [startup](sim::SmmPlatform &platform) {
        if (startup == 1)
          platform.SetPresent(sim::PlatformProtocol::BufferValidation, false);
        if (startup == 2)
          platform.Control(sim::Service::SmmRegisterProtocolNotify).FailNth(1, EFI_OUT_OF_RESOURCES);
      },
      startup == 2);
  sim::SmmPlatform &p = driver.P();
  p.Control(sim::Service::SmmRegisterProtocolNotify).Clear();
  auto nothingStored = [startup] {
    for (const NVME_CONTROLLER_RECORD *slot : gNvmeSmm.ControllerTable)
      FUZZ_CHECK(startup == 0 || slot == nullptr, "a driver that could not check buffers stored a controller");
  };
  InstallCheckHook(p);

  // Now and then a platform without an IoMmu in SMM: device addresses must
  // then be the host's.
  gIoMmu = !fuzz::Rare(in, 3);
  p.SetPresent(sim::PlatformProtocol::IoMmu, gIoMmu);

  RegisterFile regs;
  regs.cap = in.ConsumeIntegral<uint64_t>() & ~(0xFULL << 32);
  regs.cap |= (uint64_t)in.ConsumeIntegralInRange<int>(0, 15) << 32;  // DSTRD
  World w{p, in};
  static const uint64_t windows[] = {0x1000 + 16, 0x1000 + 64, 0x2000, 0x1008, 0x10000};
  w.window = windows[in.ConsumeIntegralInRange<int>(0, 4)];
  w.bar = p.ReserveMmioRange(w.window);
  p.Mmio().Attach(w.bar, w.window, &regs);

  w.state = Dxe(w, sizeof(NVME_QUEUE_STATE));
  w.asq = Dxe(w, 4096 * in.ConsumeIntegralInRange<uint64_t>(1, 3));
  w.acq = Dxe(w, 4096 * in.ConsumeIntegralInRange<uint64_t>(1, 3));
  w.iosq = Dxe(w, 4096 * in.ConsumeIntegralInRange<uint64_t>(1, 3));
  w.iocq = Dxe(w, 4096 * in.ConsumeIntegralInRange<uint64_t>(1, 3));
  w.legacy = Dxe(w, NVME_LEGACY_BUFFER_SIZE);
  w.identify = Dxe(w, NVME_IDENTIFY_DATA_SIZE);
  // NN: a few namespaces, or (claimed by a sender that wants SMRAM) far more
  // than the driver keeps.
  const uint32_t nn = fuzz::Rare(in, 7) ? 0xFFFFFFFFu : in.ConsumeIntegralInRange<uint32_t>(0, 4);
  std::memcpy(w.identify.p + NVME_IDENTIFY_CONTROLLER_NN_OFFSET, &nn, sizeof nn);
  w.media = Dxe(w, sizeof(EFI_BLOCK_IO_MEDIA));
  reinterpret_cast<EFI_BLOCK_IO_MEDIA *>(w.media.p)->BlockSize = fuzz::Rare(in, 7) ? 0 : 512;
  w.prp = Dxe(w, NVME_PRP_LIST_PAGE_SIZE);
  w.prpWide = Dxe(w, 2 * NVME_PRP_LIST_PAGE_SIZE);
  w.meta = Dxe(w, NVME_METADATA_BUFFER_SIZE);
  w.ext = Dxe(w, NVME_METADATA_BUFFER_SIZE);

  // Usually a sound controller is stored first, so that most namespace
  // requests reach the namespace path.
  if (!fuzz::Rare(in, 3)) {
    // The register window may be too short for the stride CAP claims; then
    // the record is refused, which is fine too.
    std::vector<uint8_t> body = SoundController(w, 0);
    const Snapshot before = Take(p);
    p.CommunicateCopy(gVorSmmNvmeCommunicationGuid, body);
    CheckStep(p, before, Take(p), false);
  }

  for (int request = 0; request < 10 && in.remaining_bytes() > 0; request++) {
    nothingStored();
    const Snapshot before = Take(p);
    const bool int13 = gNvmeSmm.Int13Active != 0;
    std::vector<uint8_t> body;
    const int kind = in.ConsumeIntegralInRange<int>(0, 10);
    if (kind == 10) {
      // A flood: sound controllers in slots of their own (4 and up, which
      // no other request names) claiming every namespace identifier, then
      // namespace after namespace to each, every one asking for the
      // controller protocol, as code that wants SMRAM would send them. Each
      // message is checked on its own; the caps hold them all.
      const uint16_t slots = in.ConsumeIntegralInRange<uint16_t>(1, 3);
      const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(1, kNvmeMaxNamespacesPerController + 8);
      const uint32_t everyId = 0xFFFFFFFFu;
      std::memcpy(w.identify.p + NVME_IDENTIFY_CONTROLLER_NN_OFFSET, &everyId, sizeof everyId);
      reinterpret_cast<EFI_BLOCK_IO_MEDIA *>(w.media.p)->BlockSize = 512;
      for (uint16_t slot = 4; slot < 4 + slots; slot++) {
        if (gNvmeSmm.ControllerTable[slot] == nullptr) {
          std::vector<uint8_t> controllerBody = SoundController(w, slot);
          const Snapshot ahead = Take(p);
          p.CommunicateCopy(gVorSmmNvmeCommunicationGuid, controllerBody);
          CheckStep(p, ahead, Take(p), int13, false);
        }
        for (uint32_t id = 1; id <= count; id++) {
          std::vector<uint8_t> namespaceBody = SoundNamespace(w, slot, id);
          const Snapshot ahead = Take(p);
          p.CommunicateCopy(gVorSmmNvmeCommunicationGuid, namespaceBody);
          CheckStep(p, ahead, Take(p), int13, false);
        }
      }
      fuzz::CheckPlatform(p, "hand-off flood");
      ++gCapped;
      continue;
    }
    switch (kind) {
      case 0:
      case 1:
      case 2:
        body = BuildController(w);
        break;
      case 3:
      case 4:
      case 5:
        body = BuildNamespace(w);
        break;
      case 6: {
        static const size_t sizes[] = {
            DXE_TO_SMM_CONTROLLER_BUFFER_SIZE, DXE_TO_SMM_NAMESPACE_BUFFER_SIZE, 0, 13, 468, 4470};
        const size_t n =
            in.ConsumeBool() ? sizes[in.ConsumeIntegralInRange<int>(0, 5)] : in.ConsumeIntegralInRange<size_t>(0, 5000);
        body = in.ConsumeBytes<uint8_t>(n);
        body.resize(n);
        break;
      }
      case 7:
        // Failure of a later pool allocation, buffer check or protocol
        // installation.
        if (fuzz::Rare(in, 3)) {
          p.Control(sim::Service::SmmInstallProtocolInterface)
              .FailNth(in.ConsumeIntegralInRange<uint64_t>(1, 2), EFI_OUT_OF_RESOURCES);
        } else if (in.ConsumeBool()) {
          p.Control(sim::Service::SmmAllocatePool)
              .FailNth(in.ConsumeIntegralInRange<uint64_t>(1, 4), EFI_OUT_OF_RESOURCES);
        } else {
          p.Control(sim::Service::ValidateMemoryBuffer)
              .FailNth(in.ConsumeIntegralInRange<uint64_t>(1, 8), EFI_ACCESS_DENIED);
        }
        continue;
      case 8:
        if (in.ConsumeBool()) {
          gNvmeSmm.Int13Active = 1;  // what the first INT13 software SMI leaves behind
        } else {
          p.SignalReadyToBoot();
        }
        continue;
      default: {
        // The buffer itself in a hostile place, or a size cell that lies.
        const size_t range = in.ConsumeBool() ? 1 : 0;
        uint8_t *smram = p.SmramBase(range);
        UINTN cell = in.ConsumeBool() ? DXE_TO_SMM_CONTROLLER_BUFFER_SIZE : DXE_TO_SMM_NAMESPACE_BUFFER_SIZE;
        fuzz::TickBudget budget(p, 0, "hand-off");
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
          case 0:
            NvmeInitSmmData(nullptr, nullptr, smram, &cell);
            break;
          case 1:
            NvmeInitSmmData(nullptr, nullptr, smram + p.SmramSize(range) - 1, &cell);
            break;
          case 2:
            NvmeInitSmmData(nullptr, nullptr, smram - 100, &cell);
            break;
          case 3:
            NvmeInitSmmData(nullptr, nullptr, w.state.p, &cell);
            break;  // 24 bytes claimed as a record
          default:
            NvmeInitSmmData(nullptr, nullptr, in.ConsumeBool() ? w.media.p : nullptr, nullptr);
            break;
        }
        CheckStep(p, before, Take(p), int13);
        continue;
      }
    }
    sim::DxeOptions placement;
    placement.flush = in.ConsumeBool() ? sim::DxeFlush::End : sim::DxeFlush::Start;
    uint8_t *buffer = static_cast<uint8_t *>(p.AllocateDxe(body.size(), placement));
    if (!body.empty())
      std::memcpy(buffer, body.data(), body.size());
    const bool rewrite = fuzz::Rare(in, 7);
    if (rewrite)
      gRewrite = {buffer, body.size(), reinterpret_cast<uint64_t>(p.SmramBase(0))};
    {
      fuzz::TickBudget budget(p, 0, "hand-off");
      p.Communicate(gVorSmmNvmeCommunicationGuid, buffer, body.size());
    }
    gRewrite = {};
    p.FreeDxe(buffer);
    const Snapshot after = Take(p);
    CheckStep(p, before, after, int13);
    // Ranges the handler does not interpret are carried unchanged.
    if (kind <= 2) {
      DXE_TO_SMM_HEADER h;
      NVME_CONTROLLER_RECORD sent;  // the record lies unaligned in the buffer
      std::memcpy(&h, body.data(), sizeof h);
      std::memcpy(&sent, body.data() + sizeof h, sizeof sent);
      if (h.ControllerNumber < NVME_MAX_CONTROLLERS && before.slots[h.ControllerNumber] == nullptr &&
          after.slots[h.ControllerNumber] != nullptr) {
        const NVME_CONTROLLER_RECORD *stored = after.slots[h.ControllerNumber];
        FUZZ_CHECK(std::memcmp(stored->Reserved120, sent.Reserved120, sizeof sent.Reserved120) == 0 &&
                       stored->NvmeBarOffset == sent.NvmeBarOffset,
                   "stored controller differs from the one sent");
      }
    }
    if (kind >= 3 && kind <= 5) {
      DXE_TO_SMM_HEADER h;
      std::memcpy(&h, body.data(), sizeof h);
      if (h.ControllerNumber < NVME_MAX_CONTROLLERS && after.slots[h.ControllerNumber] != nullptr &&
          after.namespaces[h.ControllerNumber] > before.namespaces[h.ControllerNumber]) {
        auto *sent = new NVME_NAMESPACE_RECORD;
        std::memcpy(sent, body.data() + sizeof h, sizeof *sent);
        const LIST_ENTRY *tail = after.slots[h.ControllerNumber]->NamespaceList.BackLink;
        const auto *stored = reinterpret_cast<const NVME_NAMESPACE_RECORD *>(
            reinterpret_cast<const uint8_t *>(tail) - VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
        const bool same = stored->PRP2List == sent->PRP2List && stored->MetaDataBlock == sent->MetaDataBlock &&
                          stored->ExtendedLBA == sent->ExtendedLBA &&
                          stored->LegacyDeviceNumber == sent->LegacyDeviceNumber &&
                          std::memcmp(stored->IdentifyNamespaceData, sent->IdentifyNamespaceData,
                                      sizeof sent->IdentifyNamespaceData) == 0;
        delete sent;
        FUZZ_CHECK(same, "stored namespace differs from the one sent");
      }
    }
  }
  nothingStored();
  p.Mmio().Detach(&regs);
  return 0;
}
