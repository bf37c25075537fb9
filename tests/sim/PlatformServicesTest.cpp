// Buffer validation, IoMmu, software SMIs, DXE memory and the hardware
// behind the host bus.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Pi/Protocols.h"
#include "core/HardwareSeam.h"
#include "support/PlatformFixture.h"

namespace {

using sim::Service;

// Drives the simulated platform from the outside, through protocol tables located in the SMST and
// through the port and physical-memory access functions, then reads the platform's own records to
// see what each call left behind. Those records (validation calls, IoMmu calls, CMOS log,
// violations) accumulate over a test, so the counts checked late in a test depend on the calls
// made before them. SMRAM bounds are computed at each call from region 0, so they follow a
// platform replaced by Rebuild. Failures are armed with a count and used up by the next calls to
// that service.
class PlatformServicesTest : public testsupport::PlatformTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a void function; a failed lookup therefore
  // still returns, with a null pointer.
  SMM_BUFFER_VALIDATION_PROTOCOL *Validation() {
    void *p = nullptr;
    EXPECT_EQ(Platform().Smst()->SmmLocateProtocol(&gSmmBufferValidationProtocolGuid, nullptr, &p), EFI_SUCCESS);
    return static_cast<SMM_BUFFER_VALIDATION_PROTOCOL *>(p);
  }
  uint64_t SmramStart() { return reinterpret_cast<uint64_t>(Platform().SmramBase(0)); }
  uint64_t SmramEnd() { return SmramStart() + Platform().SmramSize(0); }  // one past the last byte
};

// SMRAM's address is known at run time, so a case names an anchor and a signed offset from it.
// Anchor 3 counts from zero: offset -16 becomes 0xFFFFFFFFFFFFFFF0.
struct RangeCase {
  const char *name;
  int base;  // 0: below SMRAM, 1: SMRAM start, 2: SMRAM end (one past), 3: absolute
  int64_t offset;
  uint64_t length;
  bool accepted;
};

TEST_F(PlatformServicesTest, MemoryCheckRefusesAnyByteOfSmramAndWrappingRanges) {
  // An empty range is still judged by its address: length 0 is refused inside SMRAM and accepted
  // outside. At the top of the address space, 16 bytes from 2^64 - 16 end exactly at 2^64 and
  // pass, while 17 wrap round to address 1 and are refused.
  const RangeCase cases[] = {
      {"ends just before SMRAM", 1, -16, 16, true},
      {"reaches the first SMRAM byte", 1, -16, 17, false},
      {"first SMRAM byte", 1, 0, 1, false},
      {"last SMRAM byte", 2, -1, 1, false},
      {"starts one past SMRAM", 2, 0, 64, true},
      {"straddles the end", 2, -8, 16, false},
      {"covers all of SMRAM", 1, -4096, 3u << 20, false},
      {"empty range at an SMRAM address", 1, 8, 0, false},
      {"empty range outside", 2, 8, 0, true},
      {"wraps past 2^64", 3, -16, 17, false},
      {"ends exactly at 2^64", 3, -16, 16, true},
      {"longest length", 3, 0x1000, ~0ull, false},
  };
  auto *v = Validation();
  for (const auto &c : cases) {
    uint64_t base = c.base == 1 ? SmramStart() : c.base == 2 ? SmramEnd() : 0;
    // Unsigned addition makes a negative offset step back from the anchor, modulo 2^64.
    uint64_t a = base + (uint64_t)c.offset;
    EFI_STATUS s = v->ValidateMemoryBuffer(a, c.length);
    EXPECT_EQ(s == EFI_SUCCESS, c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(s, EFI_ACCESS_DENIED) << c.name;
    }
  }
  // Refused checks are recorded as well as accepted ones, one entry per call.
  EXPECT_EQ(Platform().ValidationCalls().size(), std::size(cases));
}

