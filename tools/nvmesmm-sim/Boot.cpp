#include "Boot.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "DiskImage.h"
#include "Legacy/Int13Request.h"
#include "Pi/Protocols.h"
#include "Report.h"
#include "Trace.h"
#include "cmos/CmosHistory.h"
#include "sim/LegacyCaller.h"
#include "sim/NvmeController.h"
#include "sim/SmmPlatform.h"
#include "dxe/DxeNvmePeer.h"
#include "sim/SimPeerEnvironment.h"

// The image entry point, the one symbol an SMM core knows of a driver.
extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The driver's debug sink. Firmware modules announce their entry through the
// same kind of sink; the run drives a few such messages through this one so
// that the CMOS checkpoint trace has a history to show.
VOID DebugMessage(UINT32 Level, const CHAR8 *Format, ...);

namespace tool {

namespace {

constexpr UINT32 kDebugInfo = 0x00000040;
// Placed in the status byte before each INT13 call, so a handler that returns without answering
// shows as "left as set" and not as success.
constexpr uint8_t kUntouchedStatus = 0xEE;
// With --trace every command stays in the model's log for the report.
constexpr size_t kTraceLogLimit = 1u << 22;

// Serves both directions: ParseInt13Result reads these names from the command line and ResultText
// writes them to the JSON, so a result printed there can be given back as an expectation.
const struct {
  const char *name;
  int code;
} kInt13Results[] = {
    {"done", INT13_STATUS_SUCCESS},         {"read-failed", INT13_STATUS_READ_FAILED},
    {"write-failed", INT13_STATUS_WRITE_FAILED}, {"refused", INT13_STATUS_REFUSED},
    {"not-ready", INT13_STATUS_NOT_READY},  {"unsupported", INT13_STATUS_UNSUPPORTED},
    {"no-handler", kExpectNoHandler},
};

// Uses a larger unit only when it divides exactly, so nothing is rounded: 1.5 GiB prints as "1536
// MiB" and 1536 as "1536 bytes".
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

// Identify strings have a fixed width and no terminator, so the length bounds the copy and the
// padding is cut from the end.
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
    // Mixing in the block's own LBA makes neighbouring blocks differ, so data stored at the wrong
    // block fails the comparison.
    for (uint32_t i = 0; i < blockSize; i++)
      block[i] = (uint8_t)(0xA5 ^ (i * 13) ^ (lba + b));
    char tag[32];
    std::snprintf(tag, sizeof tag, "INT13 WRITE LBA %08llX", (unsigned long long)(lba + b));
    // Copied without the terminator, so the pattern follows the tag directly. A block must be
    // large enough for the tag, which is 24 characters for an LBA below 2^32.
    std::memcpy(block, tag, std::strlen(tag));
  }
  return bytes;
}

// The namespace's backing: the generated disk made block by block as it is
// read, or the named image read through (written blocks kept in memory,
// unless --write-through): nothing is copied, however large the disk.
sim::NvmeNamespaceConfig NamespaceConfig(const BootOptions &o) {
  sim::NvmeNamespaceConfig ns;
  ns.nsid = 1;
  ns.blockSize = o.blockSize;
  if (o.imagePath.empty()) {
    const uint32_t blockSize = o.blockSize;
    const uint64_t blocks = o.defaultBlocks;
    ns.capacityBlocks = blocks;
    ns.blockContent = [blockSize, blocks](uint64_t lba, uint8_t *block) {
      const std::vector<uint8_t> content = DefaultBlock(lba, blockSize, blocks);
      std::memcpy(block, content.data(), content.size());
    };
  } else {
    ns.capacityBlocks = 0;  // from the image's size
    ns.imagePath = o.imagePath;
    ns.imageCopyOnWrite = !o.writeThrough;
  }
  switch (o.format) {
    case NamespaceFormat::Plain:
      break;
    case NamespaceFormat::Extended:
      ns.metadataSize = o.metadataSize, ns.extendedLba = true, ns.formatIndex = 1;
      break;
    case NamespaceFormat::Separate:
      ns.metadataSize = o.metadataSize, ns.formatIndex = 1;
      break;
    case NamespaceFormat::Protected:
      ns.metadataSize = o.metadataSize, ns.piType = 1, ns.formatIndex = 2;
      break;
    case NamespaceFormat::ProtectedExtended:
      ns.metadataSize = o.metadataSize, ns.piType = 1, ns.extendedLba = true, ns.formatIndex = 2;
      break;
  }
  return ns;
}

