// The INT13 handler NvmeInt13SwSmiHandler over arbitrary request blocks and
// namespace states.
//
// Each input builds a controller model with one to three namespaces of
// fuzzed formats (block size, metadata size, extended or separate metadata,
// protection information) and media alignment, hands them over through the
// DXE peer, takes the boot to a fuzzed phase (End of DXE, maybe Ready to
// boot, maybe Legacy boot), and then raises software SMI 0x42 for a sequence
// of request blocks with any function, sub-function, device number, LBA,
// block count and buffer address (the right buffer, a short one, one that
// runs into a guard page, null, a raw value, in SMRAM or across either end of
// it, in page 0, across 4 GiB, over one of the driver's own shared buffers),
// sometimes with the block itself misplaced the same ways, sometimes with the
// BDA word at 0x40E naming an EBDA in refused memory (the legacy SMRAM
// window, an unmapped page 0, segment 0xFFFF past the first MiB), sometimes
// with a media block size whose product with the count overflows 32 bits,
// and sometimes with a device fault on the next command.
//
// Oracles: SMRAM canaries, platform and model violation logs (a physical
// read of refused memory is one), a tick budget per SMI; of the caller's
// block only StatusCode changes, and only to a result code; a read reported
// done holds the disk's blocks, a write reported done put the caller's
// blocks on the disk; no block outside the request changes; a request whose
// data buffer overlaps one of the driver's shared buffers is refused; a
// request before Legacy boot leaves INT13 inactive.
#include <cstring>

#include "FuzzSupport.h"
#include "bootphase/LegacyInt13.h"
#include "dxe/DxeNvmePeer.h"
#include "sim/LegacyCaller.h"
#include "sim/SimPeerEnvironment.h"