TEST_F(PlatformServicesTest, MmioCheckAcceptsOnlyWholeRangesInsideAWindow) {
  uint64_t bar = Platform().ReserveMmioRange(0x4000);
  ASSERT_NE(bar, 0u);
  auto *v = Validation();
  // The window ends at bar + 0x4000: four bytes from 0x3FFC end exactly there, five go one past. A
  // length of ~0 would wrap the end to bar - 1, so comparing a computed end with the window's
  // limit is not enough.
  EXPECT_EQ(v->ValidateMmioBuffer(bar, 0x4000), EFI_SUCCESS);
  EXPECT_EQ(v->ValidateMmioBuffer(bar + 0x3FFC, 4), EFI_SUCCESS);
  EXPECT_NE(v->ValidateMmioBuffer(bar + 0x3FFC, 5), EFI_SUCCESS);
  EXPECT_NE(v->ValidateMmioBuffer(bar - 1, 2), EFI_SUCCESS);
  EXPECT_NE(v->ValidateMmioBuffer(bar, ~0ull), EFI_SUCCESS);
  EXPECT_NE(v->ValidateMmioBuffer(SmramStart(), 4), EFI_SUCCESS);
  // Ordinary memory checks refuse the window.
  EXPECT_NE(v->ValidateMemoryBuffer(bar + 0x100, 4), EFI_SUCCESS);
}