// Reads the format from the record the SMM driver holds and not from the options, so the report
// shows what came through the hand-off.
std::string DescribeFormat(const NVME_NAMESPACE_RECORD &ns) {
  const uint8_t flbas = ns.IdentifyNamespaceData[NVME_IDNS_FLBAS_OFFSET];
  // Format descriptors are four bytes each, so index 2 lies 8 bytes past the first. The metadata
  // size is the low two bytes, little-endian: 08 00 means 8.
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

// What the report and the JSON document say about one step.
struct RequestResult {
  Int13Request request;
  std::string smiStatus;
  int code = -1;  // INT13 status, kExpectNoHandler when no handler took the SMI
  int expected = 0;
  std::string expectedBecause;  // the fault the expectation comes from, in words; empty: the disk decides
  bool expectNoCommand = false;  // refused untouched: the controller was failed before it
  std::string data;  // matched, MISMATCH or -
  uint64_t commands = 0;
  bool asExpected = true;
};

struct NamespaceResult {
  uint32_t nsid = 0;
  uint64_t blocks = 0;
  uint32_t blockSize = 0;
  unsigned drive = 0;
  uint32_t ioAlign = 0;
  std::string format;
};

// The handed-off controller as the driver's SMM record describes it.
struct ControllerResult {
  unsigned number = 0;
  uint64_t bar = 0;
  unsigned versionMajor = 0, versionMinor = 0;
  std::string model, serial;
  unsigned mdts = 0;
  uint64_t maxTransferBytes = 0;  // 0: no limit
  unsigned adminQueueEntries = 0, ioQueueEntries = 0;
  bool inSmram = false;
};

// A logged command and the step of the run it belongs to.
struct CommandRecord {
  sim::NvmeCommandLogEntry entry;
  std::string step;
  uint64_t queueIndex = 0;  // 1-based on its queue after the hand-off, 0 before it
  std::string fault;        // the --fault that took it, if any
};

// One step after the hand-off that may reach the controller (the Identify,
// each request), as the driver went through it.
struct StepRecord {
  std::string name;         // "identify", "request 3"
  std::string description;  // "read LBA 0, 8 blocks", ...
  std::string answer;       // the driver's answer in words
  bool failed = false;
  bool refusedFailed = false;  // expected to be refused untouched: the controller was failed before it
  uint64_t commands = 0;
  uint64_t elapsedTicks = 0;      // PM-timer time the step took
  uint32_t recoveryStateAfter = 0;  // the SMM record's QueueRecoveryState afterwards
};

// The controller as the injected faults leave it, which decides what the
// next step is expected to meet.
enum class Condition { Usable, FatalPending, Failed };

// What the injected faults make of one step.
struct StepVerdict {
  bool fails = false;
  EFI_STATUS status = EFI_SUCCESS;  // the answer expected of ExecuteNvmeCommand
  bool noCommand = false;           // refused without a command reaching the controller
  std::string because;              // empty: no fault touches the step
};

struct RunRecord {
  std::string startUp;
  std::string handOff = "not reached";
  unsigned handOffRecords = 0;
  bool haveController = false;
  ControllerResult controller;
  std::vector<NamespaceResult> namespaces;
  std::string identifyStatus = "not reached";
  std::string identifyExpected = "Success";
  std::string identifyExpectedBecause;
  std::string identifyData = "-";
  bool identifyAsExpected = false;
  std::vector<RequestResult> requests;
  std::vector<StepRecord> steps;
  std::vector<std::string> unreachedFaults;
  std::vector<std::string> violations;
  std::vector<std::string> platformProblems;
  std::vector<std::string> cmos;
  std::vector<CommandRecord> commands;
};

class Boot {
 public:
  explicit Boot(const BootOptions &options) : o_(options) {}
  int Run();

 private:
  void Checkpoint(uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, const char *text);
  bool HandOff();
  void InjectFaults();
  void BootPhases();
  void OtherSmmDriver();
  void Requests();
  void FaultEffects();
  void CmosHistory();
  bool Finish();
  // Takes the commands the model logged since the last call into the
  // record and, with --trace and an indent, prints them.
  void TakeCommands(const std::string &step, const char *indent);
  // With --trace: the trace lines of the commands taken from `first` on.
  void PrintTrace(size_t first, const char *indent) const;
  // What the faults make of the step whose commands are record_.commands
  // from `firstCommand` on; `reachesController`: the step sends commands
  // when nothing is injected. Moves the controller's condition on.
  StepVerdict Judge(size_t firstCommand, bool reachesController, uint64_t blocksNeeded);
  void RecordStep(const std::string &name, const std::string &description, const std::string &answer, bool failed,
                  bool refusedFailed, uint64_t commands, uint64_t startTick);
  bool WriteJson(bool ok) const;

  std::vector<Int13Request> DefaultRequests() const;
  int ExpectedResult(const Int13Request &r) const;
  NVME_CONTROLLER_RECORD *HandedOffRecord() const;
  const FaultSpec *FaultNamed(const std::string &text) const;

  const BootOptions &o_;
  std::unique_ptr<sim::SmmPlatform> platform_;
  std::unique_ptr<sim::NvmeController> model_;
  std::unique_ptr<sim::SimPeerEnvironment> env_;
  NVME_DXE_PEER peer_{};
  uint64_t capacity_ = 0;
  bool ok_ = true;
  RunRecord record_;
  uint64_t commandsTaken_ = 0;
  bool handedOff_ = false;
  uint64_t perQueue_[2] = {};  // commands on the admin queue and I/O queue 1 since the hand-off
  Condition condition_ = Condition::Usable;
  std::string conditionCause_;  // the fault that brought the condition
};

// The time parts are BCD bytes, so 0x14 means 14 and %02X prints them correctly. The clock is set
// first, so that a time read while the message is handled is this one. The text itself is the
// format string and must hold no percent sign.
void Boot::Checkpoint(uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, const char *text) {
  platform_->SetRtcBcd(month, day, hour, minute);
  DebugMessage(kDebugInfo, text);
  std::fprintf(Out(), "  %02X/%02X %02X:%02X  %s\n", month, day, hour, minute, text);
}

NVME_CONTROLLER_RECORD *Boot::HandedOffRecord() const {
  // What another SMM driver sees: the controller protocol's instances; the
  // one with a BAR is the handed-off controller (the other is the default).
  for (const auto &entry : platform_->SmmProtocols(gSmmNvmeControllerProtocolGuid)) {
    auto *record = static_cast<NVME_CONTROLLER_RECORD *>(entry.interface);
    // Matching on the BAR needs peer_ filled in by NvmePeerStart. The result is null when no
    // published record carries that BAR, and callers check for it.
    if (record != nullptr && record->NvmeBarOffset == peer_.Bar)
      return record;
  }
  return nullptr;
}

void Boot::PrintTrace(size_t first, const char *indent) const {
  for (size_t i = first; o_.trace && i < record_.commands.size(); i++) {
    const CommandRecord &c = record_.commands[i];
    std::fprintf(Out(), "%snvme %s%s\n", indent, TraceLine(c.entry).c_str(),
                 c.fault.empty() ? "" : ("  [fault " + c.fault + "]").c_str());
  }
}

void Boot::TakeCommands(const std::string &step, const char *indent) {
  if (!model_)
    return;
  const auto &log = model_->CommandLog();
  const uint64_t seen = model_->CommandsSeen();
  // The log keeps the newest entries; those not yet taken are its tail.
  const uint64_t fresh = seen - commandsTaken_;
  const size_t first = log.size() > fresh ? log.size() - (size_t)fresh : 0;
  for (size_t i = first; i < log.size(); i++) {
    CommandRecord c;
    c.entry = log[i];
    c.step = step;
    if (handedOff_ && c.entry.sqId < 2) {
      c.queueIndex = ++perQueue_[c.entry.sqId];
      for (const FaultSpec &f : o_.faults) {
        if (c.fault.empty() && FaultTakes(f, c.entry.sqId, c.queueIndex))
          c.fault = f.text;
      }
    }
    record_.commands.push_back(c);
    if (indent != nullptr)
      PrintTrace(record_.commands.size() - 1, indent);
  }
  commandsTaken_ = seen;
}

bool Boot::HandOff() {
  std::fprintf(Out(), "\nDXE phase: the DXE NVMe driver brings the controller up and hands it off\n");
  sim::NvmeControllerConfig config;
  config.mdts = o_.mdts;
  config.completionLatencyTicks = o_.latencyTicks;
  if (o_.trace || !o_.jsonPath.empty())
    config.commandLogLimit = kTraceLogLimit;
  model_ = std::make_unique<sim::NvmeController>(platform_->Clock(), config);
  if (!model_->AddNamespace(NamespaceConfig(o_))) {
    std::fprintf(Out(), "  the modelled controller refused the namespace (format, block size or image)\n");
    record_.handOff = "namespace refused by the model";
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
    std::fprintf(Out(), "  controller bring-up failed: %s\n", StatusName(status).c_str());
    TakeCommands("hand-off", "    ");
    record_.handOff = "bring-up failed: " + StatusName(status);
    return false;
  }
  status = NvmePeerHandOff(&peer_);
  std::fprintf(Out(), "  %u records sent through SMM communication (controller, then namespaces): %s\n",
               peer_.HandOffCount, EFI_ERROR(status) ? ("first failure " + StatusName(status)).c_str() : "all accepted");
  TakeCommands("hand-off", "    ");
  record_.handOffRecords = peer_.HandOffCount;
  record_.handOff = EFI_ERROR(status) ? "first failure " + StatusName(status) : "all accepted";

  NVME_CONTROLLER_RECORD *c = HandedOffRecord();
  if (c == nullptr) {
    std::fprintf(Out(), "  no controller record was published under gSmmNvmeControllerProtocolGuid\n");
    record_.handOff = "no controller record published";
    return false;
  }
  const uint8_t mdts = c->IdentifyControllerData[NVME_IDENTIFY_CONTROLLER_MDTS_OFFSET];
  ControllerResult &r = record_.controller;
  record_.haveController = true;
  r.number = options.ControllerNumber;
  r.bar = c->NvmeBarOffset;
  r.versionMajor = c->NvmeVersion >> 16, r.versionMinor = (c->NvmeVersion >> 8) & 0xFF;
  r.model = IdentifyText(c->IdentifyControllerData, 24, 40);
  r.serial = IdentifyText(c->IdentifyControllerData, 4, 20);
  r.mdts = mdts;
  r.maxTransferBytes = mdts ? (uint64_t)c->MemoryPageSizeMin << mdts : 0;
  r.adminQueueEntries = c->AdminSubmissionQueueSize + 1u;
  r.ioQueueEntries = c->Queue1SubmissionQueueSize + 1u;
  r.inSmram = platform_->IsSmramAddress((uint64_t)(uintptr_t)c);
  std::fprintf(Out(), "  controller %u: BAR 0x%llX, NVMe %u.%u, \"%s\" serial %s\n", r.number, (unsigned long long)r.bar,
               r.versionMajor, r.versionMinor, r.model.c_str(), r.serial.c_str());
  std::fprintf(
      Out(), "    MDTS %u (%s a command), admin queues %u entries, I/O queue pair 1 %u entries, SMM copy in SMRAM: %s\n",
      mdts, r.maxTransferBytes ? Bytes(r.maxTransferBytes).c_str() : "no limit", r.adminQueueEntries, r.ioQueueEntries,
      r.inSmram ? "yes" : "no");
  const LIST_ENTRY *head = &c->NamespaceList;
  for (const LIST_ENTRY *l = head->ForwardLink; l != nullptr && l != head; l = l->ForwardLink) {
    const auto *ns = reinterpret_cast<const NVME_NAMESPACE_RECORD *>(reinterpret_cast<const uint8_t *>(l) -
                                                                     VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link));
    const EFI_BLOCK_IO_MEDIA *m = ns->NvmeBlockIO.Media;
    capacity_ = m->LastBlock + 1;
    std::fprintf(Out(), "    namespace %u: %llu blocks of %u bytes (%s), INT13 drive 0x%02X, IoAlign %u\n",
                 ns->NamespaceId, (unsigned long long)capacity_, m->BlockSize,
                 Bytes(capacity_ * m->BlockSize).c_str(), ns->LegacyDeviceNumber, m->IoAlign);
    std::fprintf(Out(), "      format: %s\n", DescribeFormat(*ns).c_str());
    record_.namespaces.push_back(
        {ns->NamespaceId, capacity_, m->BlockSize, ns->LegacyDeviceNumber, m->IoAlign, DescribeFormat(*ns)});
  }
  return !EFI_ERROR(status);
}

