// The simulated SMM platform: an SMM core (SMRAM arena and pool, protocol
// database with install notifications, SMI handler registration, SMM
// communication, software-SMI dispatch), boot services, the platform
// protocols a driver finds at start-up, and the hardware behind the host
// bus (PM timer, RTC, extended CMOS bank, low memory, MMIO bus).
//
// The tables handed to the driver have the firmware layouts of include/ and
// EFIAPI entries. Since a table entry is a plain function pointer, every
// entry routes to the single live platform instance (Current()); two
// platforms alive at once is a test bug and aborts.
//
// Physical addresses are host addresses: SMRAM, DXE buffers and IoMmu pages
// are host mappings; only the first MiB (BDA, EBDA) lives in a byte array
// reachable through the host bus.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pi/Protocols.h"
#include "Platform/HostBus.h"
#include "Uefi/Tables.h"
#include "sim/Buses.h"
#include "sim/VirtualClock.h"

namespace sim {

// ---- Failure injection --------------------------------------------------------
// One per service. A service consults its control on every call: the call is
// counted, and if a rule matches, the service answers the rule's status
// without doing anything else (no output written, no state changed).
class ServiceControl {
 public:
  // Fail the nth matching call from now on (1 = the next one), once.
  void FailNth(uint64_t n, EFI_STATUS status);
  // Fail the next `count` matching calls.
  void FailNext(uint64_t count, EFI_STATUS status);
  // Fail every matching call until Clear().
  void FailAlways(EFI_STATUS status);
  // Restrict the rules to calls whose GUID argument equals `guid` (services
  // with a GUID argument: locate, install, notify, SMI register). Other calls
  // are still counted in Calls() but never fail.
  void OnlyFor(const EFI_GUID &guid);
  void Clear();

  uint64_t Calls() const { return calls_; }
  uint64_t Failures() const { return failures_; }

  // Used by the platform: counts the call, answers the status to fail with.
  std::optional<EFI_STATUS> Consult(const EFI_GUID *guid = nullptr);

 private:
  enum class Mode { None, Nth, Next, Always };
  Mode mode_ = Mode::None;
  uint64_t remaining_ = 0;  // Nth: matching calls until the one that fails; Next: failures left
  EFI_STATUS status_ = EFI_SUCCESS;
  std::optional<EFI_GUID> only_;
  uint64_t calls_ = 0;
  uint64_t failures_ = 0;
};

enum class Service : int {
  // SMM System Table
  SmmAllocatePool,
  SmmFreePool,
  SmmInstallProtocolInterface,
  SmmRegisterProtocolNotify,
  SmmLocateProtocol,
  SmmHandleProtocol,
  SmiHandlerRegister,
  SmiHandlerUnRegister,
  SmiManage,
  // Boot services
  BsLocateProtocol,
  BsFreePool,
  BsAllocatePool,
  // Protocols
  GetSmstLocation,
  GetCapabilities,
  ValidateMemoryBuffer,
  ValidateMmioBuffer,
  IoMmuAllocateBuffer,
  IoMmuFreeBuffer,
  SwDispatchRegister,
  SwDispatchUnRegister,
  Count
};

// Protocols the platform itself provides; each has a presence switch.
enum class PlatformProtocol : int {
  SmmBase2,          // boot-services DB
  SmmAccess2,        // boot-services DB
  LegacyBios,        // boot-services DB (dummy interface)
  BufferValidation,  // SMM DB
  IoMmu,             // SMM DB
  SwDispatch2,       // SMM DB
  Count
};

// ---- Configuration ----------------------------------------------------------------
struct PlatformConfig {
  // One SMRAM range per entry, each its own host mapping (page-rounded).
  std::vector<uint64_t> smramRangeSizes = {1u << 20};
  // The ranges back to back in one host mapping, in order (adjacent
  // descriptors, as a split TSEG has); otherwise wherever the host maps them.
  bool smramContiguous = false;
  // The ranges in host memory below 4 GiB, so that 32-bit addresses (the
  // legacy request block and its data buffer) can name SMRAM.
  bool smramBelow4G = false;
  uint64_t smramRegionState = EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED | EFI_ALLOCATED;
  // Byte that fills free SMRAM and the slack around allocations.
  uint8_t smramCanary = 0xC5;
  // Canary bytes kept between neighbouring pool allocations (multiple of 16).
  uint64_t smramRedZone = 32;

