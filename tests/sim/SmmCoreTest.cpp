// The simulated SMM core as a driver sees it: through the tables only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Pi/Protocols.h"
#include "support/PlatformFixture.h"

namespace {

using sim::Service;

// One GUID stands for a protocol in the install and notify tests and for a handler type in the SMI
// tests.
constexpr EFI_GUID kTestGuid = VOR_GUID(0x11111111, 0x2222, 0x3333, 1, 2, 3, 4, 5, 6, 7, 8);

// Holds the arguments of one notification. The guid pointer is stored as delivered, not copied, so
// tests compare what it points to with VorGuidEqual rather than comparing addresses.
struct Seen {
  const EFI_GUID *guid;
  void *interface;
  EFI_HANDLE handle;
};
// Global because a notify function receives no context pointer through which it could reach the
// fixture. SetUp empties it, so counts start at zero in each test.
std::vector<Seen> gNotified;

EFI_STATUS EFIAPI RecordNotify(const EFI_GUID *guid, VOID *interface, EFI_HANDLE handle) {
  gNotified.push_back({guid, interface, handle});
  return EFI_SUCCESS;
}

// Holds the arguments of one handler call; size is the value on entry, before RecordHandler
// shortens it.
struct Call {
  EFI_HANDLE dispatch;
  const void *context;
  void *buffer;
  UINTN size;
};
std::vector<Call> gCalls;

// Records the call first and only then changes the buffer and size, so a test can compare what
// went in with what came out. It returns a warning instead of EFI_SUCCESS so that a test can
// recognise the handler's own status when it comes back to the caller.
EFI_STATUS EFIAPI RecordHandler(EFI_HANDLE dispatch, const VOID *context, VOID *buffer, UINTN *size) {
  gCalls.push_back({dispatch, context, buffer, size != nullptr ? *size : 0});
  // A call may bring no buffer or no size, and a size of zero must not be decremented because the
  // unsigned UINTN would wrap to its maximum.
  if (buffer != nullptr && size != nullptr && *size != 0) {
    static_cast<UINT8 *>(buffer)[0] ^= 0xFF;  // leave a trace the caller can see
    *size -= 1;
  }
  return EFI_WARN_STALE_DATA;
}

class SmmCoreTest : public testsupport::PlatformTest {
 protected:
  // The base set-up runs before Platform() is used. The two vectors outlive a fixture object, so
  // without the clearing here the records of one test would be counted in the next.
  void SetUp() override {
    PlatformTest::SetUp();
    gNotified.clear();
    gCalls.clear();
    smst = Platform().Smst();
  }
  // Assigned only in SetUp. Tests that call Rebuild go through Platform() afterwards instead of
  // using this pointer.
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
};

TEST_F(SmmCoreTest, NotificationFiresForLaterInstallsOnlyWithGuidInterfaceAndHandle) {
  int early = 0;
  // A null handle asks the install to create a new one and write it back; h2 and h3 below work the
  // same way.
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h, &kTestGuid, EFI_NATIVE_INTERFACE, &early), EFI_SUCCESS);
  void *reg = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kTestGuid, RecordNotify, &reg), EFI_SUCCESS);
  EXPECT_NE(reg, nullptr);
  EXPECT_TRUE(gNotified.empty()) << "an earlier install must not be replayed";

  int late = 0;
  EFI_HANDLE h2 = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h2, &kTestGuid, EFI_NATIVE_INTERFACE, &late), EFI_SUCCESS);
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_TRUE(VorGuidEqual(*gNotified[0].guid, kTestGuid));
  EXPECT_EQ(gNotified[0].interface, &late);
  EXPECT_EQ(gNotified[0].handle, h2);
  EXPECT_NE(h2, nullptr);
  EXPECT_NE(h2, h);

  // Locating through the registration yields what arrived after it.
  void *found = nullptr;
  EXPECT_EQ(smst->SmmLocateProtocol(&kTestGuid, reg, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &late);
  // The registration remembers how far it has read: the lookup above consumed the single late
  // install, so a second one finds nothing new.
  EXPECT_EQ(smst->SmmLocateProtocol(&kTestGuid, reg, &found), EFI_NOT_FOUND);

  // A null function withdraws the registration.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kTestGuid, nullptr, &reg), EFI_SUCCESS);
  EFI_HANDLE h3 = nullptr;
  // This install still succeeds in adding the protocol, but the notification count must stay at
  // the 1 reached earlier.
  smst->SmmInstallProtocolInterface(&h3, &kTestGuid, EFI_NATIVE_INTERFACE, &late);
  EXPECT_EQ(gNotified.size(), 1u);
}