void Boot::InjectFaults() {
  // Set even when there are no faults, because the JSON's queue index depends on it as well.
  // HandOff has already taken its own commands, so both counters start at 0 with the next one.
  handedOff_ = true;
  if (o_.faults.empty())
    return;
  std::fprintf(Out(), "\nFaults the controller model injects (commands counted from here on)\n");
  for (const FaultSpec &f : o_.faults) {
    model_->InjectFault(f.fault);
    std::fprintf(Out(), "  %-24s %s\n", f.text.c_str(), DescribeFault(f).c_str());
  }
}

// Signals the three events in boot order and looks after each at what the driver changed. This is
// report only: nothing here touches ok_, and a missing command protocol is caught by
// OtherSmmDriver.
void Boot::BootPhases() {
  std::fprintf(Out(), "\nBoot phases\n");
  platform_->SignalEndOfDxe();
  bool bound = false;
  // Looked up after End of DXE, the event at which the binding is reported. The flag also selects
  // the wording for the legacy boot below.
  for (const auto &h : platform_->SwSmiHandlers()) {
    if (h.active && h.swSmiInputValue == LEGACY_NVME_SW_SMI) {
      bound = true;
      std::fprintf(Out(), "  End of DXE     Legacy BIOS present: software SMI 0x42 -> %s\n",
                   RoutineName(reinterpret_cast<const void *>(h.handler)).c_str());
    }
  }
  if (!bound)
    std::fprintf(Out(), "  End of DXE     no Legacy BIOS: software SMI 0x42 stays unbound\n");

  platform_->SignalReadyToBoot();
  const auto *command =
      static_cast<const SMM_NVME_COMMAND_PROTOCOL *>(platform_->FindSmmProtocol(gSmmNvmeCommandProtocolGuid));
  std::fprintf(Out(), "  Ready to boot  gSmmNvmeCommandProtocolGuid %s; hand-off handler %s\n",
               command ? ("installed, ExecuteNvmeCommand -> " +
                          RoutineName(reinterpret_cast<const void *>(command->ExecuteNvmeCommand)))
                             .c_str()
                       : "NOT installed",
               platform_->ActiveSmiHandlers(gVorSmmNvmeCommunicationGuid) == 0 ? "unregistered" : "STILL registered");

  platform_->SignalLegacyBoot();
  std::fprintf(Out(), "  Legacy boot    %s\n",
               bound ? "INT13 requests are served from now on"
                     : "signalled; without the INT13 service nothing changes");
  TakeCommands("boot phases", "    ");
}

