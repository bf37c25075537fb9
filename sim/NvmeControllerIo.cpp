// The simulated controller's I/O: NVM Read, Write, Flush and Dataset
// Management; PRP walking and the DMA checks every transfer passes; separate
// and extended-LBA metadata and end-to-end protection information; and the
// backing store tests read and write directly.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/NvmeControllerModel.h"

namespace sim {

using namespace nvme::sc;

namespace {

// Below this a "physical address" is a null or truncated pointer in the host
// build: the model refuses to touch it rather than crash the test.
constexpr uint64_t kLowestDmaAddress = 0x10000;

// CRC-16 of the T10 DIF guard: polynomial 0x8BB7, no reflection, initial 0.
// A byte at a time through a table of the bitwise steps.
constexpr std::array<uint16_t, 256> kCrc16T10Table = [] {
  std::array<uint16_t, 256> table{};
  for (int byte = 0; byte < 256; byte++) {
    uint16_t crc = (uint16_t)(byte << 8);
    for (int b = 0; b < 8; b++)
      crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x8BB7) : (uint16_t)(crc << 1);
    table[byte] = crc;
  }
  return table;
}();

constexpr uint16_t Crc16T10(const uint8_t *p, size_t n, uint16_t crc = 0) {
  for (size_t i = 0; i < n; i++)
    crc = (uint16_t)((crc << 8) ^ kCrc16T10Table[((crc >> 8) ^ p[i]) & 0xFF]);
  return crc;
}
// The catalogued check value of CRC-16/T10-DIF.
constexpr uint8_t kCrcCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(Crc16T10(kCrcCheckInput, sizeof kCrcCheckInput) == 0xD0DB);

void PutBe16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8), p[1] = (uint8_t)v; }
void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
uint16_t GetBe16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t GetBe32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

}  // namespace

// ---- DMA -------------------------------------------------------------------------------

uint16_t NvmeController::CheckDma(uint16_t qid, uint64_t address, uint64_t length, bool deviceWrites, uint64_t *host) {
  if (host)
    *host = address;
  if (length == 0)
    return kOk;
  if (address < kLowestDmaAddress || address + length < address) {
    Violation(NvmeViolationKind::DmaInvalidAddress, qid, address, "DMA to an address no buffer can have");
    return Generic(kDataTransferError);
  }
  if (translate_) {
    // The IOMMU refuses the cycle: the controller sees a failed transfer.
    const uint64_t behind = translate_(address, length);
    if (behind == 0) {
      Violation(NvmeViolationKind::DmaNotMapped, qid, address, "DMA to a device address nothing is mapped at");
      return Generic(kDataTransferError);
    }
    address = behind;
    if (host)
      *host = behind;
  }
  if (isSmram_ && isSmram_(address, length)) {
    Violation(deviceWrites ? NvmeViolationKind::DmaIntoSmram : NvmeViolationKind::DmaFromSmram, qid, address,
              deviceWrites ? "controller told to write into SMRAM" : "controller told to read from SMRAM");
    // The chipset refuses bus-master cycles into SMRAM; the controller sees a
    // failed transfer.
    return Generic(kDataTransferError);
  }
  return kOk;
}

uint16_t NvmeController::WalkPrps(uint16_t qid, uint64_t prp1, uint64_t prp2, uint64_t length, Segments &out) {
  out.clear();
  if (length == 0)
    return kOk;
  const uint64_t page = PageSize(), mask = page - 1;
  if (prp1 & 3) {
    Violation(NvmeViolationKind::PrpOffsetInvalid, qid, prp1, "PRP1 offset not dword aligned");
    return Generic(kPrpOffsetInvalid);
  }
  const uint64_t first = std::min(length, page - (prp1 & mask));
  out.push_back({prp1, first});
  uint64_t rest = length - first;
  if (rest == 0)
    return kOk;
  if (rest <= page) {
    if (prp2 & mask) {
      Violation(NvmeViolationKind::PrpOffsetInvalid, qid, prp2, "PRP2 data pointer with a page offset");
      return Generic(kPrpOffsetInvalid);
    }
    out.push_back({prp2, rest});
    return kOk;
  }
  // PRP2 points at a list; the list pointer may carry an offset but must be
  // qword aligned. The last slot of a list page chains to the next list page
  // whenever more than one further page is needed.
  if (prp2 & 7) {
    Violation(NvmeViolationKind::PrpOffsetInvalid, qid, prp2, "PRP list pointer not qword aligned");
    return Generic(kPrpOffsetInvalid);
  }
  uint64_t at = prp2;
  while (rest) {
    uint64_t host = 0;
    if (uint16_t s = CheckDma(qid, at, 8, false, &host))
      return s;
    uint64_t entry;
    std::memcpy(&entry, (const void *)host, 8);
    const bool lastSlot = ((at + 8) & mask) == 0;
    if (lastSlot && rest > page) {
      if (entry & 7) {
        Violation(NvmeViolationKind::PrpOffsetInvalid, qid, entry, "chained PRP list pointer not qword aligned");
        return Generic(kPrpOffsetInvalid);
      }
      at = entry;
      continue;
    }
    if (entry & mask) {
      Violation(NvmeViolationKind::PrpOffsetInvalid, qid, entry, "PRP list entry with a page offset");
      return Generic(kPrpOffsetInvalid);
    }
    const uint64_t n = std::min(rest, page);
    out.push_back({entry, n});
    rest -= n;
    at += 8;
  }
  return kOk;
}