TEST_F(SmmCoreTest, BootPhaseSignalsNotifyEveryTime) {
  // The order matters: it matches the first three signals below, so that gNotified[i] can be
  // checked against phases[i].
  const EFI_GUID *phases[] = {&gEfiSmmEndOfDxeProtocolGuid, &gEdkiiSmmReadyToBootProtocolGuid,
                              &gEdkiiSmmLegacyBootProtocolGuid};
  void *reg = nullptr;
  for (const EFI_GUID *g : phases) {
    ASSERT_EQ(smst->SmmRegisterProtocolNotify(g, RecordNotify, &reg), EFI_SUCCESS);
  }
  EXPECT_EQ(Platform().SignalEndOfDxe(), EFI_SUCCESS);
  EXPECT_EQ(Platform().SignalReadyToBoot(), EFI_SUCCESS);
  EXPECT_EQ(Platform().SignalLegacyBoot(), EFI_SUCCESS);
  // Ready to boot is signalled a second time, giving 3 + 1 = 4 notifications. Records 1 and 3 are
  // the two Ready to boot ones, and their differing handles show that each signal installs on a
  // handle of its own.
  EXPECT_EQ(Platform().SignalReadyToBoot(), EFI_SUCCESS);
  ASSERT_EQ(gNotified.size(), 4u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(VorGuidEqual(*gNotified[i].guid, *phases[i]));
  }
  EXPECT_TRUE(VorGuidEqual(*gNotified[3].guid, gEdkiiSmmReadyToBootProtocolGuid));
  EXPECT_NE(gNotified[1].handle, gNotified[3].handle);
}

TEST_F(SmmCoreTest, InstallOnExistingHandleAndHandleProtocol) {
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h, &kTestGuid, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  // The handle already carries this GUID, so the install is refused even though the interface
  // pointer differs. A different GUID on the same handle is accepted next.
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&h, &kTestGuid, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h, &gSmmNvmeCommandProtocolGuid, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  void *found = nullptr;
  EXPECT_EQ(smst->SmmHandleProtocol(h, &gSmmNvmeCommandProtocolGuid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  // The handle is known but lacks this protocol, which is reported as unsupported rather than not
  // found.
  EXPECT_EQ(smst->SmmHandleProtocol(h, &gSmmNvmeControllerProtocolGuid, &found), EFI_UNSUPPORTED);
  // A non-null handle means "add to this one", so a value the core never issued has to be
  // rejected, not adopted.
  EFI_HANDLE stranger = reinterpret_cast<EFI_HANDLE>(0x1234);
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&stranger, &kTestGuid, EFI_NATIVE_INTERFACE, &a), EFI_INVALID_PARAMETER);
}