const FaultSpec *Boot::FaultNamed(const std::string &text) const {
  for (const FaultSpec &f : o_.faults) {
    if (f.text == text)
      return &f;
  }
  return nullptr;
}

StepVerdict Boot::Judge(size_t firstCommand, bool reachesController, uint64_t blocksNeeded) {
  StepVerdict v;
  if (!reachesController)
    return v;
  if (condition_ == Condition::Failed) {
    v.fails = true, v.status = EFI_DEVICE_ERROR, v.noCommand = true;
    v.because = conditionCause_ + " left the controller failed: refused without a command";
    return v;
  }
  if (condition_ == Condition::FatalPending) {
    v.fails = true, v.status = EFI_ABORTED;
    v.because = "the controller is fatal since " + conditionCause_ +
                ": its command finds CSTS.CFS set and the controller is marked failed";
    condition_ = Condition::Failed;
    return v;
  }
  bool fatalHere = false;
  uint64_t blocksMoved = 0;
  for (size_t i = firstCommand; i < record_.commands.size(); i++) {
    const CommandRecord &c = record_.commands[i];
    if (IsReadOrWrite(c.entry.sqId, c.entry.entry.Opcode))
      blocksMoved += (c.entry.entry.Cdw12 & NVME_RW_CDW12_NLB_MASK) + 1u;
    const FaultSpec *f = c.fault.empty() ? nullptr : FaultNamed(c.fault);
    if (f == nullptr)
      continue;
    const FaultOutcome o = OutcomeOf(*f, o_.latencyTicks);
    v.because = "fault " + f->text + ": " + o.effect;
    if (o.commandFails) {
      v.fails = true, v.status = o.status;
      if (o.failsController)
        condition_ = Condition::Failed, conditionCause_ = "fault " + f->text;
      return v;
    }
    if (o.fatalAfter && condition_ == Condition::Usable)
      condition_ = Condition::FatalPending, conditionCause_ = "fault " + f->text, fatalHere = true;
  }
  // The step needed a command after the one that left the controller fatal
  // when the blocks moved fall short of the request's: that command fails.
  if (fatalHere && blocksMoved < blocksNeeded) {
    v.fails = true, v.status = EFI_ABORTED;
    v.because += "; the step's next command finds CSTS.CFS set";
    condition_ = Condition::Failed;
  }
  return v;
}

void Boot::RecordStep(const std::string &name, const std::string &description, const std::string &answer,
                      bool failed, bool refusedFailed, uint64_t commands, uint64_t startTick) {
  StepRecord step;
  step.refusedFailed = refusedFailed;
  step.name = name;
  step.description = description;
  step.answer = answer;
  step.failed = failed;
  step.commands = commands;
  step.elapsedTicks = platform_->Clock().Now() - startTick;
  const NVME_CONTROLLER_RECORD *record = HandedOffRecord();
  step.recoveryStateAfter = record != nullptr ? record->QueueRecoveryState : 0;
  record_.steps.push_back(step);
}

