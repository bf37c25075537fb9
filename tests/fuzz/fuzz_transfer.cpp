// PRP construction and block transfer over arbitrary geometry.
//
// Half of the inputs call BuildPrpEntries directly with any page size the
// hand-off accepts, any controller version, opcode, length and address, and
// compare every field and list entry with a reference written from the PRP
// rules of the NVMe base specification (one list page, never chained, the
// three refusal tables). The list page ends at a guard page.
//
// The other half run NvmeReadWriteBlocks on a handed-off controller model of
// fuzzed MDTS and page size, with a namespace of fuzzed block size, metadata
// size, metadata placement and protection, fuzzed usable sizes of the
// metadata buffers, and requests of any LBA, size, alignment and direction.
// Oracles: SMRAM canaries, the model's violation log (MDTS, PRP offsets, DMA
// into SMRAM), a tick budget, and the data: a transfer reported done moved
// exactly its blocks, nothing else on the disk or in the caller's memory
// changed.
#include <sys/mman.h>

#include <cstring>

#include "FuzzSupport.h"
#include "Nvme/Registers.h"
#include "dxe/DxeNvmePeer.h"
#include "sim/Iommu.h"
#include "sim/SimPeerEnvironment.h"
#include "transfer/BlockTransfer.h"
#include "transfer/Prp.h"

namespace {

fuzz::Counter gTransfersVerified("transfers verified against the disk");
fuzz::Counter gPrpChecked("PRP builds compared with the reference");

// Blocks [lba, lba + blocks) of namespace 1 (block size bs) into `out`.
void ReadDisk(const sim::NvmeController &model, uint64_t lba, uint64_t blocks, uint64_t bs, std::vector<uint8_t> &out) {
  out.resize(blocks * bs);
  FUZZ_CHECK(model.ReadData(1, lba, blocks, out.data()), "namespace 1 is gone");
}

// ---- Reference PRP builder ------------------------------------------------------------
struct PrpResult {
  EFI_STATUS status;
  uint64_t covered, prp1, prp2;
  std::vector<uint64_t> list;
  bool prp2Written;
};

bool In(const std::initializer_list<uint8_t> &table, uint8_t op) {
  for (uint8_t t : table)
    if (t == op)
      return true;
  return false;
}

PrpResult ReferencePrp(uint64_t pageSize, uint32_t version, uint8_t opcode, bool admin, uint64_t length,
                       uint64_t address, uint64_t listMapped) {
  PrpResult r{EFI_SUCCESS, 0, address, 0, {}, false};
  uint64_t first = pageSize - (address & (pageSize - 1));
  if (first > length)
    first = length;
  uint64_t rest = length - first;
  if (rest == 0) {
    r.prp2Written = true;  // 0: the entry is unused
    r.covered = first;
    return r;
  }
  if (rest <= pageSize) {
    r.prp2 = address + first;
    r.prp2Written = true;
    r.covered = length;
    return r;
  }
  const bool older = version <= 0x10100;
  bool refused = admin && In({0x06, 0x09, 0x15, 0x0D}, opcode);
  if (older && admin && In({0x0A, 0x02, 0x81, 0x82}, opcode))
    refused = true;
  if (older && !admin && In({0x09, 0x11, 0x0D, 0x15}, opcode))
    refused = true;
  if (refused) {
    r.status = EFI_BAD_BUFFER_SIZE;
    r.covered = first + pageSize;
    return r;
  }
  // One 4096-byte list page: at most 512 entries whatever the page size.
  uint64_t slots = std::min<uint64_t>(pageSize / 8, 512);
  uint64_t entry = address + first, sum = 0;
  while (slots != 0 && rest != 0) {
    r.list.push_back(entry);
    const uint64_t piece = rest >= pageSize ? pageSize : rest;
    entry += piece;
    rest -= piece;
    sum += piece;
    slots--;
  }
  r.prp2 = listMapped;
  r.prp2Written = true;
  r.covered = first + sum;
  return r;
}

void FuzzPrp(FuzzedDataProvider &in) {
  // The list page with an inaccessible page after it (no platform: the
  // block-transfer half builds one per input, and only one may live).
  static uint64_t *listPage = [] {
    void *m = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK(m != MAP_FAILED, "cannot map the list page");
    mprotect(static_cast<uint8_t *>(m) + 4096, 4096, PROT_NONE);
    return static_cast<uint64_t *>(m);
  }();
  static NVME_CONTROLLER_RECORD controller;
  static NVME_NAMESPACE_RECORD ns;
  controller.MemoryPageSize = 4096u << in.ConsumeIntegralInRange<int>(0, 19);
  static const uint32_t versions[] = {0x10000, 0x10100, 0x10200, 0x10400, 0x20000};
  controller.NvmeVersion =
      in.ConsumeBool() ? versions[in.ConsumeIntegralInRange<int>(0, 4)] : in.ConsumeIntegral<uint32_t>();
  ns.PRP2List = reinterpret_cast<uint8_t *>(listPage);
  ns.PRP2ListMapped = in.ConsumeIntegral<uint64_t>();

  NVME_COMMAND_REQUEST request{};
  request.Opcode = in.ConsumeIntegral<uint8_t>();
  request.AdminCommand = in.ConsumeBool() ? 1 : 0;
  const uint64_t sentinel = 0x5A5A5A5A5A5A5A5AULL;
  request.Prp2 = sentinel;
  const uint64_t page = controller.MemoryPageSize;
  uint64_t length;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      length = in.ConsumeIntegralInRange<uint64_t>(0, 3 * page);
      break;
    case 1:
      length = in.ConsumeIntegralInRange<uint64_t>(0, 520 * page);
      break;
    case 2:
      length = in.ConsumeIntegralInRange<uint64_t>(510, 515) * page + in.ConsumeIntegralInRange<uint64_t>(0, 2);
      break;
    default:
      length = in.ConsumeIntegral<uint64_t>();
      break;
  }
  const uint64_t address = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>()
                                            : in.ConsumeIntegralInRange<uint64_t>(0, 4) * page +
                                                  in.ConsumeIntegralInRange<uint64_t>(0, 8) * 512;
  std::memset(listPage, 0xEE, NVME_PRP_LIST_PAGE_SIZE);