namespace {

constexpr uint64_t kCapacity = 48;
fuzz::Counter gServed("INT13 transfers verified against the disk");
fuzz::Counter gRequests("INT13 requests");
fuzz::Counter gOverlapsRefused("INT13 buffers over the driver's own buffers refused");

struct Disk {
  uint32_t nsid;
  uint32_t blockSize;
};

// Every disk's contents, one after the other, into `all` (whose storage is
// kept from input to input: it is overwritten whole).
void Snapshot(const sim::NvmeController &model, const std::vector<Disk> &disks, std::vector<uint8_t> &all) {
  size_t total = 0;
  for (const Disk &d : disks)
    total += kCapacity * d.blockSize;
  all.resize(total);
  size_t offset = 0;
  for (const Disk &d : disks) {
    FUZZ_CHECK(model.ReadData(d.nsid, 0, kCapacity, all.data() + offset), "namespace %u is gone", d.nsid);
    offset += kCapacity * d.blockSize;
  }
}

// The buffers the DXE side handed over and the driver keeps using: the peer
// built them, so the harness knows them without asking the driver.
struct SharedBuffer {
  const void *p;
  uint64_t len;
};

std::vector<SharedBuffer> DriverBuffers(const NVME_DXE_PEER &peer) {
  const NVME_CONTROLLER_RECORD *c = peer.Controller;
  std::vector<SharedBuffer> out = {
      {c->NvmeDxeSmmDataArea, sizeof(NVME_QUEUE_STATE)},
      {c->AdminSubmissionAligned, c->AdminSubmissionPages * 4096},
      {c->AdminCompletionAligned, c->AdminCompletionPages * 4096},
      {c->Queue1SubmissionAligned, c->Queue1SubmissionPages * 4096},
      {c->Queue1CompletionAligned, c->Queue1CompletionPages * 4096},
      {c->LegacyNvmeBuffer, NVME_LEGACY_BUFFER_SIZE},
  };
  for (uint32_t i = 0; i < peer.NamespaceCount; i++) {
    const NVME_NAMESPACE_RECORD *ns = peer.Namespaces[i];
    out.push_back({ns->PRP2List, NVME_PRP_LIST_PAGE_SIZE});
    if (ns->ExtendedLBA != nullptr)
      out.push_back({ns->ExtendedLBA, NVME_METADATA_BUFFER_SIZE});
    if (ns->MetaDataBlock != nullptr)
      out.push_back({ns->MetaDataBlock, NVME_METADATA_BUFFER_SIZE});
  }
  return out;
}

bool OverlapsAny(const std::vector<SharedBuffer> &buffers, uint64_t address, uint64_t length) {
  for (const SharedBuffer &b : buffers) {
    const uint64_t start = reinterpret_cast<uint64_t>(b.p);
    if (length != 0 && address < start + b.len && start < address + length)
      return true;
  }
  return false;
}

// A hostile 32-bit address for a request block or a data buffer of `length`
// bytes: SMRAM (below 4 GiB on this platform) and across either end of it,
// page 0, across the 4 GiB line, one of the driver's shared buffers.
uint32_t HostileAddress(FuzzedDataProvider &in, sim::SmmPlatform &p, const std::vector<SharedBuffer> &shared,
                        uint64_t length) {
  const size_t range = in.ConsumeBool() ? 1 : 0;
  const uint64_t smram = reinterpret_cast<uint64_t>(p.SmramBase(range));
  const uint64_t end = smram + p.SmramSize(range);
  const uint64_t reach = std::max<uint64_t>(length, 1);
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      return (uint32_t)(smram + in.ConsumeIntegralInRange<uint64_t>(0, p.SmramSize(range) - 1));
    case 1:
      return (uint32_t)(smram - in.ConsumeIntegralInRange<uint64_t>(1, reach));  // runs into SMRAM
    case 2:
      return (uint32_t)(end - in.ConsumeIntegralInRange<uint64_t>(1, std::min<uint64_t>(reach, 64)));  // runs out
    case 3:
      return in.ConsumeIntegralInRange<uint32_t>(0, 4095);  // page 0
    case 4:
      return 0xFFFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 200);  // across 4 GiB
    default: {
      const SharedBuffer &b = shared[in.ConsumeIntegralInRange<size_t>(0, shared.size() - 1)];
      const uint64_t at = reinterpret_cast<uint64_t>(b.p);
      return (uint32_t)(in.ConsumeBool() ? at + in.ConsumeIntegralInRange<uint64_t>(0, b.len - 1)
                                         : at - in.ConsumeIntegralInRange<uint64_t>(1, reach));
    }
  }
}