uint16_t NvmeController::Gather(uint16_t qid, const Segments &segs, uint8_t *dst) {
  std::vector<uint64_t> hosts(segs.size());
  for (size_t i = 0; i < segs.size(); i++)
    if (uint16_t st = CheckDma(qid, segs[i].first, segs[i].second, false, &hosts[i]))
      return st;
  for (size_t i = 0; i < segs.size(); i++) {
    std::memcpy(dst, (const void *)hosts[i], segs[i].second);
    dst += segs[i].second;
  }
  return kOk;
}

uint16_t NvmeController::Scatter(uint16_t qid, const Segments &segs, const uint8_t *src) {
  std::vector<uint64_t> hosts(segs.size());
  for (size_t i = 0; i < segs.size(); i++)
    if (uint16_t st = CheckDma(qid, segs[i].first, segs[i].second, true, &hosts[i]))
      return st;
  for (size_t i = 0; i < segs.size(); i++) {
    std::memcpy((void *)hosts[i], src, segs[i].second);
    src += segs[i].second;
  }
  return kOk;
}

uint16_t NvmeController::ToHost(uint16_t qid, const nvme::SubmissionEntry &cmd, const uint8_t *data, uint64_t length) {
  const uint64_t mdts = MaxTransferBytes();
  if (mdts && length > mdts) {
    Violation(NvmeViolationKind::TransferBeyondMdts, qid, length, "transfer larger than MDTS");
    return Generic(kInvalidField);
  }
  Segments segs;
  if (uint16_t s = WalkPrps(qid, cmd.Prp1, cmd.Prp2, length, segs))
    return s;
  return Scatter(qid, segs, data);
}

// The host's data of a command that moves them to the controller.
uint16_t NvmeController::FromHost(uint16_t qid, const nvme::SubmissionEntry &cmd, uint8_t *data, uint64_t length) {
  const uint64_t mdts = MaxTransferBytes();
  if (mdts && length > mdts) {
    Violation(NvmeViolationKind::TransferBeyondMdts, qid, length, "transfer larger than MDTS");
    return Generic(kInvalidField);
  }
  Segments segs;
  if (uint16_t s = WalkPrps(qid, cmd.Prp1, cmd.Prp2, length, segs))
    return s;
  return Gather(qid, segs, data);
}

// ---- NVM commands ------------------------------------------------------------------------------

NvmeController::Result NvmeController::Io(uint16_t sqid, const nvme::SubmissionEntry &cmd) {
  Result r;
  using namespace nvme::nvm;
  switch (cmd.Opcode) {
    case kRead:
      return ReadWrite(sqid, cmd, false);
    case kWrite:
      return ReadWrite(sqid, cmd, true);
    case kFlush:
      if (cmd.Nsid != nvme::kBroadcastNsid && !FindNs(cmd.Nsid)) {
        r.status = Generic(kInvalidNamespace);
      } else {
        for (auto &ns : namespaces_)
          if (ns->fd >= 0 && (cmd.Nsid == nvme::kBroadcastNsid || ns->cfg.nsid == cmd.Nsid))
            fsync(ns->fd);
      }
      return r;
    case kDatasetManagement:
      // Hints and deallocation are accepted; the data stay as they were.
      if (!FindNs(cmd.Nsid))
        r.status = Generic(kInvalidNamespace);
      return r;
    default:
      r.status = Generic(kInvalidOpcode);
      return r;
  }
}

