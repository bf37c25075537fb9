#include "Boot.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "DiskImage.h"
#include "Legacy/Int13Request.h"
#include "Pi/Protocols.h"
#include "Report.h"
#include "cmos/CmosHistory.h"
#include "sim/LegacyCaller.h"
#include "sim/NvmeController.h"
#include "sim/SmmPlatform.h"
#include "sim/peer/DxeNvmePeer.h"
#include "sim/peer/SimPeerEnvironment.h"

// The image entry point, the one symbol an SMM core knows of a driver.
extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The driver's debug sink. Firmware modules announce their entry through the
// same kind of sink; the run drives a few such messages through this one so
// that the CMOS checkpoint trace has a history to show.
VOID DebugMessage(UINT32 Level, const CHAR8 *Format, ...);

namespace tool {

namespace {

constexpr UINT32 kDebugInfo = 0x00000040;
constexpr uint8_t kUntouchedStatus = 0xEE;

const char *Int13ResultName(uint8_t code) {
  switch (code) {
    case INT13_STATUS_SUCCESS:
      return "done";
    case INT13_STATUS_READ_FAILED:
      return "read failed";
    case INT13_STATUS_WRITE_FAILED:
      return "write failed";
    case INT13_STATUS_REFUSED:
      return "refused";
    case INT13_STATUS_NOT_READY:
      return "not ready";
    case INT13_STATUS_UNSUPPORTED:
      return "unsupported";
    case kUntouchedStatus:
      return "left as set";
    default:
      return "?";
  }
}

std::string Bytes(uint64_t n) {
  char text[32];
  if (n >= (1ull << 30) && n % (1ull << 30) == 0) {
    std::snprintf(text, sizeof text, "%llu GiB", (unsigned long long)(n >> 30));
  } else if (n >= (1ull << 20) && n % (1ull << 20) == 0) {
    std::snprintf(text, sizeof text, "%llu MiB", (unsigned long long)(n >> 20));
  } else if (n >= 1024 && n % 1024 == 0) {
    std::snprintf(text, sizeof text, "%llu KiB", (unsigned long long)(n >> 10));
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", (unsigned long long)n);
  }
  return text;
}

std::string IdentifyText(const uint8_t *data, size_t offset, size_t length) {
  std::string text((const char *)data + offset, length);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
    text.pop_back();
  return text;
}

// The data an INT13 write sends: tagged so a reader of the image sees it.
std::vector<uint8_t> WrittenBlocks(uint64_t lba, uint16_t blocks, uint32_t blockSize) {
  std::vector<uint8_t> bytes((size_t)blocks * blockSize);
  for (uint16_t b = 0; b < blocks; b++) {
    uint8_t *block = &bytes[(size_t)b * blockSize];
    for (uint32_t i = 0; i < blockSize; i++)
      block[i] = (uint8_t)(0xA5 ^ (i * 13) ^ (lba + b));
    char tag[32];
    std::snprintf(tag, sizeof tag, "INT13 WRITE LBA %08llX", (unsigned long long)(lba + b));
    std::memcpy(block, tag, std::strlen(tag));
  }
  return bytes;
}

sim::NvmeNamespaceConfig NamespaceConfig(const BootOptions &o, const std::string &image) {
  sim::NvmeNamespaceConfig ns;
  ns.Nsid = 1;
  ns.BlockSize = o.blockSize;
  ns.CapacityBlocks = 0;  // from the image's size
  ns.ImagePath = image;
  switch (o.format) {
    case NamespaceFormat::Plain:
      break;
    case NamespaceFormat::Extended:
      ns.MetadataSize = o.metadataSize, ns.ExtendedLba = true, ns.FormatIndex = 1;
      break;
    case NamespaceFormat::Separate:
      ns.MetadataSize = o.metadataSize, ns.FormatIndex = 1;
      break;
    case NamespaceFormat::Protected:
      ns.MetadataSize = o.metadataSize, ns.PiType = 1, ns.FormatIndex = 2;
      break;
    case NamespaceFormat::ProtectedExtended:
      ns.MetadataSize = o.metadataSize, ns.PiType = 1, ns.ExtendedLba = true, ns.FormatIndex = 2;
      break;
  }
  return ns;
}

std::string DescribeFormat(const NVME_NAMESPACE_RECORD &ns) {
  const uint8_t flbas = ns.IdentifyNamespaceData[NVME_IDNS_FLBAS_OFFSET];
  const uint8_t *lbaf = &ns.IdentifyNamespaceData[NVME_IDNS_LBAF_OFFSET + 4 * (flbas & NVME_IDNS_FLBAS_FORMAT_MASK)];
  const unsigned ms = (unsigned)(lbaf[0] | lbaf[1] << 8);
  const unsigned pi = ns.IdentifyNamespaceData[NVME_IDNS_DPS_OFFSET] & NVME_IDNS_DPS_TYPE_MASK;
  char text[160];
  if (ms == 0) {
    std::snprintf(text, sizeof text, "plain, no metadata");
  } else {
    std::snprintf(text, sizeof text, "%u bytes of metadata %s", ms,
                  ns.ExtendedLBA != nullptr ? "inline (extended LBA, through ExtendedLBA)"
                                            : "apart (separate, through MetaDataBlock)");
  }
  std::string out = text;
  if (pi != 0) {
    std::snprintf(text, sizeof text, ", protection type %u (PRACT: the controller makes and strips it)", pi);
    out += text;
  }
  return out;
}

class Boot {
 public:
  Boot(const BootOptions &options, const std::string &image) : o_(options), image_(image) {}
  int Run();