  // ACPI PM timer.
  uint16_t pmTimerPort = 0x1808;
  uint64_t pmTimerStep = 1;             // ticks the clock advances per 32-bit read
  uint64_t clockStart = 0;              // e.g. 0xFFFFF0 to reach the 24-bit wrap
  bool pmTimerGarbageHighBits = false;  // random bits 31:24 in every read
  uint32_t pmTimerSeed = 1;
  // When set, what the timer port answers instead of the clock: called with
  // the reads so far and the clock (a timer that stopped while the platform
  // goes on, one that reads back and forth). The clock still moves by
  // pmTimerStep per read.
  std::function<uint32_t(uint64_t reads, uint64_t now)> pmTimerReading;
  uint64_t spinHintTicks = 0;  // ticks the clock advances per spin-wait hint

  // Presence switches at construction (see SetPresent for later changes).
  bool smmBase2Present = true;
  bool smmAccess2Present = true;
  bool legacyBiosPresent = false;
  bool bufferValidationPresent = true;
  bool ioMmuPresent = true;
  // IoMmu buffers start on an odd 4 KiB page, never on an 8 KiB boundary:
  // the protocol promises no more than 4 KiB, and a driver that needs more
  // (a controller's memory page of 8 or 16 KiB) must see it does not get it.
  bool ioMmuOddPages = true;
  bool swDispatch2Present = true;

  uint64_t numberOfCpus = 1;
  uint64_t maximumSwiValue = 0xFF;
  uint8_t swSmiCommandPort = 0xB2;  // reported in EFI_SMM_SW_CONTEXT
};

// ---- DXE memory --------------------------------------------------------------------
// Every DXE buffer lies between PROT_NONE guard pages, so an access one byte
// outside it faults at once.
enum class DxeFlush {
  End,    // the buffer's last byte is the last byte before the following guard page
  Start,  // the buffer's first byte is the first byte after the preceding guard page
};
struct DxeOptions {
  uint64_t align = 1;                  // start alignment (power of two); with Flush End the end
                                       // sits as close to the guard page as alignment allows
  bool oddPage = false;                // with Flush Start: the start on an odd 4 KiB page
  std::optional<uint64_t> pageOffset;  // if set: start = page start + offset (overrides flush/align)
  DxeFlush flush = DxeFlush::End;
  bool below4G = false;         // MAP_32BIT: for blocks that carry 32-bit addresses
  std::optional<uint8_t> fill;  // initial contents (default zero)
};

// ---- Records tests read --------------------------------------------------------------
struct SmramStats {
  uint64_t liveAllocations = 0;
  uint64_t bytesInUse = 0;  // requested bytes of live allocations
  uint64_t peakBytesInUse = 0;
  uint64_t totalAllocations = 0;
  uint64_t totalFrees = 0;
};

struct PoolCall {
  EFI_MEMORY_TYPE type;
  UINTN size;
  void *result;  // null when failed
  EFI_STATUS status;
};

struct ProtocolEntry {
  EFI_HANDLE handle;
  EFI_GUID guid;
  void *interface;
  uint64_t sequence;  // install order, from 1
};

struct NotifyRegistration {
  EFI_GUID guid;
  EFI_SMM_NOTIFY_FN function;
  void *registration;  // the token written to the caller's cell
  bool active;
};

struct SmiHandlerEntry {
  EFI_SMM_HANDLER_ENTRY_POINT2 handler;
  bool root;      // registered with a null GUID
  EFI_GUID guid;  // zero for a root handler
  EFI_HANDLE dispatchHandle;
  bool active;
};

struct SwSmiEntry {
  EFI_SMM_HANDLER_ENTRY_POINT2 handler;
  UINTN swSmiInputValue;
  EFI_HANDLE dispatchHandle;
  bool active;
};

struct NotificationFired {
  EFI_GUID guid;
  void *interface;
  EFI_HANDLE handle;
  EFI_SMM_NOTIFY_FN function;
  EFI_STATUS result;
};

enum class ValidationKind { Memory, Mmio };
struct ValidationCall {
  ValidationKind kind;
  uint64_t address;
  uint64_t length;
  EFI_STATUS status;  // what the caller got
};
// Called after the platform computed its answer; returns the status to give.
// Lets a test, e.g., change the caller's buffer after it was checked.
using ValidationHook =
    std::function<EFI_STATUS(ValidationKind, uint64_t address, uint64_t length, EFI_STATUS computed)>;

struct IoMmuCall {
  bool allocate;  // false: FreeBuffer
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memoryType;
  UINTN pages;
  void *hostAddress;  // result of AllocateBuffer / argument of FreeBuffer
  UINT64 attributes;
  EFI_STATUS status;
};

// A page-aligned run of host memory that physical addresses of the
// platform name (see SmmPlatform::HostRanges).
struct HostRange {
  uint64_t base;
  uint64_t length;  // a multiple of the page size
};

struct CommunicateResult {
  EFI_STATUS status;                // last handler's status, EFI_NOT_FOUND when no handler
  UINTN sizeAfter;                  // the size cell after the handlers ran
  uint8_t *buffer;                  // the guarded DXE buffer (valid while the platform lives)
  std::vector<uint8_t> bytesAfter;  // its contents after the handlers ran
};

// ---- The platform ------------------------------------------------------------------------
class SmmPlatform {
 public:
  explicit SmmPlatform(const PlatformConfig &config = {});
  ~SmmPlatform();
  SmmPlatform(const SmmPlatform &) = delete;
  SmmPlatform &operator=(const SmmPlatform &) = delete;