void Boot::OtherSmmDriver() {
  std::fprintf(Out(), "\nAnother SMM driver\n");
  SMM_NVME_COMMAND_PROTOCOL *protocol = nullptr;
  EFI_STATUS status =
      platform_->Smst()->SmmLocateProtocol(&gSmmNvmeCommandProtocolGuid, nullptr, reinterpret_cast<VOID **>(&protocol));
  NVME_CONTROLLER_RECORD *record = HandedOffRecord();
  if (EFI_ERROR(status) || protocol == nullptr || record == nullptr) {
    std::fprintf(Out(), "  cannot locate the command protocol: %s\n", StatusName(status).c_str());
    record_.identifyStatus = "command protocol not found: " + StatusName(status);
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
  request.TimeoutMs = kSmmCommandTimeoutMs;
  NVME_COMPLETION_ENTRY completion{};
  const uint64_t before = model_->CommandsSeen();
  const uint64_t startTick = platform_->Clock().Now();
  status = protocol->ExecuteNvmeCommand(record, &request, &completion);
  const uint64_t commands = model_->CommandsSeen() - before;
  const size_t firstCommand = record_.commands.size();
  TakeCommands("identify", nullptr);
  const StepVerdict verdict = Judge(firstCommand, true, 0);
  const EFI_STATUS expected = verdict.fails ? verdict.status : EFI_SUCCESS;
  // The data are compared only when the command was answered as done: a
  // page the driver gave up on proves nothing either way.
  const bool compared = status == EFI_SUCCESS;
  const bool same = compared && std::vector<uint8_t>(data, data + EFI_PAGE_SIZE) == model_->IdentifyControllerData();
  record_.identifyStatus = StatusName(status);
  record_.identifyExpected = StatusName(expected);
  record_.identifyExpectedBecause = verdict.because;
  record_.identifyData = !compared ? "not compared" : same ? "matched" : "MISMATCH";
  record_.identifyAsExpected = status == expected && (!compared || same) && (!verdict.noCommand || commands == 0);
  std::fprintf(Out(), "  Identify controller through ExecuteNvmeCommand: %s, %llu NVMe command%s, data %s%s\n",
               StatusName(status).c_str(), (unsigned long long)commands, commands == 1 ? "" : "s",
               !compared ? "not compared (not answered as done)" : same ? "matched" : "MISMATCH",
               same ? (" (model \"" + IdentifyText(data, 24, 40) + "\")").c_str() : "");
  std::fprintf(Out(), "    expected: %s%s\n",
               record_.identifyAsExpected ? "yes" : ("NO, expected " + record_.identifyExpected).c_str(),
               verdict.because.empty() ? "" : (" (" + verdict.because + ")").c_str());
  PrintTrace(firstCommand, "    ");
  if (!record_.identifyAsExpected)
    ok_ = false;
  RecordStep("identify", "Identify controller through ExecuteNvmeCommand", StatusName(status), EFI_ERROR(status),
             verdict.noCommand, commands, startTick);
  platform_->FreeDxe(data);
}

std::vector<Int13Request> Boot::DefaultRequests() const {
  // Blocks one command can carry: MDTS 5 with 512-byte blocks gives 131072 / 512 = 256, so the
  // large read asks for 384 and must be split. Without a limit 1024 is assumed, giving 1536. The
  // caps below keep it on the disk and within the 16-bit block count.
  const uint64_t perCommand = o_.mdts ? (4096ull << o_.mdts) / o_.blockSize : 1024;
  uint64_t large = perCommand + perCommand / 2;
  if (large > capacity_)
    large = capacity_;
  if (large > 0xFFFF)
    large = 0xFFFF;
  // Covers aligned and unaligned buffers in both directions. The last request starts on the final
  // block and asks for two, so it is expected to fail.
  std::vector<Int13Request> r = {
      {false, 0, 1, false, kExpectDefault, "block 0"},
      {false, 64, 8, true, kExpectDefault, ""},
      {true, 100, 4, false, kExpectDefault, ""},
      {true, 200, 3, true, kExpectDefault, ""},
      {false, 0, (uint16_t)large, false, kExpectDefault, "more than one command's worth"},
      {false, capacity_ ? capacity_ - 1 : 0, 2, false, kExpectDefault, "runs past the last block"},
  };
  return r;
}

// What a request should end with when nothing is injected: served when its
// blocks lie on the disk, the read or write failure code when they run past
// its end, no handler at all on a platform without legacy support.
int Boot::ExpectedResult(const Int13Request &r) const {
  // An expectation given with the request wins over everything, including the missing legacy
  // support below.
  if (r.expect != kExpectDefault)
    return r.expect;
  if (!o_.legacySupport)
    return kExpectNoHandler;
  // The LBA is tested first so that the subtraction cannot wrap. On a disk of 1000 blocks, LBA 999
  // with 2 blocks fails because 2 > 1. A request for no blocks is expected to succeed at any LBA.
  const bool inside = r.lba <= capacity_ && r.blocks <= capacity_ - r.lba;
  if (r.blocks == 0 || inside)
    return INT13_STATUS_SUCCESS;
  return r.write ? INT13_STATUS_WRITE_FAILED : INT13_STATUS_READ_FAILED;
}

void Boot::Requests() {
  const std::vector<Int13Request> requests = o_.requests.empty() ? DefaultRequests() : o_.requests;
  const uint8_t drive = peer_.Options.FirstLegacyDeviceNumber;
  std::fprintf(Out(), "\nINT13 requests to drive 0x%02X (software SMI 0x42, request block found through the EBDA)\n",
               drive);
  std::fprintf(Out(),
               "   # request                              result             data       NVMe commands  expected\n");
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
    const uint64_t startTick = platform_->Clock().Now();
    const sim::LegacyCaller::Outcome outcome = r.write ? caller.Write(drive, r.lba, r.blocks, buffer, kUntouchedStatus)
                                                       : caller.Read(drive, r.lba, r.blocks, buffer, kUntouchedStatus);
    RequestResult result;
    result.request = r;
    result.commands = model_->CommandsSeen() - before;
    result.smiStatus = StatusName(outcome.smiStatus);
    result.code = outcome.smiStatus == EFI_NOT_FOUND ? kExpectNoHandler : outcome.statusCode;

    ++n;
    const size_t firstCommand = record_.commands.size();
    TakeCommands("request " + std::to_string(n), nullptr);
    // The faults decide what a request that would be served meets; an
    // explicit expect= decides its result all the same.
    const int plain = ExpectedResult(Int13Request{r.write, r.lba, r.blocks, r.unaligned, kExpectDefault, ""});
    const StepVerdict verdict = Judge(firstCommand, plain == INT13_STATUS_SUCCESS && r.blocks != 0, r.blocks);
    if (r.expect != kExpectDefault) {
      result.expected = r.expect;
    } else if (verdict.fails) {
      result.expected = r.write ? INT13_STATUS_WRITE_FAILED : INT13_STATUS_READ_FAILED;
      result.expectedBecause = verdict.because;
      result.expectNoCommand = verdict.noCommand;
    } else {
      result.expected = plain;
      result.expectedBecause = verdict.because;
    }
    result.data = "-";
    if (outcome.smiStatus == EFI_SUCCESS && outcome.statusCode == INT13_STATUS_SUCCESS) {
      const std::vector<uint8_t> stored = model_->ReadData(1, r.lba, r.blocks);
      const bool same = r.write ? stored == source : std::memcmp(buffer, stored.data(), bytes) == 0;
      result.data = same ? "matched" : "MISMATCH";
    }
    const bool commandsAsExpected = !result.expectNoCommand || result.commands == 0;
    result.asExpected = result.code == result.expected && result.data != "MISMATCH" && commandsAsExpected;
    if (!result.asExpected)
      ok_ = false;

    char request[64], shown[32], expected[48];
    std::snprintf(request, sizeof request, "%-5s LBA %llu, %u block%s%s", r.write ? "write" : "read",
                  (unsigned long long)r.lba, r.blocks, r.blocks == 1 ? "" : "s", r.unaligned ? ", unaligned" : "");
    if (result.code == kExpectNoHandler) {
      std::snprintf(shown, sizeof shown, "no SMI handler");
    } else {
      std::snprintf(shown, sizeof shown, "0x%02X %s", outcome.statusCode, Int13ResultName(outcome.statusCode));
    }
    if (result.asExpected) {
      std::snprintf(expected, sizeof expected, "yes");
    } else if (result.code != result.expected) {
      std::snprintf(expected, sizeof expected, "NO, expected %s", Int13ResultName(result.expected));
    } else if (!commandsAsExpected) {
      std::snprintf(expected, sizeof expected, "NO, expected no NVMe command");
    } else {
      std::snprintf(expected, sizeof expected, "NO, data differ");
    }
    std::string note = r.note;
    if (note == "block 0" && !r.write && r.lba == 0 && result.data == "matched") {
      note = "block 0: " + DescribeMbr(std::vector<uint8_t>(buffer, buffer + o_.blockSize));
    }
    std::fprintf(Out(), "  %2d %-36s %-18s %-10s %-14llu %s\n", n, request, shown, result.data.c_str(),
                 (unsigned long long)result.commands, expected);
    if (!note.empty() && note != "block 0")
      std::fprintf(Out(), "       (%s)\n", note.c_str());
    if (!result.expectedBecause.empty())
      std::fprintf(Out(), "       (expected %s: %s)\n", Int13ResultName(result.expected), result.expectedBecause.c_str());
    PrintTrace(firstCommand, "       ");  // under the request's row
    char description[64];
    std::snprintf(description, sizeof description, "%s LBA %llu, %u block%s%s", r.write ? "write" : "read",
                  (unsigned long long)r.lba, r.blocks, r.blocks == 1 ? "" : "s", r.unaligned ? ", unaligned" : "");
    RecordStep("request " + std::to_string(n), description, shown, result.code != INT13_STATUS_SUCCESS,
               verdict.noCommand, result.commands, startTick);
    record_.requests.push_back(result);
  }
}