 private:
  void Checkpoint(uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, const char *text);
  bool HandOff();
  void BootPhases();
  void OtherSmmDriver();
  void Requests();
  void CmosHistory();
  bool Finish();

  std::vector<Int13Request> DefaultRequests() const;
  NVME_CONTROLLER_RECORD *HandedOffRecord() const;

  const BootOptions &o_;
  std::string image_;
  std::unique_ptr<sim::SmmPlatform> platform_;
  std::unique_ptr<sim::NvmeController> model_;
  std::unique_ptr<sim::SimPeerEnvironment> env_;
  NVME_DXE_PEER peer_{};
  uint64_t capacity_ = 0;
  bool ok_ = true;
};

void Boot::Checkpoint(uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, const char *text) {
  platform_->SetRtcBcd(month, day, hour, minute);
  DebugMessage(kDebugInfo, text);
  std::printf("  %02X/%02X %02X:%02X  %s\n", month, day, hour, minute, text);
}

NVME_CONTROLLER_RECORD *Boot::HandedOffRecord() const {
  // What another SMM driver sees: the controller protocol's instances; the
  // one with a BAR is the handed-off controller (the other is the default).
  for (const auto &entry : platform_->SmmProtocols(gSmmNvmeControllerProtocolGuid)) {
    auto *record = static_cast<NVME_CONTROLLER_RECORD *>(entry.interface);
    if (record != nullptr && record->NvmeBarOffset == peer_.Bar)
      return record;
  }
  return nullptr;
}

bool Boot::HandOff() {
  std::printf("\nDXE phase: the DXE NVMe driver brings the controller up and hands it off\n");
  sim::NvmeControllerConfig config;
  config.Mdts = o_.mdts;
  model_ = std::make_unique<sim::NvmeController>(platform_->Clock(), config);
  if (!model_->AddNamespace(NamespaceConfig(o_, image_))) {
    std::printf("  the modelled controller refused the namespace (format, block size or image)\n");
    return false;
  }
  sim::SmmPlatform *platform = platform_.get();
  model_->SetSmramPredicate([platform](uint64_t a, uint64_t n) { return platform->OverlapsSmram(a, n); });
  const uint64_t bar = platform_->ReserveMmioRange(model_->RegisterSpaceSize());
  platform_->Mmio().Attach(bar, model_->RegisterSpaceSize(), model_.get());
  env_ = std::make_unique<sim::SimPeerEnvironment>(*platform_);
  NVME_PEER_OPTIONS options;
  NvmePeerDefaultOptions(&options);
  options.MediaIoAlign = o_.ioAlign;
  EFI_STATUS status = NvmePeerStart(&peer_, env_->Env(), bar, &options);
  if (EFI_ERROR(status)) {
    std::printf("  controller bring-up failed: %s\n", StatusName(status).c_str());
    return false;
  }
  status = NvmePeerHandOff(&peer_);
  std::printf("  %u records sent through SMM communication (controller, then namespaces): %s\n", peer_.HandOffCount,
              EFI_ERROR(status) ? ("first failure " + StatusName(status)).c_str() : "all accepted");

  NVME_CONTROLLER_RECORD *c = HandedOffRecord();
  if (c == nullptr) {
    std::printf("  no controller record was published under gSmmNvmeControllerProtocolGuid\n");
    return false;
  }
  const uint8_t mdts = c->IdentifyControllerData[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET];
  const uint64_t maxTransfer = mdts ? (uint64_t)c->MemoryPageSizeMin << mdts : 0;
  std::printf("  controller %u: BAR 0x%llX, NVMe %u.%u, \"%s\" serial %s\n", options.ControllerNumber,
              (unsigned long long)c->NvmeBarOffset, c->NvmeVersion >> 16, (c->NvmeVersion >> 8) & 0xFF,
              IdentifyText(c->IdentifyControllerData, 24, 40).c_str(),
              IdentifyText(c->IdentifyControllerData, 4, 20).c_str());
  std::printf(
      "    MDTS %u (%s a command), admin queues %u entries, I/O queue pair 1 %u entries, SMM copy in SMRAM: %s\n", mdts,
      maxTransfer ? Bytes(maxTransfer).c_str() : "no limit", c->AdminSubmissionQueueSize + 1u,
      c->Queue1SubmissionQueueSize + 1u, platform_->IsSmramAddress((uint64_t)(uintptr_t)c) ? "yes" : "no");
  const LIST_ENTRY *head = &c->NamespaceList;
  for (const LIST_ENTRY *l = head->ForwardLink; l != nullptr && l != head; l = l->ForwardLink) {
    const auto *ns = reinterpret_cast<const NVME_NAMESPACE_RECORD *>(reinterpret_cast<const uint8_t *>(l) -
                                                                     VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
    const EFI_BLOCK_IO_MEDIA *m = ns->NvmeBlockIO.Media;
    capacity_ = m->LastBlock + 1;
    std::printf("    namespace %u: %llu blocks of %u bytes (%s), INT13 drive 0x%02X, IoAlign %u\n", ns->NamespaceId,
                (unsigned long long)capacity_, m->BlockSize, Bytes(capacity_ * m->BlockSize).c_str(),
                ns->LegacyDeviceNumber, m->IoAlign);
    std::printf("      format: %s\n", DescribeFormat(*ns).c_str());
  }
  return !EFI_ERROR(status);
}

void Boot::BootPhases() {
  std::printf("\nBoot phases\n");
  platform_->SignalEndOfDxe();
  bool bound = false;
  for (const auto &h : platform_->SwSmiHandlers()) {
    if (h.active && h.swSmiInputValue == LEGACY_NVME_SW_SMI) {
      bound = true;
      std::printf("  End of DXE     Legacy BIOS present: software SMI 0x42 -> %s\n",
                  RoutineName(reinterpret_cast<const void *>(h.handler)).c_str());
    }
  }
  if (!bound)
    std::printf("  End of DXE     no Legacy BIOS: software SMI 0x42 stays unbound\n");

  platform_->SignalReadyToBoot();
  const auto *command =
      static_cast<const SMM_NVME_COMMAND_PROTOCOL *>(platform_->FindSmmProtocol(gSmmNvmeCommandProtocolGuid));
  std::printf("  Ready to boot  gSmmNvmeCommandProtocolGuid %s; hand-off handler %s\n",
              command ? ("installed, ExecuteNvmeCommand -> " +
                         RoutineName(reinterpret_cast<const void *>(command->ExecuteNvmeCommand)))
                            .c_str()
                      : "NOT installed",
              platform_->ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid) == 0 ? "unregistered" : "STILL registered");

  platform_->SignalLegacyBoot();
  std::printf("  Legacy boot    %s\n",
              bound ? "INT13 requests are served from now on" : "signalled; without the INT13 service nothing changes");
}

void Boot::OtherSmmDriver() {
  std::printf("\nAnother SMM driver\n");
  SMM_NVME_COMMAND_PROTOCOL *protocol = nullptr;
  EFI_STATUS status =
      platform_->Smst()->SmmLocateProtocol(&gSmmNvmeCommandProtocolGuid, nullptr, reinterpret_cast<VOID **>(&protocol));
  NVME_CONTROLLER_RECORD *record = HandedOffRecord();
  if (EFI_ERROR(status) || protocol == nullptr || record == nullptr) {
    std::printf("  cannot locate the command protocol: %s\n", StatusName(status).c_str());
    ok_ = false;
    return;
  }
  sim::DxeOptions page;
  page.align = EFI_PAGE_SIZE;
  auto *data = static_cast<uint8_t *>(platform_->AllocateDxe(EFI_PAGE_SIZE, page));
  NVME_COMMAND_REQUEST request{};
  request.Opcode = NVME_ADMIN_IDENTIFY;
  request.Prp1 = (uint64_t)(uintptr_t)data;
  request.Cdw10 = 1;  // CNS 1: the controller
  request.AdminCommand = 1;
  request.TimeoutMs = 1000;
  NVME_COMPLETION_ENTRY completion{};
  const uint64_t before = model_->CommandsSeen();
  status = protocol->ExecuteNvmeCommand(record, &request, &completion);
  const bool same = std::vector<uint8_t>(data, data + EFI_PAGE_SIZE) == model_->IdentifyControllerData();
  std::printf("  Identify controller through ExecuteNvmeCommand: %s, %llu NVMe command, data %s (model \"%s\")\n",
              StatusName(status).c_str(), (unsigned long long)(model_->CommandsSeen() - before),
              same ? "matched" : "MISMATCH", IdentifyText(data, 24, 40).c_str());
  if (EFI_ERROR(status) || !same)
    ok_ = false;
  platform_->FreeDxe(data);
}

std::vector<Int13Request> Boot::DefaultRequests() const {
  const uint64_t perCommand = o_.mdts ? (4096ull << o_.mdts) / o_.blockSize : 1024;
  uint64_t large = perCommand + perCommand / 2;
  if (large > capacity_)
    large = capacity_;
  if (large > 0xFFFF)
    large = 0xFFFF;
  std::vector<Int13Request> r = {
      {false, 0, 1, false, "block 0"},
      {false, 64, 8, true, ""},
      {true, 100, 4, false, ""},
      {true, 200, 3, true, ""},
      {false, 0, (uint16_t)large, false, "more than one command's worth"},
      {false, capacity_ ? capacity_ - 1 : 0, 2, false, "runs past the last block"},
  };
  return r;
}

void Boot::Requests() {
  const std::vector<Int13Request> requests = o_.requests.empty() ? DefaultRequests() : o_.requests;
  const uint8_t drive = peer_.Options.FirstLegacyDeviceNumber;
  std::printf("\nINT13 requests to drive 0x%02X (software SMI 0x42, request block found through the EBDA)\n", drive);
  std::printf("   # request                              result             data       NVMe commands\n");
  sim::LegacyCaller caller(*platform_);
  const uint64_t unalignedOffset = o_.ioAlign == 1 ? 1 : 2;
  int n = 0;
  for (const Int13Request &r : requests) {
    const uint64_t bytes = (uint64_t)r.blocks * o_.blockSize;
    uint8_t *buffer = caller.AllocateBuffer(bytes ? bytes : 1, r.unaligned ? unalignedOffset : 0);
    std::vector<uint8_t> source;
    if (r.write) {
      source = WrittenBlocks(r.lba, r.blocks, o_.blockSize);
      std::memcpy(buffer, source.data(), source.size());
    } else {
      std::memset(buffer, 0xEE, bytes);
    }
    const uint64_t before = model_->CommandsSeen();
    const sim::LegacyCaller::Outcome outcome = r.write ? caller.Write(drive, r.lba, r.blocks, buffer, kUntouchedStatus)
                                                       : caller.Read(drive, r.lba, r.blocks, buffer, kUntouchedStatus);
    const uint64_t commands = model_->CommandsSeen() - before;

    const char *data = "-";
    if (outcome.smiStatus == EFI_SUCCESS && outcome.statusCode == INT13_STATUS_SUCCESS) {
      const std::vector<uint8_t> stored = model_->ReadData(1, r.lba, r.blocks);
      const bool same = r.write ? stored == source : std::memcmp(buffer, stored.data(), bytes) == 0;
      data = same ? "matched" : "MISMATCH";
      if (!same)
        ok_ = false;
    }
    char request[64], result[32];
    std::snprintf(request, sizeof request, "%-5s LBA %llu, %u block%s%s", r.write ? "write" : "read",
                  (unsigned long long)r.lba, r.blocks, r.blocks == 1 ? "" : "s", r.unaligned ? ", unaligned" : "");
    if (outcome.smiStatus == EFI_NOT_FOUND) {
      std::snprintf(result, sizeof result, "no SMI handler");
    } else {
      std::snprintf(result, sizeof result, "0x%02X %s", outcome.statusCode, Int13ResultName(outcome.statusCode));
    }
    std::string note = r.note;
    if (note == "block 0" && !r.write && r.lba == 0 && data[0] == 'm') {
      note = "block 0: " + DescribeMbr(std::vector<uint8_t>(buffer, buffer + o_.blockSize));
    }
    std::printf("  %2d %-36s %-18s %-10s %llu\n", ++n, request, result, data, (unsigned long long)commands);
    if (!note.empty() && note != "block 0")
      std::printf("       (%s)\n", note.c_str());
  }
}

void Boot::CmosHistory() {
  std::printf("\nCMOS checkpoint history (extended bank, ports 0x72/0x73)\n");
  for (const std::string &line : cmos::Describe(cmos::Decode(platform_->CmosBank().data()))) {
    std::printf("  %s\n", line.c_str());
  }
  if (!o_.dumpCmosPath.empty()) {
    FILE *out = std::fopen(o_.dumpCmosPath.c_str(), "wb");
    const bool written =
        out != nullptr && std::fwrite(platform_->CmosBank().data(), 1, cmos::kBankSize, out) == cmos::kBankSize;
    if (out != nullptr)
      std::fclose(out);
    std::printf("  bank %s %s\n", written ? "written to" : "could NOT be written to", o_.dumpCmosPath.c_str());
    if (!written)
      ok_ = false;
  }
}

bool Boot::Finish() {
  std::printf("\nEnd of the run\n");
  bool clean = true;
  if (model_) {
    for (const auto &v : model_->Violations()) {
      std::printf("  controller saw a violation: %s (%s)\n", sim::NvmeViolationName(v.Kind), v.Detail.c_str());
      clean = false;
    }
    if (clean)
      std::printf("  the controller saw no protocol violation\n");
    platform_->Mmio().Detach(model_.get());
  }
  return clean;
}

int Boot::Run() {
  sim::PlatformConfig config;
  config.legacyBiosPresent = o_.legacySupport;
  platform_ = std::make_unique<sim::SmmPlatform>(config);
  Report report(*platform_);

  std::printf("NvmeSmm: a whole boot on the simulated SMM platform\n");
  std::printf(
      "  disk: %s\n",
      o_.imagePath.empty()
          ? "embedded default (MBR at LBA 0, a tagged pattern in every block)"
          : (o_.imagePath + (o_.writeThrough ? " (writes go to it)" : " (writes go to a private copy)")).c_str());
  std::printf("  namespace format %s, %u-byte blocks, MDTS %u, IoAlign %u, legacy support %s\n", FormatName(o_.format),
              o_.blockSize, o_.mdts, o_.ioAlign, o_.legacySupport ? "on" : "off");

  std::printf("\nModule-entry messages through the debug sink (an earlier boot, then this one)\n");
  Checkpoint(0x05, 0x14, 0x09, 0x28, "PEICORE.ENTRY([6B2B7E1D-9C4A-4F31-A8E2-3D5C0F1A7B90])");
  Checkpoint(0x05, 0x14, 0x09, 0x29, "DxeCore.ENTRY([D0C3A1F2-5E47-4B86-9A13-7F2E6C4B8D05])");
  Checkpoint(0x05, 0x15, 0x18, 0x41, "PEICORE.ENTRY([6B2B7E1D-9C4A-4F31-A8E2-3D5C0F1A7B90])");
  Checkpoint(0x05, 0x15, 0x18, 0x41, "DxeCore.ENTRY([D0C3A1F2-5E47-4B86-9A13-7F2E6C4B8D05])");
  Checkpoint(0x05, 0x15, 0x18, 0x42, "NvmeSmm.ENTRY([3F6A9C12-8B5D-4E70-B1A4-C92D7E5F0368])");

  report.BeforeLoad();
  const EFI_STATUS status = ModuleEntry(platform_->ImageHandle(), platform_->SystemTable());
  report.StartUp(status);
  if (EFI_ERROR(status))
    ok_ = false;

  if (ok_ && HandOff()) {
    BootPhases();
    OtherSmmDriver();
    Requests();
  } else {
    ok_ = false;
  }
  CmosHistory();
  const bool modelClean = Finish();
  const bool platformClean = report.Clean();
  ok_ = ok_ && modelClean && platformClean;
  std::printf("\nResult: %s\n",
              ok_ ? "the boot went through; every completed request's data matched" : "PROBLEMS, see above");
  env_.reset();
  model_.reset();
  return ok_ ? 0 : 1;
}

}  // namespace

const char *FormatName(NamespaceFormat format) {
  switch (format) {
    case NamespaceFormat::Plain:
      return "plain";
    case NamespaceFormat::Extended:
      return "extended";
    case NamespaceFormat::Separate:
      return "separate";
    case NamespaceFormat::Protected:
      return "pi";
    case NamespaceFormat::ProtectedExtended:
      return "pi-extended";
  }
  return "?";
}

int RunBoot(const BootOptions &options) {
  std::string image = options.imagePath;
  bool temporary = false;
  if (options.imagePath.empty() || !options.writeThrough) {
    image = TemporaryPath("nvmesmm-disk");
    temporary = true;
    const bool made = !image.empty() &&
                      (options.imagePath.empty() ? WriteDefaultImage(image, options.blockSize, options.defaultBlocks)
                                                 : CopyFile(options.imagePath, image));
    if (!made) {
      std::fprintf(stderr, "nvmesmm-sim: cannot prepare the disk image%s%s\n", options.imagePath.empty() ? "" : " ",
                   options.imagePath.c_str());
      if (!image.empty())
        std::remove(image.c_str());
      return 2;
    }
  }
  int result;
  {
    Boot boot(options, image);
    result = boot.Run();
  }
  if (temporary)
    std::remove(image.c_str());
  return result;
}

}  // namespace tool