  // The live instance, or null.
  static SmmPlatform *Current();

  // Entry arguments for the driver's ModuleEntry.
  EFI_SYSTEM_TABLE *SystemTable();
  EFI_HANDLE ImageHandle() const;
  EFI_BOOT_SERVICES *BootServices();
  EFI_SMM_SYSTEM_TABLE2 *Smst();

  const PlatformConfig &Config() const { return config_; }

  // ---- Failure injection and switches
  ServiceControl &Control(Service s);
  uint64_t Calls(Service s) const;
  void SetPresent(PlatformProtocol p, bool present);
  bool IsPresent(PlatformProtocol p) const;
  // GetSmstLocation answers this status (and no table) when not success.
  void SetGetSmstLocationStatus(EFI_STATUS s);
  // Status the buffer-validation checks answer for a refused range.
  void SetValidationRefusalStatus(EFI_STATUS s);
  void SetValidationHook(ValidationHook hook);
  // IoMmu AllocateBuffer answers this status: EFI_NOT_READY or a warning
  // (a warning still hands out no buffer; the cell is left as it was).
  // EFI_SUCCESS restores normal behaviour. Errors go through Control().
  void SetIoMmuAllocateStatus(EFI_STATUS s, uint64_t count = UINT64_MAX);

  // ---- SMRAM
  const std::vector<EFI_SMRAM_DESCRIPTOR> &SmramDescriptors() const;
  uint8_t *SmramBase(size_t range) const;
  uint64_t SmramSize(size_t range) const;
  // True when [address, address+length) touches SMRAM or wraps past 2^64;
  // a length of 0 tests the single byte at address.
  bool OverlapsSmram(uint64_t address, uint64_t length) const;
  bool IsSmramAddress(uint64_t address) const;
  const SmramStats &PoolStats() const;
  void ResetPeak();
  // Allocation from the SMRAM pool for the test's own use (e.g. a buffer
  // placed in SMRAM); not counted in PoolStats, not a driver call.
  void *ReserveSmram(uint64_t bytes);
  // Every byte of SMRAM outside live allocations still holds the canary.
  // Answers a description of each damaged run (empty when intact).
  std::vector<std::string> CheckSmramIntegrity() const;
  bool SmramIntact() const { return CheckSmramIntegrity().empty(); }
  bool IsLiveSmmAllocation(const void *p) const;
  uint64_t SmmAllocationSize(const void *p) const;  // 0 if not live

