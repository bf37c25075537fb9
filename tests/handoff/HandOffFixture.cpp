#include "handoff/HandOffFixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Pi/Protocols.h"
#include "core/DriverState.h"
#include "support/SoundRecords.h"

namespace handofftest {

// The offset is logged before it is decoded, so a read of some other register shows up in the log
// too, although it just answers 0.
uint32_t CapRegisters::Read32(uint64_t offset) {
  reads.push_back(offset);
  if (offset == 0) {
    return (uint32_t)cap;
  }
  if (offset == 4) {
    return (uint32_t)(cap >> 32);
  }
  return 0;
}

void HandOffTest::SetUp() {
  PlatformTest::SetUp();
  ASSERT_EQ(RunModuleEntry(), EFI_SUCCESS);
  auto &p = Platform();
  p.SetValidationRefusalStatus(kRefusal);

  registers.cap = kCap;
  bar = p.ReserveMmioRange(kBarWindow);
  p.Mmio().Attach(bar, kBarWindow, &registers);

  auto page = [&p](uint64_t bytes = 4096) { return (uint8_t *)p.AllocateDxe(bytes, {.align = 4096}); };
  identify = page();
  for (int i = 0; i < 4096; i++) {
    identify[i] = (uint8_t)(i * 7 + 1);
  }

  // The sound record every test builds, with values a rule does not look at
  // set around it: stale ones the driver must replace, others it must carry.
  testsupport::SoundControllerBuffers buffers;
  buffers.bar = bar;
  buffers.adminSubmission = page();
  buffers.adminCompletion = page();
  buffers.ioSubmission = page();
  buffers.ioCompletion = page();
  buffers.adminLast = 63;  // 64 x 64 bytes: exactly one page
  buffers.ioLast = 63;
  buffers.legacyBuffer = page();
  buffers.queueState = (NVME_QUEUE_STATE *)p.AllocateDxe(sizeof(NVME_QUEUE_STATE));
  buffers.identifyData = identify;
  NVME_CONTROLLER_RECORD &c = controller;
  c = testsupport::SoundControllerRecord(buffers);
  std::memset(c.Reserved1A4, 0x5A, sizeof(c.Reserved1A4));  // carried unchanged
  c.PciIo = (VOID *)0x1234567;
  c.ControllerHandle = (EFI_HANDLE)0x777;
  c.ControllerCapabilities = 0xDEADBEEFDEADBEEFULL;  // stale: the live CAP wins
  c.TimeOut = 20;
  c.DoorBellStride = 3;  // stale as well
  c.CommandRequest = (NVME_COMMAND_REQUEST *)0x4444;
  c.AdminQueueSetup = (NVME_ADMIN_QUEUE_SETUP)0x1111;
  c.ControllerStop = (NVME_CONTROLLER_STOP)0x2222;
  c.AdminQueuesReady = 1;
  c.ControllerStopped = 1;
  c.RunningInSmm = 0;
  c.NamespaceList.ForwardLink = (LIST_ENTRY *)0x9999;
  c.NamespaceList.BackLink = (LIST_ENTRY *)0x9999;
  c.NvmeVersion = 0x10400;

  media = (EFI_BLOCK_IO_MEDIA *)p.AllocateDxe(sizeof(EFI_BLOCK_IO_MEDIA));
  media->MediaId = 7;
  media->MediaPresent = 1;
  media->BlockSize = 512;
  media->IoAlign = 4;
  media->LastBlock = 2047;

  NVME_NAMESPACE_RECORD &n = ns;
  std::memset(&n, 0, sizeof(n));
  for (int i = 0; i < NVME_IDENTIFY_DATA_SIZE; i++) {
    n.IdentifyNamespaceData[i] = (uint8_t)(i ^ 0x3C);
  }
  // FLBAS reads 0x26 in that pattern: format 6, metadata separate; the
  // builder gives format 6 the media's 512-byte blocks.
  uint8_t *prpList = page();
  uint8_t *extended = page(NVME_METADATA_BUFFER_SIZE);
  uint8_t *metadata = page(NVME_METADATA_BUFFER_SIZE);
  testsupport::MakeNamespaceRecordSound(
      n, {.media = media, .prpList = prpList, .metadata = metadata, .extended = extended, .namespaceId = 1});
  n.NamespaceHandle = (EFI_HANDLE)0x888;
  n.Controller = (NVME_CONTROLLER_RECORD *)0x3333;
  n.Reserved1098 = (VOID *)0xABCDEF;
  n.LegacyDeviceNumber = 0x80;
  n.Link.ForwardLink = (LIST_ENTRY *)0x5555;
  n.Link.BackLink = (LIST_ENTRY *)0x5555;

  ClearMessages();
}

// The leftover check needs the platform, so it runs before the base class takes it down.
void HandOffTest::TearDown() {
  ExpectPlatformClean();
  PlatformTest::TearDown();
}

std::vector<uint8_t> HandOffTest::Body(uint16_t controllerNumber, uint16_t namespaceFlag, uint8_t install,
                                       const void *record, size_t recordSize) {
  return testsupport::HandOffMessage(controllerNumber, namespaceFlag, install, record, recordSize);
}

std::vector<uint8_t> HandOffTest::ControllerBody(uint16_t number) const {
  return Body(number, 0, 0, &controller, sizeof(controller));
}

// Flag 1 announces a namespace record, where ControllerBody sends 0.
std::vector<uint8_t> HandOffTest::NamespaceBody(uint16_t number, uint8_t install) const {
  return Body(number, 1, install, &ns, sizeof(ns));
}

EFI_STATUS HandOffTest::Send(const std::vector<uint8_t> &body) {
  return Platform().CommunicateCopy(gVorSmmNvmeCommunicationGuid, body).status;
}

// EXPECT is used because GoogleTest's fatal ASSERT needs a function returning void. After a failed
// store the result can therefore be null. The number indexes the table directly, so it must stay
// below 32.
NVME_CONTROLLER_RECORD *HandOffTest::StoreController(uint16_t number) {
  EXPECT_EQ(Send(ControllerBody(number)), EFI_SUCCESS);
  EXPECT_NE(gNvmeSmm.ControllerTable[number], nullptr);
  ClearMessages();
  return gNvmeSmm.ControllerTable[number];
}

// Copies bytes instead of keeping pointers, so a change made in place to a stored record is
// noticed as well as a changed table entry.
DriverSnapshot HandOffTest::Snapshot() const {
  DriverSnapshot s;
  const auto *cells = (const uint8_t *)&gNvmeSmm;
  s.cells.assign(cells, cells + sizeof(gNvmeSmm));
  for (NVME_CONTROLLER_RECORD *c : gNvmeSmm.ControllerTable) {
    if (c == nullptr) {
      continue;
    }
    const auto *bytes = (const uint8_t *)c;
    s.controllers.emplace_back(bytes, bytes + sizeof(*c));
    std::vector<const void *> list;
    // The limit of 64 entries ends the walk if damaged links form a loop that does not come back
    // to the head.
    for (LIST_ENTRY *e = c->NamespaceList.ForwardLink; e != &c->NamespaceList && list.size() < 64; e = e->ForwardLink) {
      list.push_back(e);
    }
    s.namespaces.push_back(list);
  }
  // Platform() is not const. The cast serves to read counters and changes nothing in the fixture.
  auto &p = const_cast<HandOffTest *>(this)->Platform();
  s.liveSmramAllocations = p.PoolStats().liveAllocations;
  s.smmProtocols = p.SmmProtocolDb().size();
  return s;
}

std::vector<std::string> HandOffTest::Texts() const {
  std::vector<std::string> out;
  for (const auto &line : Messages()) {
    out.push_back(line.text);
  }
  return out;
}

uint64_t HandOffTest::SmramStart() const { return (uint64_t) const_cast<HandOffTest *>(this)->Platform().SmramBase(0); }

uint64_t HandOffTest::SmramEnd() const {
  return SmramStart() + const_cast<HandOffTest *>(this)->Platform().SmramSize(0);
}

// The result is cut at 511 characters, so a longer expected message would need a larger buffer.
std::string Format(const char *format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// The address is printed as 16 uppercase hex digits, while the length is cut to its low 32 bits to
// match %X.
std::string GuardMemoryMessage(uint64_t address, uint64_t length) {
  return Format("[NvmeSmm]: SMM buffer security violation.\n(Address=%016llX; Size=%X).\n", (unsigned long long)address,
                (unsigned)length);
}

std::string GuardMmioMessage(uint64_t address, uint64_t length) {
  return Format(
      "[NvmeSmm]: SMM buffer security violation.\nBased on GCD map, MMIO Buffer(Address=%016llX; Size=%X) is NOT "
      "in the region where MMIO is allowed.\n",
      (unsigned long long)address, (unsigned)length);
}

// Covers the statuses named here. A test that expects another status in a message needs it added,
// or the expected text will contain a question mark.
const char *StatusName(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS:
      return "Success";
    case EFI_ACCESS_DENIED:
      return "Access Denied";
    case EFI_SECURITY_VIOLATION:
      return "Security Violation";
    case EFI_OUT_OF_RESOURCES:
      return "Out of Resources";
    default:
      return "?";
  }
}

}  // namespace handofftest