// For each fault: the commands it took, what it was expected to bring, and
// what the driver did: its answer, the time it took, the controller record's
// QueueRecoveryState afterwards, and what the later requests met.
void Boot::FaultEffects() {
  if (o_.faults.empty())
    return;
  std::fprintf(Out(), "\nFaults and what the driver did\n");
  for (const FaultSpec &f : o_.faults) {
    std::vector<uint64_t> taken;
    std::string firstStep;
    for (const CommandRecord &c : record_.commands) {
      if (c.fault == f.text) {
        taken.push_back(c.queueIndex);
        if (firstStep.empty())
          firstStep = c.step;
      }
    }
    std::fprintf(Out(), "  %s\n", f.text.c_str());
    std::fprintf(Out(), "    expected: %s\n", OutcomeOf(f, o_.latencyTicks).effect.c_str());
    if (taken.empty()) {
      std::fprintf(Out(), "    it took no command\n");
      continue;
    }
    size_t at = 0;
    while (at < record_.steps.size() && record_.steps[at].name != firstStep)
      at++;
    char line[320];
    std::snprintf(line, sizeof line, "    took %s command%s %llu%s%s", f.queue == 0 ? "admin" : "I/O",
                  taken.size() == 1 ? "" : "s", (unsigned long long)taken.front(),
                  taken.size() == 1 ? "" : (" to " + std::to_string(taken.back())).c_str(),
                  at < record_.steps.size() ? (", first in " + record_.steps[at].name + " (" +
                                               record_.steps[at].description + ")").c_str()
                                            : "");
    std::fprintf(Out(), "%s\n", line);
    if (at == record_.steps.size())
      continue;
    const StepRecord &step = record_.steps[at];
    std::fprintf(Out(), "    the driver answered %s after %.1f ms; QueueRecoveryState %u afterwards (%s)\n",
                 step.answer.c_str(),
                 (double)step.elapsedTicks * 1000.0 / (double)sim::VirtualClock::kTicksPerSecond,
                 step.recoveryStateAfter, step.recoveryStateAfter == 1 ? "the controller is failed" : "usable");
    size_t failedAt = at;
    while (failedAt < record_.steps.size() && record_.steps[failedAt].recoveryStateAfter != 1)
      failedAt++;
    if (failedAt != at && failedAt < record_.steps.size()) {
      std::fprintf(Out(), "    the controller was marked failed in %s, answered %s\n",
                   record_.steps[failedAt].name.c_str(), record_.steps[failedAt].answer.c_str());
    }
    size_t untouched = 0;
    for (size_t i = failedAt + 1; i < record_.steps.size(); i++)
      untouched += record_.steps[i].refusedFailed && record_.steps[i].failed && record_.steps[i].commands == 0;
    if (failedAt < record_.steps.size() && untouched != 0)
      std::fprintf(Out(), "    %zu later step%s refused, the failed controller left untouched\n", untouched,
                   untouched == 1 ? " was" : "s were");
  }
}

// Also runs when the driver failed to load or the hand-off failed, since the bank belongs to the
// platform and not to the controller.
void Boot::CmosHistory() {
  std::fprintf(Out(), "\nCMOS checkpoint history (extended bank, ports 0x72/0x73)\n");
  for (const std::string &line : cmos::Describe(cmos::Decode(platform_->CmosBank().data()))) {
    std::fprintf(Out(), "  %s\n", line.c_str());
    record_.cmos.push_back(line);
  }
  if (!o_.dumpCmosPath.empty()) {
    FILE *out = std::fopen(o_.dumpCmosPath.c_str(), "wb");
    // The null test comes first, so nothing is written to a file that did not open. A failed dump
    // makes the whole run count as failed.
    const bool written =
        out != nullptr && std::fwrite(platform_->CmosBank().data(), 1, cmos::kBankSize, out) == cmos::kBankSize;
    if (out != nullptr)
      std::fclose(out);
    std::fprintf(Out(), "  bank %s %s\n", written ? "written to" : "could NOT be written to", o_.dumpCmosPath.c_str());
    if (!written)
      ok_ = false;
  }
}

// Takes the last commands, lists faults that never struck and collects violations. The return
// value speaks only for the controller's violations; unreached faults clear ok_ directly, and the
// platform's problems are judged by the Report in Run.
bool Boot::Finish() {
  std::fprintf(Out(), "\nEnd of the run\n");
  bool clean = true;
  // There is no model when the driver's entry point failed, because HandOff was then never called.
  if (model_) {
    TakeCommands("end of the run", "    ");
    for (const FaultSpec &f : o_.faults) {
      const uint64_t seen = perQueue_[f.queue];
      // A fault set for command 5 on a queue that saw 3 never struck, so the run did not test what
      // was asked and counts as failed.
      if (seen < f.command) {
        char line[200];
        std::snprintf(line, sizeof line, "fault %s was never reached: %llu command%s on the %s queue after the hand-off",
                      f.text.c_str(), (unsigned long long)seen, seen == 1 ? "" : "s", f.queue == 0 ? "admin" : "I/O");
        std::fprintf(Out(), "  %s\n", line);
        record_.unreachedFaults.push_back(line);
        ok_ = false;
      }
    }
    for (const auto &v : model_->Violations()) {
      const std::string line = std::string(sim::NvmeViolationName(v.kind)) + " (" + v.detail + ")";
      std::fprintf(Out(), "  controller saw a violation: %s\n", line.c_str());
      record_.violations.push_back(line);
      clean = false;
    }
    if (clean)
      std::fprintf(Out(), "  the controller saw no protocol violation\n");
    // The platform's MMIO map was given a plain pointer to the model, so it must be removed before
    // Run releases the model.
    platform_->Mmio().Detach(model_.get());
  }
  for (const auto &line : platform_->Violations())
    record_.platformProblems.push_back(line);
  for (const auto &line : platform_->CheckSmramIntegrity())
    record_.platformProblems.push_back("SMRAM damaged: " + line);
  return clean;
}