NvmeController::Result NvmeController::ReadWrite(uint16_t qid, const nvme::SubmissionEntry &cmd, bool write) {
  using namespace nvme::rw;
  Result r;
  NsState *ns = FindNs(cmd.Nsid);
  if (!ns) {
    r.status = Generic(kInvalidNamespace);
    return r;
  }
  const uint64_t slba = ((uint64_t)cmd.Cdw11 << 32) | cmd.Cdw10;
  const uint64_t nlb = NLB.Get(cmd.Cdw12) + 1;
  const uint64_t cap = ns->cfg.capacityBlocks;
  if (slba >= cap || nlb > cap - slba) {
    r.status = Generic(kLbaOutOfRange);
    return r;
  }
  if (write && ns->cfg.writeProtected) {
    r.status = Generic(kNamespaceWriteProtected);
    return r;
  }
  const uint32_t bs = ns->cfg.blockSize, ms = ns->cfg.metadataSize;
  const uint8_t type = ns->Pi() ? ns->cfg.piType : 0;
  const bool pract = PRACT.IsSet(cmd.Cdw12);
  const uint64_t prchk = PRCHK.Get(cmd.Cdw12);
  // Type 1 ties each block's reference tag to its LBA: a command that asks
  // for the reference check must start from the low 32 bits of its SLBA.
  if (type == 1 && (prchk & kCheckReferenceTag) && cmd.Cdw14 != (uint32_t)slba) {
    r.status = Specific(kInvalidProtectionInformation);
    return r;
  }
  // With PRACT and metadata that is nothing but the protection information,
  // the controller inserts and strips it: no metadata crosses the interface.
  const bool strip = type != 0 && pract && ms == nvme::pi::kSize;
  const uint32_t hostMs = strip ? 0 : ms;
  const bool ext = ns->cfg.extendedLba;
  const uint64_t hostBlock = bs + (ext ? hostMs : 0);
  const uint64_t dataLen = nlb * hostBlock;
  const uint64_t metaLen = ext ? 0 : nlb * hostMs;
  // MDTS counts the metadata of an extended format, also when PRACT keeps
  // them off the host (the strict reading: some controllers count only what
  // crosses, and a host that sizes its commands for this one suits both).
  const uint64_t mdtsLen = nlb * (bs + (ext ? ms : 0));
  const uint64_t mdts = MaxTransferBytes();
  if (mdts && mdtsLen > mdts) {
    Violation(NvmeViolationKind::TransferBeyondMdts, qid, mdtsLen, "transfer larger than MDTS");
    r.status = Generic(kInvalidField);
    return r;
  }
  Segments segs, metaSegs;
  if ((r.status = WalkPrps(qid, cmd.Prp1, cmd.Prp2, dataLen, segs)))
    return r;
  if (metaLen) {
    if (cmd.MetadataPointer & 3) {
      r.status = Generic(kInvalidField);  // a metadata pointer is dword aligned
      return r;
    }
    metaSegs.push_back({cmd.MetadataPointer, metaLen});
  }

  const uint32_t piOff = ns->PiOffset();
  const uint16_t lbat = (uint16_t)LBAT.Get(cmd.Cdw15), lbatm = (uint16_t)LBATM.Get(cmd.Cdw15);
  // The reference tag of block i of the command, whether it is generated or
  // checked: the initial tag of dword 14 counting up one a block for types 1
  // and 2; type 3 keeps the initial tag for every block.
  auto referenceTag = [&](uint64_t i) -> uint32_t { return type == 3 ? cmd.Cdw14 : (uint32_t)(cmd.Cdw14 + i); };
  auto guardOf = [&](const uint8_t *block, const uint8_t *meta) {
    uint16_t crc = Crc16T10(block, bs);
    if (!ns->cfg.piFirstBytes)
      crc = Crc16T10(meta, piOff, crc);  // PI last: it covers the metadata before it
    return crc;
  };
  // Checks the protection information of one block as PRCHK asks.
  auto check = [&](uint64_t i, const uint8_t *block, const uint8_t *meta) -> uint16_t {
    const uint8_t *pi = meta + piOff;
    const uint16_t app = GetBe16(pi + nvme::pi::kAppTag);
    const uint32_t ref = GetBe32(pi + nvme::pi::kRefTag);
    if (app == nvme::pi::kAppTagEscape && (type != 3 || ref == nvme::pi::kRefTagEscape))
      return kOk;  // checking disabled for this block
    if ((prchk & kCheckGuard) && GetBe16(pi + nvme::pi::kGuard) != guardOf(block, meta))
      return Media(kGuardCheckError);
    if ((prchk & kCheckApplicationTag) && ((app ^ lbat) & lbatm))
      return Media(kApplicationTagCheckError);
    if ((prchk & kCheckReferenceTag) && type != 3 && ref != referenceTag(i))
      return Media(kReferenceTagCheckError);
    return kOk;
  };

  std::vector<uint8_t> host(dataLen), hostMeta(metaLen), block(bs), meta(ms);
  if (write) {
    if ((r.status = Gather(qid, segs, host.data())))
      return r;
    if (metaLen && (r.status = Gather(qid, metaSegs, hostMeta.data())))
      return r;
    // Check every block before storing any: a failed check writes nothing.
    std::vector<uint8_t> allData(nlb * bs), allMeta(nlb * ms);
    for (uint64_t i = 0; i < nlb; i++) {
      const uint8_t *src = &host[i * hostBlock];
      std::memcpy(&allData[i * bs], src, bs);
      uint8_t *m = ms ? &allMeta[i * ms] : nullptr;
      if (hostMs)
        std::memcpy(m, ext ? src + bs : &hostMeta[i * ms], ms);
      if (type == 0)
        continue;
      if (pract) {
        uint8_t *pi = m + piOff;
        PutBe16(pi + nvme::pi::kGuard, guardOf(&allData[i * bs], m));
        PutBe16(pi + nvme::pi::kAppTag, lbat);
        PutBe32(pi + nvme::pi::kRefTag, referenceTag(i));
      } else if ((r.status = check(i, &allData[i * bs], m))) {
        return r;
      }
    }
    ns->WriteBlocks(slba, nlb, allData.data());
    if (ms)
      ns->meta.Write(slba * ms, nlb * ms, allMeta.data());
    return r;
  }
  for (uint64_t i = 0; i < nlb; i++) {
    ns->ReadBlocks(slba + i, 1, block.data());
    if (ms)
      ns->meta.Read((slba + i) * ms, ms, meta.data());
    if (type != 0 && (r.status = check(i, block.data(), meta.data())))
      return r;
    uint8_t *dst = &host[i * hostBlock];
    std::memcpy(dst, block.data(), bs);
    if (hostMs)
      std::memcpy(ext ? dst + bs : &hostMeta[i * ms], meta.data(), ms);
  }
  if ((r.status = Scatter(qid, segs, host.data())))
    return r;
  if (metaLen)
    r.status = Scatter(qid, metaSegs, hostMeta.data());
  return r;
}