TEST_F(SmmCoreTest, PresenceSwitchesDecideWhatLocateFinds) {
  EFI_BOOT_SERVICES *bs = Platform().BootServices();
  // Starts out non-null so that the null check after the failed lookup proves the call cleared it.
  void *found = reinterpret_cast<void *>(1);
  EXPECT_EQ(bs->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  Platform().SetPresent(sim::PlatformProtocol::LegacyBios, true);
  EXPECT_EQ(bs->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_NE(found, nullptr);

  EXPECT_EQ(smst->SmmLocateProtocol(&gSmmBufferValidationProtocolGuid, nullptr, &found), EFI_SUCCESS);
  Platform().SetPresent(sim::PlatformProtocol::BufferValidation, false);
  EXPECT_EQ(smst->SmmLocateProtocol(&gSmmBufferValidationProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  // The successful lookup above left a pointer in found, so null here again shows that the failure
  // cleared it.
  EXPECT_EQ(found, nullptr);

  Platform().SetPresent(sim::PlatformProtocol::SmmBase2, false);
  EXPECT_EQ(bs->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
}

TEST_F(SmmCoreTest, Base2HandsOutTheSmstUnlessToldToFail) {
  void *iface = nullptr;
  ASSERT_EQ(Platform().BootServices()->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  auto *base2 = static_cast<EFI_SMM_BASE2_PROTOCOL *>(iface);
  EFI_SMM_SYSTEM_TABLE2 *got = nullptr;
  EXPECT_EQ(base2->GetSmstLocation(base2, &got), EFI_SUCCESS);
  EXPECT_EQ(got, smst);
  EXPECT_EQ(got->Hdr.Signature, SMM_SMST_SIGNATURE);
  Platform().SetGetSmstLocationStatus(EFI_UNSUPPORTED);
  // Cleared by hand, since the successful call above left the table's address in got and the null
  // check would otherwise fail.
  got = nullptr;
  EXPECT_EQ(base2->GetSmstLocation(base2, &got), EFI_UNSUPPORTED);
  EXPECT_EQ(got, nullptr);
}

TEST_F(SmmCoreTest, GetCapabilitiesAnswersSizeFirstThenDescriptors) {
  // Replaces the platform with one that has two SMRAM ranges, so the protocol is looked up only
  // after this point.
  Rebuild([] {
    sim::PlatformConfig c;
    c.smramRangeSizes = {0x10000, 0x3000};
    return c;
  }());
  void *iface = nullptr;
  ASSERT_EQ(Platform().BootServices()->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  auto *access = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(iface);
  // With a size of zero the first call fails but writes back the room needed, here two
  // descriptors. The second call passes that same size on.
  UINTN size = 0;
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  EFI_SMRAM_DESCRIPTOR map[2] = {};
  EXPECT_EQ(access->GetCapabilities(access, &size, map), EFI_SUCCESS);
  EXPECT_EQ(map[0].CpuStart, reinterpret_cast<uint64_t>(Platform().SmramBase(0)));
  EXPECT_EQ(map[0].PhysicalSize, 0x10000u);
  EXPECT_EQ(map[1].PhysicalSize, 0x3000u);
  // The call that answered EFI_BUFFER_TOO_SMALL counts as well, hence 2.
  EXPECT_EQ(Platform().Calls(Service::GetCapabilities), 2u);
}

// Legacy callers hand over 32-bit addresses: a platform can place SMRAM
// where such an address reaches it.
TEST_F(SmmCoreTest, SmramCanLieBelowFourGib) {
  for (bool contiguous : {false, true}) {
    SCOPED_TRACE(contiguous ? "contiguous" : "separate");
    sim::PlatformConfig c;
    c.smramRangeSizes = {0x10000, 0x3000};
    c.smramContiguous = contiguous;
    c.smramBelow4G = true;
    Rebuild(c);
    for (size_t range = 0; range < 2; range++) {
      // Base plus size is the first address after the range, so it may equal 4 GiB: a 0x10000-byte
      // range at 0xFFFF0000 ends at exactly 1 << 32 and still passes.
      EXPECT_LE(reinterpret_cast<uint64_t>(Platform().SmramBase(range)) + Platform().SmramSize(range), 1ull << 32);
    }
    EXPECT_TRUE(Platform().SmramIntact());
  }
}

TEST_F(SmmCoreTest, SmiHandlerGetsTheBodyAndSizeUntilUnregistered) {
  EFI_HANDLE dispatch = nullptr;
  // The same function is registered twice, once for a GUID and once as root handler, so only the
  // dispatch handle tells the recorded calls apart.
  ASSERT_EQ(smst->SmiHandlerRegister(RecordHandler, &kTestGuid, &dispatch), EFI_SUCCESS);
  EFI_HANDLE root = nullptr;
  ASSERT_EQ(smst->SmiHandlerRegister(RecordHandler, nullptr, &root), EFI_SUCCESS);

  auto r = Platform().CommunicateCopy(kTestGuid, {0x10, 0x20, 0x30});
  EXPECT_EQ(r.status, EFI_WARN_STALE_DATA);
  ASSERT_EQ(gCalls.size(), 1u) << "a root handler does not take GUID-addressed requests";
  EXPECT_EQ(gCalls[0].dispatch, dispatch);
  EXPECT_EQ(gCalls[0].context, nullptr);
  // The handler works on the caller's buffer itself. The body 10 20 30 arrives with size 3;
  // flipping the first byte gives 0xEF and the decrement leaves size 2.
  EXPECT_EQ(gCalls[0].buffer, r.buffer);
  EXPECT_EQ(gCalls[0].size, 3u);
  EXPECT_EQ(r.sizeAfter, 2u);
  EXPECT_EQ(r.bytesAfter, (std::vector<uint8_t>{0xEF, 0x20, 0x30}));
  EXPECT_FALSE(Platform().OverlapsSmram(reinterpret_cast<uint64_t>(r.buffer), 3));

  EXPECT_EQ(Platform().RaiseRootSmi(), EFI_WARN_STALE_DATA);
  EXPECT_EQ(gCalls.back().dispatch, root);

  ASSERT_EQ(smst->SmiHandlerUnRegister(dispatch), EFI_SUCCESS);
  EXPECT_EQ(smst->SmiHandlerUnRegister(dispatch), EFI_INVALID_PARAMETER);
  UINT8 byte = 0;
  // Only the root handler is left and it does not stand in for the missing one, so the call count
  // stays at 2.
  EXPECT_EQ(Platform().Communicate(kTestGuid, &byte, 1), EFI_NOT_FOUND);
  EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(SmmCoreTest, ServicesFailAsToldAndCountCalls) {
  EFI_HANDLE dispatch = nullptr;
  auto &ctl = Platform().Control(Service::SmiHandlerRegister);
  // Only the second call from now on fails: the three registrations give success, failure,
  // success, and the failed one is counted among the 3 calls.
  ctl.FailNth(2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst->SmiHandlerRegister(RecordHandler, &kTestGuid, &dispatch), EFI_SUCCESS);
  EXPECT_EQ(smst->SmiHandlerRegister(RecordHandler, &kTestGuid, &dispatch), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst->SmiHandlerRegister(RecordHandler, &kTestGuid, &dispatch), EFI_SUCCESS);
  EXPECT_EQ(ctl.Calls(), 3u);
  EXPECT_EQ(ctl.Failures(), 1u);

  // A rule restricted to one GUID leaves the others alone.
  auto &notify = Platform().Control(Service::SmmRegisterProtocolNotify);
  notify.OnlyFor(gEfiSmmEndOfDxeProtocolGuid);
  notify.FailAlways(EFI_ACCESS_DENIED);
  void *reg = nullptr;
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&gEdkiiSmmReadyToBootProtocolGuid, RecordNotify, &reg), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, RecordNotify, &reg), EFI_ACCESS_DENIED);
  // The refused registration must leave nothing behind.
  EXPECT_EQ(Platform().ActiveNotifications(gEfiSmmEndOfDxeProtocolGuid), 0u);
}

TEST_F(SmmCoreTest, PoolAllocationsAreAlignedInSmramAndTracked) {
  std::vector<void *> got;
  // Sizes below, equal to and not a multiple of the 16-byte alignment, plus one larger than a 4
  // KiB page.
  for (UINTN size : {1u, 13u, 16u, 456u, 4456u}) {
    void *p = nullptr;
    ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, size, &p), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_TRUE(Platform().OverlapsSmram(reinterpret_cast<uint64_t>(p), size));
    // Fills each block to its exact requested size; the integrity check below then shows that no
    // block reaches into a neighbour or a canary.
    std::memset(p, 0, size);
    got.push_back(p);
  }
  EXPECT_EQ(Platform().PoolStats().liveAllocations, 5u);
  // Usage counts the bytes asked for, 4942 in total, without the rounding. The peak keeps this
  // figure after everything is freed.
  EXPECT_EQ(Platform().PoolStats().bytesInUse, 1u + 13 + 16 + 456 + 4456);
  EXPECT_TRUE(Platform().SmramIntact());
  for (void *p : got) {
    EXPECT_EQ(smst->SmmFreePool(p), EFI_SUCCESS);
  }
  EXPECT_EQ(Platform().PoolStats().bytesInUse, 0u);
  EXPECT_EQ(Platform().PoolStats().peakBytesInUse, 1u + 13 + 16 + 456 + 4456);
  EXPECT_TRUE(Platform().Violations().empty());
  // A second free of the same block is refused and recorded as a violation, so it comes after the
  // check that there were none.
  EXPECT_EQ(smst->SmmFreePool(got[0]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Platform().Violations().size(), 1u);
}

TEST_F(SmmCoreTest, PoolFailureInjectionLeavesNoBuffer) {
  // The next two calls fail and the third goes through, unlike FailNth, which picks out a single
  // call.
  Platform().Control(Service::SmmAllocatePool).FailNext(2, EFI_OUT_OF_RESOURCES);
  // A recognisable value shows that a failed allocation leaves the output pointer untouched.
  void *p = reinterpret_cast<void *>(0x5);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(p, reinterpret_cast<void *>(0x5));
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(Platform().PoolStats().liveAllocations, 1u);
  // Failed calls are logged too, each with the status it returned.
  ASSERT_EQ(Platform().SmmAllocateCalls().size(), 3u);
  EXPECT_EQ(Platform().SmmAllocateCalls()[0].status, EFI_OUT_OF_RESOURCES);

  // A pool larger than SMRAM is refused by the allocator itself.
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 64u << 20, &p), EFI_OUT_OF_RESOURCES);
}

TEST_F(SmmCoreTest, CanariesCatchWritesOutsideLiveAllocations) {
  void *p = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 40, &p), EFI_SUCCESS);
  auto *b = static_cast<UINT8 *>(p);
  b[0] = 1;
  b[39] = 2;
  EXPECT_TRUE(Platform().SmramIntact());
  b[40] ^= 0xFF;  // one past the end, inside the rounding slack
  auto damage = Platform().CheckSmramIntegrity();
  ASSERT_EQ(damage.size(), 1u);
  EXPECT_NE(damage[0].find("past the allocation"), std::string::npos) << damage[0];
  // A second XOR with 0xFF restores the byte, so the next check reports only the damage in front
  // of the block.
  b[40] ^= 0xFF;
  b[-1] ^= 0xFF;
  EXPECT_EQ(Platform().CheckSmramIntegrity().size(), 1u);
  b[-1] ^= 0xFF;
  smst->SmmFreePool(p);
  // The block stays under watch after it is freed, so changing one byte is enough to be noticed.
  b[0] = 0;  // use after free
  EXPECT_FALSE(Platform().SmramIntact());
}

TEST_F(SmmCoreTest, BootServicesFreePoolIsRecorded) {
  void *p = nullptr;
  EFI_BOOT_SERVICES *bs = Platform().BootServices();
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 32, &p), EFI_SUCCESS);
  EXPECT_FALSE(Platform().OverlapsSmram(reinterpret_cast<uint64_t>(p), 32));
  EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
  // This address did not come from AllocatePool. The call is refused, yet it is still logged as
  // the second free and counts as the one violation.
  EXPECT_EQ(bs->FreePool(Platform().SmramBase(0)), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Platform().BsFreePoolCalls().size(), 2u);
  EXPECT_EQ(Platform().BsFreePoolCalls()[0], p);
  EXPECT_EQ(Platform().Violations().size(), 1u);
}

}  // namespace