  // ---- Protocol databases
  // Installs into the SMM DB as SmmInstallProtocolInterface does, firing
  // notifications. *handle 0 asks for a new handle.
  EFI_STATUS InstallSmmProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE *handle = nullptr);
  void *FindSmmProtocol(const EFI_GUID &guid) const;  // first installed, or null
  std::vector<ProtocolEntry> SmmProtocols(const EFI_GUID &guid) const;
  const std::vector<ProtocolEntry> &SmmProtocolDb() const;
  void InstallBootProtocol(const EFI_GUID &guid, void *interface);
  void RemoveBootProtocol(const EFI_GUID &guid);
  void *FindBootProtocol(const EFI_GUID &guid) const;

  // ---- Records of calls
  const std::vector<PoolCall> &SmmAllocateCalls() const;
  const std::vector<void *> &SmmFreeCalls() const;
  const std::vector<void *> &BsFreePoolCalls() const;
  const std::vector<EFI_GUID> &BsLocateCalls() const;
  const std::vector<EFI_GUID> &SmmLocateCalls() const;
  const std::vector<NotifyRegistration> &NotifyRegistrations() const;
  const std::vector<NotificationFired> &NotificationsFired() const;
  const std::vector<SmiHandlerEntry> &SmiHandlers() const;
  const std::vector<SwSmiEntry> &SwSmiHandlers() const;
  const std::vector<ValidationCall> &ValidationCalls() const;
  const std::vector<IoMmuCall> &IoMmuCalls() const;
  // Misuse seen by the platform (bad free, double free, ...). Empty when clean.
  const std::vector<std::string> &Violations() const;
  size_t ActiveSmiHandlers(const EFI_GUID &guid) const;
  size_t ActiveNotifications(const EFI_GUID &guid) const;

  // ---- Boot phases: install the protocol in the SMM DB and notify.
  EFI_STATUS SignalEndOfDxe();
  EFI_STATUS SignalReadyToBoot();
  EFI_STATUS SignalLegacyBoot();

  // ---- SMM communication
  // Calls every active handler for `guid` with (dispatch handle, null, body,
  // &size). Answers the last handler's status, EFI_NOT_FOUND without one.
  EFI_STATUS Communicate(const EFI_GUID &guid, void *body, UINTN size, UINTN *sizeAfter = nullptr);
  // Copies `body` into a fresh guarded DXE buffer and communicates. The
  // buffer lives until FreeDxe or the platform's end; long loops (fuzzing)
  // should free it, since each guarded buffer costs three kernel mappings.
  CommunicateResult CommunicateCopy(const EFI_GUID &guid, const std::vector<uint8_t> &body,
                                    const DxeOptions &options = {});
  // Root SMI: the handlers registered with a null GUID.
  EFI_STATUS RaiseRootSmi();

  // ---- Software SMI through SW Dispatch2
  // Runs the handler registered for `value` with its register context and an
  // EFI_SMM_SW_CONTEXT comm buffer. EFI_NOT_FOUND without one.
  EFI_STATUS RaiseSwSmi(uint8_t value, uint8_t dataPort = 0);

  // ---- DXE memory
  void *AllocateDxe(uint64_t bytes, const DxeOptions &options = {});
  void FreeDxe(void *p);
  bool IsDxeBuffer(const void *p, uint64_t length) const;  // inside one live DXE allocation
  // Every run of host memory a physical address can reach right now: the
  // SMRAM ranges and the read-write part of each live DXE, boot-services
  // pool and IoMmu mapping (its guard pages left out), in address order.
  // A program that runs driver code in a CPU emulator maps exactly these,
  // at the same addresses, so what lies outside faults there as it does
  // here. The first MiB is not among them (see LowMemory()).
  std::vector<HostRange> HostRanges() const;