// The name --read/--write ...:expect= takes for an INT13 result.
std::string ResultText(int code) {
  // Codes without a name fall through to hexadecimal, so an untouched status byte appears as 0xEE.
  for (const auto &r : kInt13Results) {
    if (r.code == code)
      return r.name;
  }
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", (unsigned)code);
  return text;
}

// The JSON report, written with nlohmann's library: text in UTF-8 as given
// (a path such as disk-\u00e9.raw stays as it is), numbers as numbers, members
// in the order written.
bool Boot::WriteJson(bool ok) const {
  using Json = nlohmann::ordered_json;
  Json doc;
  doc["tool"] = "nvmesmm-sim";
  doc["result"] = ok ? "as expected" : "problems";
  doc["exit_status"] = ok ? 0 : 1;
  doc["command_timeout_ms"] = kSmmCommandTimeoutMs;  // the driver's, which the expectations follow
  Json &options = doc["options"];
  options["image"] = o_.imagePath.empty() ? Json(nullptr) : Json(o_.imagePath);
  options["writes"] = o_.imagePath.empty() ? "generated disk, in memory"
                      : o_.writeThrough    ? "to the image"
                                           : "kept in memory, the image unchanged";
  options["format"] = FormatName(o_.format);
  options["block_size"] = o_.blockSize;
  if (o_.format != NamespaceFormat::Plain)
    options["metadata"] = o_.metadataSize;
  options["mdts"] = o_.mdts;
  options["io_align"] = o_.ioAlign;
  options["latency_ticks"] = o_.latencyTicks;
  options["legacy_support"] = o_.legacySupport;
  doc["start_up"] = record_.startUp;

  Json &handOff = doc["hand_off"];
  handOff["result"] = record_.handOff;
  handOff["records"] = record_.handOffRecords;
  if (record_.haveController) {
    const ControllerResult &c = record_.controller;
    handOff["controller"] = {{"number", c.number},
                             {"bar", c.bar},
                             {"nvme_version", {{"major", c.versionMajor}, {"minor", c.versionMinor}}},
                             {"model", c.model},
                             {"serial", c.serial},
                             {"mdts", c.mdts},
                             {"max_transfer_bytes", c.maxTransferBytes ? Json(c.maxTransferBytes) : Json(nullptr)},
                             {"admin_queue_entries", c.adminQueueEntries},
                             {"io_queue_entries", c.ioQueueEntries},
                             {"smm_copy_in_smram", c.inSmram}};
  } else {
    handOff["controller"] = nullptr;
  }
  handOff["namespaces"] = Json::array();
  for (const NamespaceResult &ns : record_.namespaces) {
    handOff["namespaces"].push_back({{"nsid", ns.nsid},
                                     {"blocks", ns.blocks},
                                     {"block_size", ns.blockSize},
                                     {"int13_drive", ns.drive},
                                     {"io_align", ns.ioAlign},
                                     {"format", ns.format}});
  }

  doc["identify"] = {{"status", record_.identifyStatus},
                     {"expected", record_.identifyExpected},
                     {"expected_because", record_.identifyExpectedBecause.empty()
                                              ? Json(nullptr)
                                              : Json(record_.identifyExpectedBecause)},
                     {"data", record_.identifyData},
                     {"as_expected", record_.identifyAsExpected}};

  doc["requests"] = Json::array();
  int n = 0;
  for (const RequestResult &r : record_.requests) {
    Json request = {{"index", ++n},
                    {"op", r.request.write ? "write" : "read"},
                    {"lba", r.request.lba},
                    {"blocks", r.request.blocks},
                    {"unaligned", r.request.unaligned},
                    {"smi_status", r.smiStatus},
                    {"status_code", r.code == kExpectNoHandler ? Json(nullptr) : Json(r.code)},
                    {"result", ResultText(r.code)},
                    {"expected", ResultText(r.expected)},
                    {"expected_because", r.expectedBecause.empty() ? Json(nullptr) : Json(r.expectedBecause)}};
    if (r.expectNoCommand)
      request["expected_nvme_commands"] = 0;
    request["data"] = r.data;
    request["nvme_commands"] = r.commands;
    request["as_expected"] = r.asExpected;
    doc["requests"].push_back(request);
  }

  doc["faults"] = Json::array();
  for (const FaultSpec &f : o_.faults) {
    const FaultOutcome outcome = OutcomeOf(f, o_.latencyTicks);
    Json fault = {{"spec", f.text},
                  {"kind", f.kind},
                  {"queue", f.queue == 0 ? "admin" : "io"},
                  {"command", f.command},
                  {"persistent", f.persistent},
                  {"description", DescribeFault(f)},
                  {"expected", {{"command", outcome.commandFails ? "fails" : "served"},
                                {"status", StatusName(outcome.commandFails ? outcome.status : EFI_SUCCESS)},
                                {"controller_after", outcome.failsController ? "failed"
                                                     : outcome.fatalAfter    ? "fatal"
                                                                             : "usable"},
                                {"effect", outcome.effect}}}};
    Json taken = Json::array();
    std::string firstStep;
    for (const CommandRecord &c : record_.commands) {
      if (c.fault == f.text) {
        taken.push_back(c.queueIndex);
        if (firstStep.empty())
          firstStep = c.step;
      }
    }
    fault["commands_taken"] = taken;
    fault["driver"] = nullptr;
    for (const StepRecord &step : record_.steps) {
      if (step.name == firstStep) {
        fault["driver"] = {{"step", step.name},
                           {"answer", step.answer},
                           {"elapsed_ticks", step.elapsedTicks},
                           {"queue_recovery_state_after", step.recoveryStateAfter}};
      }
    }
    doc["faults"].push_back(fault);
  }
  doc["unreached_faults"] = record_.unreachedFaults;

  doc["steps"] = Json::array();
  for (const StepRecord &step : record_.steps) {
    doc["steps"].push_back({{"step", step.name},
                            {"description", step.description},
                            {"answer", step.answer},
                            {"nvme_commands", step.commands},
                            {"elapsed_ticks", step.elapsedTicks},
                            {"queue_recovery_state_after", step.recoveryStateAfter}});
  }

  doc["commands"] = Json::array();
  for (const CommandRecord &c : record_.commands) {
    const auto &e = c.entry.entry;
    Json command = {{"step", c.step}, {"queue", c.entry.sqId}};
    if (c.queueIndex != 0)
      command["index_on_queue"] = c.queueIndex;
    command["cid"] = e.CommandId;
    command["opcode"] = e.Opcode;
    command["name"] = OpcodeName(c.entry.sqId, e.Opcode);
    command["nsid"] = e.Nsid;
    if (IsReadOrWrite(c.entry.sqId, e.Opcode)) {
      command["slba"] = (uint64_t)e.Cdw10 | (uint64_t)e.Cdw11 << 32;
      command["nlb"] = e.Cdw12 & NVME_RW_CDW12_NLB_MASK;
    } else {
      command["cdw10"] = e.Cdw10;
      command["cdw11"] = e.Cdw11;
    }
    command["prp1"] = e.Prp1;
    command["prp2"] = e.Prp2;
    command["mptr"] = e.MetadataPointer;
    command["posted"] = c.entry.posted;
    if (c.entry.posted) {
      command["status"] = c.entry.status;
      command["status_text"] = StatusName(c.entry.status);
      command["latency_ticks"] = LatencyTicks(c.entry);
    }
    command["fetch_tick"] = c.entry.fetchTick;
    if (!c.fault.empty())
      command["fault"] = c.fault;
    doc["commands"].push_back(command);
  }
  doc["violations"] = record_.violations;
  doc["platform_problems"] = record_.platformProblems;
  doc["cmos_history"] = record_.cmos;

  // A path that is not UTF-8 (a file name is any bytes) is written with
  // U+FFFD in place of what is not, rather than failing the report.
  const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (o_.jsonPath == "-") {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  }
  FILE *out = std::fopen(o_.jsonPath.c_str(), "w");
  bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out != nullptr)
    written = std::fclose(out) == 0 && written;
  if (!written)
    std::fprintf(stderr, "nvmesmm-sim: --json %s: cannot write the report there\n", o_.jsonPath.c_str());
  return written;
}