TEST_F(PlatformServicesTest, ValidationCanBeForcedAndHooked) {
  auto *v = Validation();
  void *dxe = Platform().AllocateDxe(64);
  uint64_t a = reinterpret_cast<uint64_t>(dxe);
  // The forced status replaces the result of one call; the next identical call gets the real
  // answer.
  Platform().Control(Service::ValidateMemoryBuffer).FailNext(1, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(v->ValidateMemoryBuffer(a, 64), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(v->ValidateMemoryBuffer(a, 64), EFI_SUCCESS);

  // The hook runs after the check: a caller can change its buffer behind it.
  Platform().SetValidationHook([](sim::ValidationKind, uint64_t address, uint64_t, EFI_STATUS s) {
    // Returning s unchanged keeps the outcome of the check, so the caller sees success although
    // the first byte has changed.
    static_cast<UINT8 *>(reinterpret_cast<void *>(address))[0] = 0x99;
    return s;
  });
  EXPECT_EQ(v->ValidateMemoryBuffer(a, 64), EFI_SUCCESS);
  EXPECT_EQ(static_cast<UINT8 *>(dxe)[0], 0x99);
}

TEST_F(PlatformServicesTest, IoMmuHandsOutPagesOutsideSmramAndInjectsStatuses) {
  void *p = nullptr;
  ASSERT_EQ(Platform().Smst()->SmmLocateProtocol(&gEdkiiIoMmuProtocolGuid, nullptr, &p), EFI_SUCCESS);
  auto *iommu = static_cast<EDKII_IOMMU_PROTOCOL *>(p);
  void *host = nullptr;
  ASSERT_EQ(iommu->AllocateBuffer(iommu, AllocateAnyPages, EfiReservedMemoryType, 2, &host, 0), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(host) % EFI_PAGE_SIZE, 0u);
  EXPECT_FALSE(Platform().OverlapsSmram(reinterpret_cast<uint64_t>(host), 2 * EFI_PAGE_SIZE));
  std::memset(host, 0, 2 * EFI_PAGE_SIZE);
  // A refused free leaves the allocation live, which is why the next call with the right count
  // succeeds and a repeat of it then fails.
  EXPECT_EQ(iommu->FreeBuffer(iommu, 1, host), EFI_INVALID_PARAMETER) << "page count must match";
  EXPECT_EQ(iommu->FreeBuffer(iommu, 2, host), EFI_SUCCESS);
  EXPECT_EQ(iommu->FreeBuffer(iommu, 2, host), EFI_INVALID_PARAMETER);

  // One error and one warning: a warning is non-zero but lacks the error bit, so code testing just
  // for errors would go on to use a buffer it never got. The 0x1000 marker is never dereferenced;
  // it shows that the output pointer was left alone.
  for (EFI_STATUS injected : {EFI_NOT_READY, EFI_WARN_BUFFER_TOO_SMALL}) {
    Platform().SetIoMmuAllocateStatus(injected, 1);
    void *cell = reinterpret_cast<void *>(0x1000);
    EXPECT_EQ(iommu->AllocateBuffer(iommu, AllocateAnyPages, EfiReservedMemoryType, 1, &cell, 0), injected);
    EXPECT_EQ(cell, reinterpret_cast<void *>(0x1000)) << "no buffer comes with " << injected;
  }
  Platform().Control(Service::IoMmuAllocateBuffer).FailNext(1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(iommu->AllocateBuffer(iommu, AllocateAnyPages, EfiReservedMemoryType, 1, &host, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(iommu->AllocateBuffer(iommu, AllocateAnyPages, EfiReservedMemoryType, 1, &host, 0), EFI_SUCCESS);
  const auto &calls = Platform().IoMmuCalls();
  // One allocation, three frees, two injected statuses, one forced failure and one final success
  // make eight: failed calls are logged too.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_TRUE(calls[0].allocate);
  EXPECT_EQ(calls[0].pages, 2u);
  EXPECT_FALSE(calls[1].allocate);
}

struct SwHit {
  EFI_HANDLE dispatch;
  UINTN registeredValue;
  EFI_SMM_SW_CONTEXT context;
  UINTN size;
};
// Global because the handler is a plain function with no pointer to the fixture. It outlives a
// test, so a test using it must clear it first.
std::vector<SwHit> gSwHits;

EFI_STATUS EFIAPI SwHandler(EFI_HANDLE dispatch, const VOID *context, VOID *buffer, UINTN *size) {
  // Copies the contexts and size by value, so the later assertions do not rely on the dispatcher's
  // pointers after the handler returns.
  gSwHits.push_back({dispatch, static_cast<const EFI_SMM_SW_REGISTER_CONTEXT *>(context)->SwSmiInputValue,
                     *static_cast<EFI_SMM_SW_CONTEXT *>(buffer), *size});
  return EFI_SUCCESS;
}

TEST_F(PlatformServicesTest, SoftwareSmiRunsTheHandlerRegisteredForItsValue) {
  gSwHits.clear();
  void *p = nullptr;
  ASSERT_EQ(Platform().Smst()->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, nullptr, &p), EFI_SUCCESS);
  auto *sw = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(p);
  EFI_SMM_SW_REGISTER_CONTEXT ctx{0x42};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(sw->Register(sw, SwHandler, &ctx, &h), EFI_SUCCESS);
  // The refused duplicate must leave h naming the first registration, since h is compared with the
  // dispatched handle and unregistered below.
  EXPECT_EQ(sw->Register(sw, SwHandler, &ctx, &h), EFI_INVALID_PARAMETER) << "one handler per value";
  ctx.SwSmiInputValue = 0x42;

  EXPECT_EQ(Platform().RaiseSwSmi(0x41), EFI_NOT_FOUND);
  // The SMI value arrives as the command port byte and the second argument as the data port byte.
  // The earlier 0x41 must not have reached the handler, hence exactly one hit.
  EXPECT_EQ(Platform().RaiseSwSmi(0x42, 0x07), EFI_SUCCESS);
  ASSERT_EQ(gSwHits.size(), 1u);
  EXPECT_EQ(gSwHits[0].dispatch, h);
  EXPECT_EQ(gSwHits[0].registeredValue, 0x42u);
  EXPECT_EQ(gSwHits[0].context.CommandPort, 0x42);
  EXPECT_EQ(gSwHits[0].context.DataPort, 0x07);
  EXPECT_EQ(gSwHits[0].size, sizeof(EFI_SMM_SW_CONTEXT));
  EXPECT_TRUE(Platform().SmramIntact());

  EXPECT_EQ(sw->UnRegister(sw, h), EFI_SUCCESS);
  EXPECT_EQ(Platform().RaiseSwSmi(0x42), EFI_NOT_FOUND);
  Platform().Control(Service::SwDispatchRegister).FailNext(1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sw->Register(sw, SwHandler, &ctx, &h), EFI_OUT_OF_RESOURCES);
  // The record of the unregistered handler stays in the list, while the duplicate and the forced
  // failure add none.
  EXPECT_TRUE(Platform().SwSmiHandlers().size() == 1);
}

TEST_F(PlatformServicesTest, DxeBuffersSitFlushAgainstTheirGuardPages) {
  // By default the end of the buffer meets the page boundary: 100 bytes begin at page offset 4096
  // - 100 = 3996.
  auto *end = static_cast<UINT8 *>(Platform().AllocateDxe(100));
  EXPECT_EQ((reinterpret_cast<uintptr_t>(end) + 100) % EFI_PAGE_SIZE, 0u);
  sim::DxeOptions start;
  start.flush = sim::DxeFlush::Start;
  auto *front = static_cast<UINT8 *>(Platform().AllocateDxe(100, start));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(front) % EFI_PAGE_SIZE, 0u);
  sim::DxeOptions offset;
  // 0xFF8 + 16 = 0x1008, so eight bytes lie in the first page and eight in the second.
  offset.pageOffset = 0xFF8;
  offset.below4G = true;
  auto *low = static_cast<UINT8 *>(Platform().AllocateDxe(16, offset));
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(low) % EFI_PAGE_SIZE, 0xFF8u);
  EXPECT_LT(reinterpret_cast<uint64_t>(low) + 16, 1ull << 32);
  low[15] = 1;  // crosses into the second page, still inside
  EXPECT_TRUE(Platform().IsDxeBuffer(low, 16));
  EXPECT_FALSE(Platform().IsDxeBuffer(low, 17));
}

using PlatformServicesDeathTest = PlatformServicesTest;

TEST_F(PlatformServicesDeathTest, OneByteOutsideADxeBufferFaults) {
  // Volatile keeps the compiler from dropping accesses whose results go unused, such as the read
  // of front[-1]. Two buffers are needed because 100 bytes can be flush with a page boundary on
  // one side at a time.
  auto *end = static_cast<volatile UINT8 *>(Platform().AllocateDxe(100));
  sim::DxeOptions start;
  start.flush = sim::DxeFlush::Start;
  auto *front = static_cast<volatile UINT8 *>(Platform().AllocateDxe(100, start));
  // The edge bytes inside are touched first, so the deaths below come from the single byte beyond.
  end[99] = 1;
  front[0] = 1;
  EXPECT_DEATH(end[100] = 1, "");
  EXPECT_DEATH((void)front[-1], "");
}

TEST_F(PlatformServicesTest, PmTimerShowsLow24BitsAndAdvancesPerRead) {
  Rebuild([] {
    sim::PlatformConfig c;
    c.clockStart = 0xFFFFFE;
    c.pmTimerStep = 1;
    c.pmTimerGarbageHighBits = true;
    return c;
  }());
  // Each read returns the clock and then steps it by one: 0xFFFFFE, 0xFFFFFF, then 0x1000000,
  // whose low 24 bits are 0. The clock itself does not wrap and ends at 0x1000001. The masks are
  // needed because the upper eight bits carry garbage.
  UINT32 a = IoRead32(0x1808);
  UINT32 b = IoRead32(0x1808);
  UINT32 c = IoRead32(0x1808);
  EXPECT_EQ(a & 0xFFFFFF, 0xFFFFFEu);
  EXPECT_EQ(b & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(c & 0xFFFFFF, 0u) << "the counter wraps at 24 bits";
  EXPECT_EQ(Platform().Clock().Now(), 0x1000001u);
  EXPECT_EQ(Platform().PmTimerReads(), 3u);
  SpinWaitHint();
  EXPECT_EQ(Platform().SpinWaitHints(), 1u);
}

TEST_F(PlatformServicesTest, CmosAndRtcAnswerThroughIndexThenData) {
  // Values are BCD: register 8 is the month and returns 0x12, register 2 the minutes and returns
  // 0x59.
  Platform().SetRtcBcd(0x12, 0x31, 0x23, 0x59);
  IoWrite8(0x70, 0x80 | 8);  // NMI mask bit set: still register 8
  EXPECT_EQ(IoRead8(0x71), 0x12);
  IoWrite8(0x70, 2);
  EXPECT_EQ(IoRead8(0x71), 0x59);
  IoWrite8(0x72, 0xE0);
  IoWrite8(0x73, 0x5A);
  EXPECT_EQ(Platform().CmosBank()[0xE0], 0x5A);
  Platform().CmosBank()[0x10] = 0x77;
  IoWrite8(0x72, 0x10);
  EXPECT_EQ(IoRead8(0x73), 0x77);

  struct Step {
    bool write;
    uint16_t port;
    uint32_t value;
  };
  // The log keeps the raw byte written, so the first index appears as 0x88 with its mask bit.
  // Direct changes through CmosBank leave no entry.
  const Step expected[] = {{true, 0x70, 0x88}, {false, 0x71, 0x12}, {true, 0x70, 2},    {false, 0x71, 0x59},
                           {true, 0x72, 0xE0}, {true, 0x73, 0x5A},  {true, 0x72, 0x10}, {false, 0x73, 0x77}};
  const auto &log = Platform().CmosAccessLog();
  ASSERT_EQ(log.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); i++) {
    EXPECT_EQ(log[i].write, expected[i].write) << i;
    EXPECT_EQ(log[i].port, expected[i].port) << i;
    EXPECT_EQ(log[i].value, expected[i].value) << i;
  }
}

TEST_F(PlatformServicesTest, LowMemoryHoldsTheEbdaPointer) {
  Platform().SetEbdaSegment(0x9FC0);
  const UINT32 request = 0x12345678;
  // A real-mode segment is multiplied by 16: 0x9FC0 gives 0x9FC00, and the pointer lies 0x104
  // above it, at 0x9FD04.
  Platform().WriteLow(0x9FC00 + 0x104, &request, 4);
  EXPECT_EQ(PhysicalRead16(0x40E), 0x9FC0);
  EXPECT_EQ(PhysicalRead32(PhysicalRead16(0x40E) * 16ull + 0x104), request);
  EXPECT_TRUE(Platform().Violations().empty());
  // Four bytes from 0xFFFFE cross the 1 MiB line; the read yields all ones and is recorded as a
  // violation.
  EXPECT_EQ(PhysicalRead32(0xFFFFE), 0xFFFFFFFFu);
  EXPECT_EQ(Platform().Violations().size(), 1u);
}

// A platform may refuse low memory (a legacy SMRAM window, an unmapped
// page): the memory check refuses any range touching it, and a physical read
// of it is recorded as a read no check could have allowed.
TEST_F(PlatformServicesTest, RefusedMemoryIsRefusedByTheCheckAndItsReadsAreViolations) {
  // Refuses 0xA0000 up to but not including 0xC0000. Four bytes from 0x9FFFC stop just short of
  // it, while from 0x9FFFE two of them fall inside.
  Platform().RefuseMemory(0xA0000, 0x20000);
  auto *v = Validation();
  EXPECT_EQ(v->ValidateMemoryBuffer(0x9FFFC, 4), EFI_SUCCESS);
  EXPECT_EQ(v->ValidateMemoryBuffer(0x9FFFE, 4), EFI_ACCESS_DENIED);
  EXPECT_EQ(v->ValidateMemoryBuffer(0xBFFFF, 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(v->ValidateMemoryBuffer(0xB0000, 0), EFI_ACCESS_DENIED);
  EXPECT_EQ(v->ValidateMemoryBuffer(0xC0000, 16), EFI_SUCCESS);
  EXPECT_TRUE(Platform().IsRefusedMemory(0xBFFFC, 8));
  EXPECT_FALSE(Platform().IsRefusedMemory(0xC0000, 8));

  EXPECT_EQ(PhysicalRead32(0x9FFFC), 0u);
  EXPECT_TRUE(Platform().Violations().empty());
  // The value read is irrelevant; what counts is the violation it records.
  PhysicalRead16(0xA0104);
  ASSERT_EQ(Platform().Violations().size(), 1u);
  EXPECT_NE(Platform().Violations()[0].find("refused memory"), std::string::npos);
}

TEST_F(PlatformServicesTest, HostBusBelongsToTheLivePlatformOnly) {
  EXPECT_NE(gVorHostBus, nullptr);
  // Destroying the platform also withdraws the global bus, after which port reads return all ones
  // instead of reaching a dead object.
  platform_.reset();
  EXPECT_EQ(gVorHostBus, nullptr);
  EXPECT_EQ(IoRead32(0x1808), 0xFFFFFFFFu);
  Rebuild({});
  EXPECT_NE(gVorHostBus, nullptr);
}

}  // namespace

namespace {

// Plain TEST rather than the fixture, which already owns a live platform, so even the first one
// here would abort. The second is built in the death test's child process, leaving the parent's
// instance untouched.
TEST(PlatformLifetimeDeathTest, SecondLivePlatformAborts) {
  sim::SmmPlatform first;
  EXPECT_DEATH(sim::SmmPlatform second, "two SmmPlatform instances");
}

}  // namespace