  // ---- Hardware
  VirtualClock &Clock() { return clock_; }
  MmioBus &Mmio() { return mmio_; }
  IoBus &Io() { return io_; }
  // Memory the buffer-validation memory check refuses besides SMRAM and the
  // MMIO windows: a legacy SMRAM window in low memory, a page the platform
  // leaves unmapped. A physical read of such memory (through the host bus)
  // is recorded in Violations(): the driver read what it could not have
  // validated.
  void RefuseMemory(uint64_t base, uint64_t length);
  void ClearRefusedMemory();
  bool IsRefusedMemory(uint64_t address, uint64_t length) const;
  // Registers an MMIO window for the buffer-validation MMIO check (and as
  // refused by the memory check).
  void AddMmioWindow(uint64_t base, uint64_t length);
  void RemoveMmioWindow(uint64_t base);
  // Reserves host address space (PROT_NONE, so a direct dereference faults)
  // of `length` bytes, registers it as an MMIO window and answers its base:
  // a BAR address that can never alias host memory.
  uint64_t ReserveMmioRange(uint64_t length);
  // Attaches a device on the MMIO bus and registers its window.
  void AttachMmioDevice(uint64_t base, uint64_t length, MmioDevice *device);

  // RTC (0x70/0x71): 128 registers; the index write masks bit 7 (NMI).
  void SetRtcRegister(uint8_t index, uint8_t value);
  uint8_t RtcRegister(uint8_t index) const;
  // Values as BCD bytes, e.g. SetRtcBcd(0x12, 0x31, 0x23, 0x59).
  void SetRtcBcd(uint8_t month, uint8_t day, uint8_t hour, uint8_t minute);
  // Extended CMOS bank (0x72/0x73).
  std::array<uint8_t, 256> &CmosBank() { return cmos_; }
  // Every access to ports 0x70..0x73, in order.
  const std::vector<IoBus::Access> &CmosAccessLog() const { return cmosLog_; }
  void ClearCmosAccessLog() { cmosLog_.clear(); }

  // Low memory: the first MiB, read by the host bus PhysicalRead16/32.
  static constexpr uint64_t kLowMemorySize = 1u << 20;
  uint8_t *LowMemory() { return low_; }
  // True when [address, address + length) lies inside the first MiB, the
  // memory the host bus's physical reads reach (never host memory: a direct
  // access there faults).
  static bool IsLowMemory(uint64_t address, uint64_t length) {
    return address < kLowMemorySize && length <= kLowMemorySize - address;
  }
  void WriteLow(uint64_t address, const void *data, uint64_t length);
  void SetEbdaSegment(uint16_t segment);  // the BDA word at 0x40E
  uint16_t EbdaSegment() const;
  uint64_t EbdaAddress() const { return (uint64_t)EbdaSegment() * 16; }

  // Later changes to the PM timer's behaviour (the config sets the start).
  void SetPmTimerStep(uint64_t ticks) { config_.pmTimerStep = ticks; }
  void SetPmTimerGarbageHighBits(bool on) { config_.pmTimerGarbageHighBits = on; }
  void SetPmTimerReading(std::function<uint32_t(uint64_t reads, uint64_t now)> reading) {
    config_.pmTimerReading = std::move(reading);
  }
  void SetSpinHintTicks(uint64_t ticks) { config_.spinHintTicks = ticks; }

  uint64_t PmTimerReads() const { return pmReads_; }
  uint64_t SpinWaitHints() const { return spinHints_; }

  // Public for the EFIAPI and host-bus thunks only.
  void NoteSpinWaitHint();
  struct Impl;
  Impl &impl() { return *impl_; }

 private:
  // The ports and the host bus (HardwarePorts.cpp).
  void AttachHardware();

  PlatformConfig config_;
  VirtualClock clock_;
  MmioBus mmio_;
  IoBus io_;
  std::array<uint8_t, 256> cmos_{};
  std::array<uint8_t, 128> rtc_{};
  std::vector<IoBus::Access> cmosLog_;
  uint8_t *low_ = nullptr;  // kLowMemorySize bytes, a host mapping
  uint64_t pmReads_ = 0;
  uint64_t spinHints_ = 0;
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

}  // namespace sim