bool IsResultCode(uint8_t code) {
  return code == INT13_STATUS_SUCCESS || code == INT13_STATUS_READ_FAILED || code == INT13_STATUS_WRITE_FAILED ||
         code == INT13_STATUS_REFUSED || code == INT13_STATUS_NOT_READY || code == INT13_STATUS_UNSUPPORTED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::PlatformConfig config = fuzz::FuzzPlatformConfig();
  config.legacyBiosPresent = true;
  config.smramBelow4G = true;  // a 32-bit request or buffer address can name it
  fuzz::LoadedDriver driver(config);
  sim::SmmPlatform &p = driver.P();
  // SMRAM in the legacy window as well, and now and then no page 0 at all
  // (so no BDA word to read).
  p.RefuseMemory(0xA0000, 0x20000);
  const bool noPageZero = fuzz::Rare(in, 15);
  if (noPageZero)
    p.RefuseMemory(0, 0x1000);
  // Memory that is not mapped is no memory; and, when asked, the caller's
  // block is rewritten the moment its data buffer is checked (another
  // processor may do that during the SMI): the handler must go on with the
  // copy it made.
  uint8_t *rewriteBlock = nullptr;
  bool rewritten = false;
  LEGACY_NVME_REQUEST rewriteWith{};
  p.SetValidationHook([&](sim::ValidationKind kind, uint64_t address, uint64_t length, EFI_STATUS computed) {
    computed = fuzz::RefuseUnbacked(p, kind, address, length, computed);
    if (rewriteBlock != nullptr && address != reinterpret_cast<uint64_t>(rewriteBlock) &&
        !sim::SmmPlatform::IsLowMemory(address, length)) {
      std::memcpy(rewriteBlock, &rewriteWith, sizeof rewriteWith);
      rewriteBlock = nullptr;
      rewritten = true;
    }
    return computed;
  });

  sim::NvmeControllerConfig cc;
  static const uint8_t mdts[] = {0, 1, 2, 5};
  cc.mdts = mdts[in.ConsumeIntegralInRange<int>(0, 3)];
  cc.readyDelayTicks = 100;
  sim::NvmeController model(p.Clock(), cc);
  std::vector<Disk> disks;
  const int namespaces = in.ConsumeIntegralInRange<int>(1, 3);
  for (int i = 0; i < namespaces; i++) {
    sim::NvmeNamespaceConfig ns;
    ns.nsid = (uint32_t)i + 1;
    // Blocks larger than the 4 KiB bounce buffer now and then: a request
    // that would need it is refused.
    ns.blockSize = in.ConsumeBool() ? 512 : (fuzz::Rare(in, 3) ? 8192 : 4096);
    static const uint16_t ms[] = {0, 0, 8, 16};
    ns.metadataSize = ms[in.ConsumeIntegralInRange<int>(0, 3)];
    ns.extendedLba = ns.metadataSize != 0 && in.ConsumeBool();
    ns.piType = ns.metadataSize != 0 && fuzz::Rare(in, 3) ? 1 : 0;
    ns.capacityBlocks = kCapacity;
    if (!model.AddNamespace(ns))
      return 0;
    disks.push_back({ns.nsid, ns.blockSize});
  }
  model.SetSmramPredicate([&p](uint64_t a, uint64_t l) { return p.OverlapsSmram(a, l); });
  const uint64_t bar = p.ReserveMmioRange(model.RegisterSpaceSize());
  p.Mmio().Attach(bar, model.RegisterSpaceSize(), &model);

  sim::SimPeerEnvironment env(p);
  env.SetBelow4G(true);  // the shared buffers where a legacy address reaches them
  NVME_PEER_OPTIONS options;
  NvmePeerDefaultOptions(&options);
  static const uint32_t aligns[] = {0, 1, 2, 4, 9, 12};
  options.MediaIoAlign =
      fuzz::Rare(in, 7) ? in.ConsumeIntegral<uint32_t>() : aligns[in.ConsumeIntegralInRange<int>(0, 5)];
  options.FirstLegacyDeviceNumber = in.ConsumeBool() ? 0x80 : 0x81;
  // Not always the first slot: the slots below it stay empty.
  options.ControllerNumber = in.ConsumeIntegralInRange<uint16_t>(0, 3);
  NVME_DXE_PEER peer{};
  FUZZ_CHECK(NvmePeerStart(&peer, env.Env(), bar, &options) == EFI_SUCCESS, "peer start failed");
  FUZZ_CHECK(NvmePeerHandOff(&peer) == EFI_SUCCESS, "hand-off failed");
  fuzz::CheckModel(model, "bring-up");

  const std::vector<SharedBuffer> shared = DriverBuffers(peer);
  // A media block size whose product with a block count overflows 32 bits.
  if (fuzz::Rare(in, 15)) {
    static const uint32_t huge[] = {0x10000, 0x20000, 0x80000000u};
    NVME_NAMESPACE_RECORD *stored = nullptr;
    FindLegacyNamespace(options.FirstLegacyDeviceNumber, &stored);
    if (stored != nullptr)
      stored->NvmeBlockIO.Media->BlockSize = huge[in.ConsumeIntegralInRange<int>(0, 2)];
  }

  p.SignalEndOfDxe();
  const bool ready = !fuzz::Rare(in, 7);
  const bool legacy = !fuzz::Rare(in, 7);
  if (ready)
    p.SignalReadyToBoot();
  if (legacy)
    p.SignalLegacyBoot();

  sim::LegacyCaller caller(p);
  for (int call = 0; call < 6 && in.remaining_bytes() > 0; call++) {
    LEGACY_NVME_REQUEST r{};
    r.Function = fuzz::Rare(in, 15) ? in.ConsumeIntegral<uint8_t>() : LEGACY_NVME_FUNCTION;
    const int sub = in.ConsumeIntegralInRange<int>(0, 9);
    r.SubFunction = sub < 4   ? (uint8_t)(3 + sub % 2)
                    : sub < 8 ? in.ConsumeIntegralInRange<uint8_t>(0, 13)
                              : in.ConsumeIntegral<uint8_t>();
    r.StatusCode = in.ConsumeIntegral<uint8_t>();
    r.DeviceNumber =
        fuzz::Rare(in, 7) ? in.ConsumeIntegral<uint8_t>() : (uint8_t)(0x80 + in.ConsumeIntegralInRange<int>(0, 3));
    r.Lba = fuzz::Rare(in, 7) ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegralInRange<uint64_t>(0, kCapacity + 1);
    r.BlockCount = fuzz::Rare(in, 15) ? in.ConsumeIntegral<uint16_t>() : in.ConsumeIntegralInRange<uint16_t>(0, 9);
    for (auto &b : r.Reserved19)
      b = in.ConsumeIntegral<uint8_t>();

    // The data buffer: sized for the largest block size, so it fits the
    // request of any namespace the device number may pick.
    const uint64_t blocks = std::min<uint64_t>(r.BlockCount, 16);
    const uint64_t length = blocks * 8192;
    const uint64_t slack = fuzz::Rare(in, 3) ? in.ConsumeIntegralInRange<uint64_t>(1, 4095) : 0;
    sim::DxeOptions end;
    end.below4G = true;
    auto *buffer = static_cast<uint8_t *>(p.AllocateDxe(length + slack, end));
    const std::vector<uint8_t> fill = in.ConsumeBytes<uint8_t>(16);
    for (uint64_t i = 0; i < length + slack; i++)
      buffer[i] = fill.empty() ? (uint8_t)i : fill[i % fill.size()];
    // The buffer's end sits `slack` bytes before the guard page: any block
    // size shorter than 4096 leaves room, and a shorter buffer is chosen below.
    uint64_t address = reinterpret_cast<uint64_t>(buffer);
    switch (in.ConsumeIntegralInRange<int>(0, 12)) {
      case 12:
        address = HostileAddress(in, p, shared, length);
        break;
      case 8:
        address = 0;
        break;
      case 9:
        address = in.ConsumeIntegral<uint32_t>();
        break;
      case 10:
        address += length + slack - in.ConsumeIntegralInRange<uint64_t>(0, 600);
        break;  // runs off the end
      case 11:
        address += in.ConsumeIntegralInRange<uint64_t>(0, 16);
        break;
      default:
        break;
    }
    r.BufferAddress = (uint32_t)address;
    const std::vector<uint8_t> bufferBefore(buffer, buffer + length + slack);

    // A device fault on the next command, now and then.
    if (fuzz::Rare(in, 7)) {
      sim::NvmeFault fault;
      static const sim::NvmeFaultKind kinds[] = {
          sim::NvmeFaultKind::ReturnStatus, sim::NvmeFaultKind::FatalBeforePosting, sim::NvmeFaultKind::StatusHighBits,
          sim::NvmeFaultKind::DropCompletion};
      fault.kind = kinds[in.ConsumeIntegralInRange<int>(0, fuzz::Rare(in, 15) ? 3 : 2)];
      fault.queueId = 1;
      fault.skip = in.ConsumeIntegralInRange<uint32_t>(0, 2);
      fault.sct = in.ConsumeIntegralInRange<uint8_t>(0, 2);
      fault.sc = in.ConsumeIntegralInRange<uint8_t>(1, 0x85);
      fault.value = in.ConsumeIntegral<uint16_t>();
      model.InjectFault(fault);
    }

    static std::vector<uint8_t> diskBefore, diskAfter;
    Snapshot(model, disks, diskBefore);
    const bool int13Before = gNvmeSmm.Int13Active != 0;
    uint8_t blockBefore[sizeof(LEGACY_NVME_REQUEST)];
    std::memcpy(blockBefore, &r, sizeof r);
    const bool rewrite = fuzz::Rare(in, 7);
    if (rewrite) {
      rewriteWith = r;
      rewriteWith.SubFunction = r.SubFunction == 3 ? 4 : 3;
      rewriteWith.BlockCount = 0xFFFF;
      rewriteWith.Lba = 0;
      rewriteWith.BufferAddress = 0x1000;
      rewriteWith.DeviceNumber = (uint8_t)(r.DeviceNumber + 1);
    }
    rewritten = false;
    EFI_STATUS smi;
    const bool hostileBlock = fuzz::Rare(in, 15);
    // The BDA word now and then names an EBDA the platform refuses: the
    // legacy SMRAM window, a segment past the first MiB, page 0.
    static const uint16_t hostileSegments[] = {0xA000, 0xB800, 0xFFFF, 0x0000};
    const bool hostileEbda = fuzz::Rare(in, 15);
    const uint16_t segment = hostileSegments[in.ConsumeIntegralInRange<int>(0, 3)];
    {
      fuzz::TickBudget budget(p, (blocks + 2) * fuzz::CommandBudgetTicks(kSmmCommandTimeoutMs) * 2, "INT13");
      if (hostileEbda) {
        std::memcpy(caller.Block(), &r, sizeof r);
        const uint16_t normal = p.EbdaSegment();
        p.SetEbdaSegment(segment);
        smi = p.RaiseSwSmi(LEGACY_NVME_SW_SMI);
        p.SetEbdaSegment(normal);
      } else if (hostileBlock) {
        // The block published at a hostile address.
        std::memcpy(caller.Block(), &r, sizeof r);
        const uint64_t block = reinterpret_cast<uint64_t>(caller.Block());
        uint32_t where;
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
          case 0:
            where = in.ConsumeIntegral<uint32_t>();
            break;
          case 1:
            where = (uint32_t)(block + in.ConsumeIntegralInRange<uint64_t>(1, 97));
            break;
          default:
            where = HostileAddress(in, p, shared, sizeof(LEGACY_NVME_REQUEST));
            break;
        }
        smi = caller.RaiseWithAddress(where);
      } else {
        if (rewrite)
          rewriteBlock = reinterpret_cast<uint8_t *>(caller.Block());
        smi = caller.Call(r).smiStatus;
        rewriteBlock = nullptr;
        if (rewritten)
          std::memcpy(blockBefore, &rewriteWith, sizeof rewriteWith);
      }
    }
    ++gRequests;
    fuzz::CheckPlatform(p, "INT13");
    fuzz::CheckModel(model, "INT13");
    model.ClearFaults();

    const uint8_t code = caller.Block()->StatusCode;
    // No BDA word, or an EBDA in refused memory: the request is never found.
    const bool unreachable = noPageZero || hostileEbda;
    if (unreachable) {
      FUZZ_CHECK(EFI_ERROR(smi) && gNvmeSmm.Int13Active == (int13Before ? 1 : 0) &&
                     std::memcmp(caller.Block(), &r, sizeof r) == 0,
                 "a request behind refused low memory was served");
    } else if (!hostileBlock) {
      // Only the status byte of the caller's block may change, and only to
      // a result code (or stay as the caller left it).
      uint8_t blockAfter[sizeof(LEGACY_NVME_REQUEST)];
      std::memcpy(blockAfter, caller.Block(), sizeof blockAfter);
      blockAfter[2] = blockBefore[2];
      FUZZ_CHECK(std::memcmp(blockAfter, blockBefore, sizeof blockAfter) == 0, "the request block was rewritten");
      FUZZ_CHECK(code == r.StatusCode || IsResultCode(code), "status code %02x", code);
      if (!legacy) {
        FUZZ_CHECK(code == INT13_STATUS_NOT_READY && smi == EFI_SECURITY_VIOLATION && !gNvmeSmm.Int13Active,
                   "a request before Legacy boot was served");
      }
    }
    (void)int13Before;

    Snapshot(model, disks, diskAfter);
    const bool reachedTransfer = !hostileBlock && !unreachable && r.Function == LEGACY_NVME_FUNCTION &&
                                 (r.SubFunction == 3 || r.SubFunction == 4) && ready && legacy;
    // A buffer over any of the driver's own shared buffers is refused.
    NVME_NAMESPACE_RECORD *addressed = nullptr;
    FindLegacyNamespace(r.DeviceNumber, &addressed);
    if (reachedTransfer && addressed != nullptr && r.BlockCount != 0) {
      const uint64_t bytes = (uint64_t)addressed->NvmeBlockIO.Media->BlockSize * r.BlockCount;
      if (OverlapsAny(shared, r.BufferAddress, bytes)) {
        FUZZ_CHECK(code == INT13_STATUS_REFUSED, "a buffer over the driver's own buffers got %02x", code);
        ++gOverlapsRefused;
      }
    }
    const bool transfer = reachedTransfer && code == INT13_STATUS_SUCCESS;
    // Where the request's blocks lie on the disks, if it was served.
    size_t offset = 0;
    const Disk *disk = nullptr;
    for (size_t i = 0; i < disks.size(); i++) {
      if (r.DeviceNumber == options.FirstLegacyDeviceNumber + i) {
        disk = &disks[i];
        break;
      }
      offset += kCapacity * disks[i].blockSize;
    }
    if (transfer && r.BlockCount != 0) {
      FUZZ_CHECK(disk != nullptr, "a request for device %02x was served", r.DeviceNumber);
      const uint64_t bytes = (uint64_t)r.BlockCount * disk->blockSize;
      FUZZ_CHECK(r.Lba < kCapacity && r.BlockCount <= kCapacity - r.Lba, "a request past the media was served");
      const uint8_t *user = reinterpret_cast<const uint8_t *>((uintptr_t)r.BufferAddress);
      const uint8_t *onDisk = diskAfter.data() + offset + r.Lba * disk->blockSize;
      if (r.SubFunction == 4) {
        FUZZ_CHECK(std::memcmp(onDisk, user, bytes) == 0, "a write reported done is not on the disk");
      } else {
        FUZZ_CHECK(std::memcmp(onDisk, user, bytes) == 0, "a read reported done does not hold the disk's blocks");
      }
      ++gServed;
    }
    // Blocks outside the request never change; a refused or failed request
    // may have written only its own blocks.
    for (size_t i = 0; i < diskAfter.size(); i++) {
      if (diskAfter[i] == diskBefore[i])
        continue;
      const bool inRequest = disk != nullptr && r.SubFunction == 4 && i >= offset + r.Lba * disk->blockSize &&
                             i < offset + (r.Lba + r.BlockCount) * disk->blockSize;
      FUZZ_CHECK(inRequest, "disk byte %zu outside the request changed", i);
    }
    // A read never writes outside the caller's requested range.
    if (!hostileBlock && disk != nullptr) {
      const uint64_t first = r.BufferAddress, last = first + (uint64_t)r.BlockCount * disk->blockSize;
      for (uint64_t i = 0; i < length + slack; i++) {
        const uint64_t at = reinterpret_cast<uint64_t>(buffer) + i;
        if (at >= first && at < last)
          continue;
        FUZZ_CHECK(buffer[i] == bufferBefore[i], "caller byte outside the request changed");
      }
    }
    p.FreeDxe(buffer);
  }
  p.Mmio().Detach(&model);
  return 0;
}