  uint64_t covered = 0;
  const EFI_STATUS status = BuildPrpEntries(&controller, &request, length, address, &ns, &covered);
  const PrpResult want = ReferencePrp(page, controller.NvmeVersion, request.Opcode, request.AdminCommand != 0, length,
                                      address, ns.PRP2ListMapped);
  FUZZ_CHECK(status == want.status && covered == want.covered && request.Prp1 == want.prp1 &&
                 request.Prp2 == (want.prp2Written ? want.prp2 : sentinel),
             "PRPs of %llx bytes at %llx, page %llx: status %llx covered %llx prp2 %llx; expected %llx %llx %llx",
             (unsigned long long)length, (unsigned long long)address, (unsigned long long)page,
             (unsigned long long)status, (unsigned long long)covered, (unsigned long long)request.Prp2,
             (unsigned long long)want.status, (unsigned long long)want.covered, (unsigned long long)want.prp2);
  ++gPrpChecked;
  for (size_t i = 0; i < 512; i++) {
    const uint64_t expected = i < want.list.size() ? want.list[i] : 0xEEEEEEEEEEEEEEEEULL;
    FUZZ_CHECK(listPage[i] == expected, "list slot %zu holds %llx, expected %llx", i, (unsigned long long)listPage[i],
               (unsigned long long)expected);
  }
}

// ---- Block transfer on the controller model ------------------------------------------------

constexpr uint64_t kCapacity = 1536;