int Boot::Run() {
  sim::PlatformConfig config;
  config.legacyBiosPresent = o_.legacySupport;
  platform_ = std::make_unique<sim::SmmPlatform>(config);
  Report report(*platform_);

  std::fprintf(Out(), "NvmeSmm: a whole boot on the simulated SMM platform\n");
  std::fprintf(
      Out(), "  disk: %s\n",
      o_.imagePath.empty()
          ? "embedded default (MBR at LBA 0, a tagged pattern in every block)"
          : (o_.imagePath + (o_.writeThrough ? " (writes go to it)"
                                             : " (read through; writes kept in memory, the image is not changed)"))
                .c_str());
  std::fprintf(Out(), "  namespace format %s, %u-byte blocks, MDTS %u, IoAlign %u, legacy support %s\n",
               FormatName(o_.format), o_.blockSize, o_.mdts, o_.ioAlign, o_.legacySupport ? "on" : "off");
  if (o_.latencyTicks != 0)
    std::fprintf(Out(), "  every command completes %llu PM-timer ticks after its doorbell\n",
                 (unsigned long long)o_.latencyTicks);

  std::fprintf(Out(), "\nModule-entry messages through the debug sink (an earlier boot, then this one)\n");
  Checkpoint(0x05, 0x14, 0x09, 0x28, "PEICORE.ENTRY([6B2B7E1D-9C4A-4F31-A8E2-3D5C0F1A7B90])");
  Checkpoint(0x05, 0x14, 0x09, 0x29, "DxeCore.ENTRY([D0C3A1F2-5E47-4B86-9A13-7F2E6C4B8D05])");
  Checkpoint(0x05, 0x15, 0x18, 0x41, "PEICORE.ENTRY([6B2B7E1D-9C4A-4F31-A8E2-3D5C0F1A7B90])");
  Checkpoint(0x05, 0x15, 0x18, 0x41, "DxeCore.ENTRY([D0C3A1F2-5E47-4B86-9A13-7F2E6C4B8D05])");
  Checkpoint(0x05, 0x15, 0x18, 0x42, "NvmeSmm.ENTRY([3F6A9C12-8B5D-4E70-B1A4-C92D7E5F0368])");

  report.BeforeLoad();
  const EFI_STATUS status = ModuleEntry(platform_->ImageHandle(), platform_->SystemTable());
  report.StartUp(status);
  record_.startUp = StatusName(status);
  if (EFI_ERROR(status))
    ok_ = false;

  if (ok_ && HandOff()) {
    InjectFaults();
    BootPhases();
    OtherSmmDriver();
    Requests();
    FaultEffects();
  } else {
    ok_ = false;
  }
  CmosHistory();
  const bool modelClean = Finish();
  const bool platformClean = report.Clean();
  ok_ = ok_ && modelClean && platformClean;
  std::fprintf(Out(), "\nResult: %s\n",
               ok_ ? "the boot went through; every request ended as expected and every completed request's data matched"
                   : "PROBLEMS, see above");
  if (!o_.jsonPath.empty() && !WriteJson(ok_))
    ok_ = false;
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

// Wording for the printed table, with spaces where kInt13Results has hyphens. It also names the
// preset status byte, which the parser does not know by name.
const char *Int13ResultName(int code) {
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
    case kExpectNoHandler:
      return "no SMI handler";
    default:
      return "?";
  }
}

// Written out by hand, so a name added to kInt13Results must be added here too.
const char *Int13ResultNames() {
  return "done, read-failed, write-failed, refused, not-ready, unsupported, no-handler, or a status code 0 to 0xFF";
}

// Tries the names first, then a number. The code is written only when the result is true.
bool ParseInt13Result(const std::string &text, int &code) {
  for (const auto &r : kInt13Results) {
    if (text == r.name) {
      code = r.code;
      return true;
    }
  }
  char *end = nullptr;
  // Base 0 accepts decimal, hexadecimal and octal, so "0x20" is 32 and "010" is 8. The test below
  // turns down an empty text, trailing characters as in "12x", values above 255 and a leading
  // minus, which strtoul would accept.
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (!text.empty() && *end == '\0' && value <= 0xFF && text[0] != '-') {
    code = (int)value;
    return true;
  }
  return false;
}

int RunBoot(const BootOptions &options) {
  if (options.jsonPath == "-")
    SetOut(stderr);
  Boot boot(options);
  return boot.Run();
}

}  // namespace tool