// ---- Backing store access ---------------------------------------------------------------------

std::vector<uint8_t> NvmeController::ReadData(uint32_t nsid, uint64_t lba, uint64_t blocks) const {
  const NsState *ns = FindNs(nsid);
  if (!ns)
    return {};
  std::vector<uint8_t> out(blocks * ns->cfg.blockSize);
  ns->ReadBlocks(lba, blocks, out.data());
  return out;
}

bool NvmeController::ReadData(uint32_t nsid, uint64_t lba, uint64_t blocks, uint8_t *out) const {
  const NsState *ns = FindNs(nsid);
  if (!ns)
    return false;
  ns->ReadBlocks(lba, blocks, out);
  return true;
}

void NvmeController::WriteData(uint32_t nsid, uint64_t lba, const std::vector<uint8_t> &bytes) {
  NsState *ns = FindNs(nsid);
  if (!ns)
    return;
  std::vector<uint8_t> padded(bytes);
  padded.resize((bytes.size() + ns->cfg.blockSize - 1) / ns->cfg.blockSize * ns->cfg.blockSize, 0);
  ns->WriteBlocks(lba, padded.size() / ns->cfg.blockSize, padded.data());
}

std::vector<uint8_t> NvmeController::ReadMetadata(uint32_t nsid, uint64_t lba, uint64_t blocks) const {
  const NsState *ns = FindNs(nsid);
  if (!ns)
    return {};
  std::vector<uint8_t> out(blocks * ns->cfg.metadataSize);
  ns->meta.Read(lba * ns->cfg.metadataSize, out.size(), out.data());
  return out;
}

void NvmeController::WriteMetadata(uint32_t nsid, uint64_t lba, const std::vector<uint8_t> &bytes) {
  NsState *ns = FindNs(nsid);
  if (!ns || !ns->cfg.metadataSize)
    return;
  ns->meta.Write(lba * ns->cfg.metadataSize, bytes.size(), bytes.data());
}

}  // namespace sim