void FuzzTransfer(FuzzedDataProvider &in) {
  sim::PlatformConfig config = fuzz::FuzzPlatformConfig();
  fuzz::LoadedDriver driver(config);
  sim::SmmPlatform &p = driver.P();
  fuzz::RefuseUnbackedMemory(p);

  sim::NvmeControllerConfig cc;
  // MDTS as controllers report it, now and then so large that the limit
  // saturates.
  static const uint8_t hugeMdts[] = {33, 40, 52, 64, 255};
  cc.mdts =
      fuzz::Rare(in, 7) ? hugeMdts[in.ConsumeIntegralInRange<int>(0, 4)] : in.ConsumeIntegralInRange<uint8_t>(0, 9);
  cc.mpsMin = cc.mpsMax = 0;  // the DXE peer brings controllers up with 4 KiB pages only
  cc.readyDelayTicks = 100;
  sim::NvmeController model(p.Clock(), cc);
  sim::NvmeNamespaceConfig nc;
  nc.blockSize = in.ConsumeBool() ? 512 : 4096;
  static const uint16_t ms[] = {0, 8, 16, 64, 4};
  nc.metadataSize = ms[in.ConsumeIntegralInRange<int>(0, 4)];
  nc.extendedLba = nc.metadataSize != 0 && in.ConsumeBool();
  nc.piType = nc.metadataSize >= 8 && fuzz::Rare(in, 3) ? in.ConsumeIntegralInRange<uint8_t>(1, 3) : 0;
  nc.capacityBlocks = kCapacity;
  if (!model.AddNamespace(nc))
    return;
  model.SetSmramPredicate([&p](uint64_t a, uint64_t l) { return p.OverlapsSmram(a, l); });
  const uint64_t bar = p.ReserveMmioRange(model.RegisterSpaceSize());
  p.Mmio().Attach(bar, model.RegisterSpaceSize(), &model);

  sim::SimPeerEnvironment env(p);
  // Now and then behind an IOMMU: the DXE side's buffers then have device
  // addresses of their own, which the overlap rule counts beside the host's.
  sim::Iommu iommu;
  if (fuzz::Rare(in, 3)) {
    model.SetDmaTranslation(iommu.Translation());
    env.UseIommu(&iommu);
  }
  NVME_PEER_OPTIONS options;
  NvmePeerDefaultOptions(&options);
  options.ControllerNumber = in.ConsumeIntegralInRange<uint16_t>(0, 3);
  NVME_DXE_PEER peer{};
  const EFI_STATUS started = NvmePeerStart(&peer, env.Env(), bar, &options);
  FUZZ_CHECK(started == EFI_SUCCESS, "peer start failed: %llx (MDTS %u, MPSMIN %u, BS %u, MS %u)",
             (unsigned long long)started, cc.mdts, cc.mpsMin, nc.blockSize, nc.metadataSize);
  FUZZ_CHECK(NvmePeerHandOff(&peer) == EFI_SUCCESS, "hand-off failed");
  NVME_CONTROLLER_RECORD *c = gNvmeSmm.ControllerTable[options.ControllerNumber];
  FUZZ_CHECK(c != nullptr && c->NamespaceList.ForwardLink != &c->NamespaceList, "nothing stored");
  auto *ns = reinterpret_cast<NVME_NAMESPACE_RECORD *>(reinterpret_cast<uint8_t *>(c->NamespaceList.ForwardLink) -
                                                       VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
  // The usable sizes of the metadata buffers are the DXE side's claim.
  auto pickUsable = [&](uint64_t current) -> uint64_t {
    const uint64_t wire = nc.blockSize + nc.metadataSize;
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        return 0;
      case 1:
        return wire - 1;
      case 2:
        return wire * in.ConsumeIntegralInRange<uint64_t>(1, 600) + in.ConsumeIntegralInRange<uint64_t>(0, 7);
      case 3:
        return NVME_METADATA_BUFFER_SIZE + in.ConsumeIntegralInRange<uint64_t>(0, 4096);
      case 4:
        return in.ConsumeIntegral<uint64_t>();
      default:
        return current;
    }
  };
  ns->ExtendedLBAMappedSize = pickUsable(ns->ExtendedLBAMappedSize);
  ns->MetaDataBlockMappedSize = pickUsable(ns->MetaDataBlockMappedSize);
  // A record may name no metadata buffer, or one whose device address is off
  // a dword (the hand-off accepts both): a format that needs it is refused.
  if (fuzz::Rare(in, 7)) {
    if (in.ConsumeBool()) {
      ns->ExtendedLBA = nullptr;
      ns->MetaDataBlock = nullptr;
    } else {
      ns->ExtendedLBAMapped |= in.ConsumeIntegralInRange<uint64_t>(1, 3);
      ns->MetaDataBlockMapped |= in.ConsumeIntegralInRange<uint64_t>(1, 3);
    }
  }
  auto *media = ns->NvmeBlockIO.Media;
  if (fuzz::Rare(in, 3)) {
    static const uint32_t aligns[] = {0, 1, 2, 3, 512, 4096};
    media->IoAlign = aligns[in.ConsumeIntegralInRange<int>(0, 5)];
  }
  fuzz::CheckModel(model, "bring-up");

  for (int call = 0; call < 3 && in.remaining_bytes() > 0; call++) {
    const uint64_t bs = media->BlockSize;
    uint64_t blocks =
        fuzz::Rare(in, 3) ? in.ConsumeIntegralInRange<uint64_t>(0, 800) : in.ConsumeIntegralInRange<uint64_t>(0, 40);
    if (bs == 4096)
      blocks /= 4;
    // Now and then (4 KiB blocks: the disk holds 6 MiB of them) more than
    // one PRP list page describes, 2 MiB past the first page, so that the
    // list cuts the step.
    if (bs == 4096 && fuzz::Rare(in, 15))
      blocks = in.ConsumeIntegralInRange<uint64_t>(2 * 1024 * 1024 / bs, 2 * 1024 * 1024 / bs + 64);
    const uint64_t lba =
        fuzz::Rare(in, 7) ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegralInRange<uint64_t>(0, kCapacity);
    uint64_t bytes = blocks * bs;
    if (fuzz::Rare(in, 15))
      bytes += in.ConsumeIntegralInRange<uint64_t>(1, bs - 1);
    const uint32_t mediaId = fuzz::Rare(in, 15) ? media->MediaId + 1 : media->MediaId;
    const uint8_t opcode = fuzz::Rare(in, 15) ? in.ConsumeIntegral<uint8_t>() : (in.ConsumeBool() ? 0x02 : 0x01);
    sim::DxeOptions placement;
    placement.flush = in.ConsumeBool() ? sim::DxeFlush::End : sim::DxeFlush::Start;
    placement.align = in.ConsumeBool() ? 4096 : 1u << in.ConsumeIntegralInRange<int>(0, 9);
    // Anywhere in a page on a dword boundary: the only caller (INT13) sends
    // other buffers through its bounce buffer, as PRP1 must be dword aligned.
    if (fuzz::Rare(in, 3))
      placement.pageOffset = 4 * in.ConsumeIntegralInRange<uint64_t>(0, 1023);
    // Where the data go: the buffer, or now and then an address no transfer
    // may use (over one of the driver's own buffers, the controller's bounce
    // buffer longer than a block, one that wraps past 2^64, off a dword where
    // it would become PRP entry 1), refused before any command; or the
    // bounce buffer itself for at most a block, which is the driver's own.
    enum { kBuffer, kOffDword, kQueueState, kPrpList, kBounce, kWrapping, kDeviceRange } where = kBuffer;
    if (fuzz::Rare(in, 7))
      where = (decltype(where))in.ConsumeIntegralInRange<int>(kOffDword, kDeviceRange);
    // Off a dword: 1 to 3 bytes past a dword boundary inside a buffer 7 bytes
    // longer than the request.
    const uint64_t room = where == kOffDword ? 7 : 0;
    auto *buffer = static_cast<uint8_t *>(p.AllocateDxe(bytes + room == 0 ? 1 : bytes + room, placement));
    uint64_t target = reinterpret_cast<uint64_t>(buffer);
    if (where == kOffDword)
      target = ((target + 4) & ~3ULL) + in.ConsumeIntegralInRange<uint64_t>(1, 3);
    bool refusedTarget = true;
    switch (where) {
      case kBuffer:
        refusedTarget = false;
        break;
      case kOffDword:
        // The bounce route copies through ExtendedLBA and takes any address.
        refusedTarget = nc.metadataSize == 0 || !nc.extendedLba || ns->ExtendedLBA == nullptr;
        break;
      case kQueueState:
        target = reinterpret_cast<uint64_t>(c->NvmeDxeSmmDataArea) - in.ConsumeIntegralInRange<uint64_t>(0, 8) * 4;
        break;
      case kPrpList:
        target = reinterpret_cast<uint64_t>(ns->PRP2List);
        break;
      case kBounce:
        target = reinterpret_cast<uint64_t>(c->LegacyNvmeBuffer);
        refusedTarget = bytes > NVME_LEGACY_BUFFER_SIZE;
        break;
      case kDeviceRange: {
        // A buffer's device address (its host address without an IOMMU):
        // the controller would write the data there.
        const uint64_t device[] = {ns->PRP2ListMapped, c->AdminSubmissionMapped, c->Queue1CompletionMapped};
        target = device[in.ConsumeIntegralInRange<int>(0, 2)] + in.ConsumeIntegralInRange<uint64_t>(0, 4095) / 4 * 4;
        break;
      }
      case kWrapping:
        // Its last byte past 2^64: the first lies fewer than bytes - 1 below
        // the top (a request of a byte or none cannot wrap, and is refused or
        // moves nothing on its size alone).
        target = ~0ULL - (in.ConsumeIntegralInRange<uint64_t>(0, 511) * 8) % (bytes > 1 ? bytes - 1 : 1);
        break;
    }
    // The memory the transfer reads or writes, when it is allowed to.
    uint8_t *data = reinterpret_cast<uint8_t *>(target);
    if (refusedTarget)
      data = buffer;
    const uint8_t seed = in.ConsumeIntegral<uint8_t>();
    for (uint64_t i = 0; i < bytes; i++)
      data[i] = (uint8_t)(seed + i * 7 + (i >> 9));
    // The disk around the request (the command log below covers the rest).
    const uint64_t windowFirst = lba < kCapacity ? (lba > 16 ? lba - 16 : 0) : kCapacity - 1;
    const uint64_t windowBlocks = std::min<uint64_t>(kCapacity - windowFirst, bytes / bs + 33);
    // (The copies keep their storage from call to call; each is overwritten whole.)
    static std::vector<uint8_t> before, after, request, bufferBefore;
    ReadDisk(model, windowFirst, windowBlocks, bs, before);
    const uint64_t commandsBefore = model.CommandsSeen();
    bufferBefore.assign(data, data + bytes);
    const uint64_t ticks = (blocks + 2) * fuzz::CommandBudgetTicks(kSmmCommandTimeoutMs);

    EFI_STATUS status;
    {
      fuzz::TickBudget budget(p, ticks, "NvmeReadWriteBlocks");
      status = NvmeReadWriteBlocks(ns, mediaId, lba, bytes, target, opcode);
    }
    fuzz::CheckPlatform(p, "NvmeReadWriteBlocks");
    fuzz::CheckModel(model, "NvmeReadWriteBlocks");

    ReadDisk(model, windowFirst, windowBlocks, bs, after);
    // Every command of this call stays inside the request's blocks.
    const uint64_t commands = model.CommandsSeen() - commandsBefore;
    const auto &log = model.CommandLog();
    for (size_t k = log.size() >= commands ? log.size() - commands : 0; k < log.size(); k++) {
      const sim::nvme::SubmissionEntry &e = log[k].entry;
      const uint64_t slba = ((uint64_t)e.Cdw11 << 32) | e.Cdw10;
      const uint64_t nlb = (e.Cdw12 & 0xFFFF) + 1ULL;
      FUZZ_CHECK(log[k].sqId == 1 && e.Opcode == opcode && slba >= lba && nlb <= bytes / bs &&
                     slba - lba <= bytes / bs - nlb,
                 "command %02x for blocks %llu+%llu of a request for %llu+%llu", e.Opcode, (unsigned long long)slba,
                 (unsigned long long)nlb, (unsigned long long)lba, (unsigned long long)(bytes / bs));
    }
    const bool moved = status == EFI_SUCCESS && bytes != 0 && (opcode == 0x01 || opcode == 0x02);
    if (moved) {
      FUZZ_CHECK(mediaId == media->MediaId && bytes % bs == 0 && lba < kCapacity && bytes / bs <= kCapacity - lba,
                 "an invalid request was reported done");
      ReadDisk(model, lba, bytes / bs, bs, request);
      const uint8_t *onDisk = request.data();
      FUZZ_CHECK(!refusedTarget, "a transfer at a refused address %llx (kind %d, %llu bytes) was reported done",
                 (unsigned long long)target, (int)where, (unsigned long long)bytes);
      FUZZ_CHECK(std::memcmp(onDisk, data, bytes) == 0, "%s of %llu blocks at %llu reported done, data differ",
                 opcode == 0x01 ? "write" : "read", (unsigned long long)(bytes / bs), (unsigned long long)lba);
      ++gTransfersVerified;
    }
    for (size_t i = 0; i < after.size(); i++) {
      if (after[i] == before[i])
        continue;
      const uint64_t at = windowFirst * bs + i;
      const bool inRequest = opcode == 0x01 && lba < kCapacity && at >= lba * bs && at < lba * bs + bytes;
      FUZZ_CHECK(inRequest, "disk byte %zu outside a write changed", i);
    }
    if (opcode != 0x02 && bytes != 0) {
      FUZZ_CHECK(std::memcmp(data, bufferBefore.data(), bytes) == 0, "a write changed the caller's buffer");
    }
    if (refusedTarget && bytes != 0) {
      FUZZ_CHECK(EFI_ERROR(status) && commands == 0, "a transfer at %llx reached the device",
                 (unsigned long long)target);
    }
    if (EFI_ERROR(status) && status != EFI_DEVICE_ERROR && status != EFI_INVALID_PARAMETER &&
        status != EFI_BAD_BUFFER_SIZE && status != EFI_MEDIA_CHANGED && status != EFI_TIMEOUT &&
        status != EFI_ABORTED && status != EFI_OUT_OF_RESOURCES && status != EFI_ACCESS_DENIED &&
        status != EFI_UNSUPPORTED && status != EFI_NOT_READY) {
      fuzz::Fail("unexpected status %llx", (unsigned long long)status);
    }
    p.FreeDxe(buffer);
  }
  p.Mmio().Detach(&model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    FuzzPrp(in);
  } else {
    FuzzTransfer(in);
  }
  return 0;
}
