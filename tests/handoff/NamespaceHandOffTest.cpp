// The namespace path: the stored copy, the list it joins, the optional
// metadata buffers, the controller protocol and allocation failures.
#include <algorithm>
#include <cstring>
#include <memory>

#include "Pi/Protocols.h"
#include "core/DriverState.h"
#include "handoff/HandOff.h"
#include "handoff/HandOffFixture.h"

namespace handofftest {
namespace {

using NamespaceHandOff = HandOffTest;

// Collects the records in list order, stepping back from each embedded Link to the start of its
// record. The limit of 64 ends the walk if a damaged list never returns to its head, so the size
// checks fail instead of the test hanging.
std::vector<NVME_NAMESPACE_RECORD *> Walk(NVME_CONTROLLER_RECORD *c) {
  std::vector<NVME_NAMESPACE_RECORD *> out;
  for (LIST_ENTRY *e = c->NamespaceList.ForwardLink; e != &c->NamespaceList && out.size() < 64; e = e->ForwardLink) {
    out.push_back((NVME_NAMESPACE_RECORD *)((uint8_t *)e - VOR_OFFSET_OF(NVME_NAMESPACE_RECORD, Link)));
  }
  return out;
}

// Checks that the record and its media become SMM allocations of their own, while pointers such as
// PRP2List keep the values that were sent.
TEST_F(NamespaceHandOff, StoresSmramCopyLinkedToItsController) {
  NVME_CONTROLLER_RECORD *c = StoreController(3);
  ASSERT_EQ(Send(NamespaceBody(3)), EFI_SUCCESS);
  auto &p = Platform();

  const auto list = Walk(c);
  ASSERT_EQ(list.size(), 1u);
  NVME_NAMESPACE_RECORD *stored = list[0];
  EXPECT_TRUE(p.IsLiveSmmAllocation(stored));
  EXPECT_EQ(p.SmmAllocationSize(stored), sizeof(NVME_NAMESPACE_RECORD));
  EXPECT_EQ(stored->Controller, c);
  EXPECT_EQ(stored->Reserved1098, nullptr);
  // Asserted rather than expected, because the next line reads through this pointer.
  ASSERT_TRUE(p.IsLiveSmmAllocation(stored->NvmeBlockIO.Media));
  EXPECT_EQ(std::memcmp(stored->NvmeBlockIO.Media, media, sizeof(*media)), 0);
  EXPECT_EQ(c->NamespaceList.BackLink, &stored->Link);

  EXPECT_EQ(stored->PRP2List, ns.PRP2List);
  EXPECT_EQ(stored->MetaDataBlock, ns.MetaDataBlock);
  EXPECT_EQ(stored->NamespaceHandle, ns.NamespaceHandle);
  EXPECT_EQ(std::memcmp(stored->IdentifyNamespaceData, ns.IdentifyNamespaceData, sizeof(ns.IdentifyNamespaceData)), 0);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(NamespaceHandOff, TwoNamespacesAreAppendedInArrivalOrder) {
  NVME_CONTROLLER_RECORD *c = StoreController(1);
  // The ids must differ: a second record with the same id on one controller is refused.
  ns.NamespaceId = 1;
  ASSERT_EQ(Send(NamespaceBody(1)), EFI_SUCCESS);
  ns.NamespaceId = 2;
  ns.LegacyDeviceNumber = 0x81;
  ASSERT_EQ(Send(NamespaceBody(1)), EFI_SUCCESS);

  const auto list = Walk(c);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->NamespaceId, 1u);
  EXPECT_EQ(list[1]->NamespaceId, 2u);
  EXPECT_NE(list[0]->NvmeBlockIO.Media, list[1]->NvmeBlockIO.Media);  // each owns its media copy
  // The back links run the other way.
  EXPECT_EQ(c->NamespaceList.BackLink, &list[1]->Link);
  EXPECT_EQ(list[1]->Link.BackLink, &list[0]->Link);
  EXPECT_EQ(list[0]->Link.BackLink, &c->NamespaceList);
}

// The same record is sent with its flags at 0. Because slot 0 already holds a controller, it is
// still taken as a namespace.
TEST_F(NamespaceHandOff, NamespaceFlagIsNotConsultedOnFilledSlot) {
  NVME_CONTROLLER_RECORD *c = StoreController(0);
  ASSERT_EQ(Send(Body(0, 0, 0, &ns, sizeof(ns))), EFI_SUCCESS);
  EXPECT_EQ(Walk(c).size(), 1u);
}

TEST_F(NamespaceHandOff, AbsentMetadataBuffersAreNeitherCheckedNorRefused) {
  NVME_CONTROLLER_RECORD *c = StoreController(0);
  ns.MetaDataBlock = nullptr;
  ns.ExtendedLBA = nullptr;
  // Storing the controller may already have logged checks, so the test counts from here.
  const size_t first = Platform().ValidationCalls().size();

  // Used in place of Send because the test needs the address of the buffer that was checked.
  auto result = Platform().CommunicateCopy(gVorSmmNvmeCommunicationGuid, NamespaceBody(0));
  ASSERT_EQ(result.status, EFI_SUCCESS);

  const auto &calls = Platform().ValidationCalls();
  // The comm buffer, the media and the PRP list; with both metadata buffers present there would be
  // five.
  ASSERT_EQ(calls.size() - first, 3u);
  EXPECT_EQ(calls[first].address, (uint64_t)result.buffer);
  EXPECT_EQ(calls[first].length, 4469u);
  EXPECT_EQ(calls[first + 1].address, (uint64_t)media);
  EXPECT_EQ(calls[first + 1].length, 48u);
  EXPECT_EQ(calls[first + 2].address, (uint64_t)ns.PRP2List);
  EXPECT_EQ(calls[first + 2].length, 4096u);
  EXPECT_EQ(Walk(c).size(), 1u);
}

TEST_F(NamespaceHandOff, ChecksMetadataBuffersForTwoMebibytes) {
  StoreController(0);
  const size_t first = Platform().ValidationCalls().size();
  ASSERT_EQ(Send(NamespaceBody(0)), EFI_SUCCESS);

  const auto &calls = Platform().ValidationCalls();
  ASSERT_EQ(calls.size() - first, 5u);
  // The metadata checks sit between the media at first + 1 and the PRP list, which comes last.
  EXPECT_EQ(calls[first + 2].address, (uint64_t)ns.MetaDataBlock);
  EXPECT_EQ(calls[first + 2].length, 0x200000u);
  EXPECT_EQ(calls[first + 3].address, (uint64_t)ns.ExtendedLBA);
  EXPECT_EQ(calls[first + 3].length, 0x200000u);
}

TEST_F(NamespaceHandOff, MetadataBlockInSmramIsRefusedEvenWithoutExtendedBuffer) {
  NVME_CONTROLLER_RECORD *c = StoreController(0);
  // Shows that the check of MetaDataBlock does not depend on ExtendedLBA being present.
  ns.ExtendedLBA = nullptr;
  ns.MetaDataBlock = (UINT8 *)SmramStart();
  const DriverSnapshot before = Snapshot();

  EXPECT_EQ(Send(NamespaceBody(0)), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(Walk(c).empty());
  // Only the last message is compared, since the guard's own message comes before it.
  EXPECT_EQ(Texts().back(),
            Format("NvmeInitSmmData(): MetaDataBlock:%x buffer overlaps with SMRAM region, Status:%s.\n",
                   (unsigned)SmramStart(), StatusName(kRefusal)));
}

TEST_F(NamespaceHandOff, InstallsControllerProtocolOnNewHandleWhenAsked) {
  NVME_CONTROLLER_RECORD *c = StoreController(0);
  const auto before = Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid);

  ASSERT_EQ(Send(NamespaceBody(0, /*install=*/1)), EFI_SUCCESS);

  const auto after = Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid);
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back().interface, c);
  // A handle already in use would mean the protocol was added to an old handle instead of a new
  // one.
  for (const auto &entry : before) {
    EXPECT_NE(entry.handle, after.back().handle);
  }
  EXPECT_EQ(Walk(c).size(), 1u);
}

TEST_F(NamespaceHandOff, WithoutInstallFlagNoProtocolIsInstalled) {
  StoreController(0);
  const size_t before = Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid).size();
  ASSERT_EQ(Send(NamespaceBody(0, 0)), EFI_SUCCESS);
  EXPECT_EQ(Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid).size(), before);
}

// Unlike a refused record, a failed install reaches the caller as an error status. The namespace
// stays linked all the same, so an error here does not mean that nothing was stored.
TEST_F(NamespaceHandOff, AnswersInstallFailureStatusWithNamespaceStored) {
  NVME_CONTROLLER_RECORD *c = StoreController(0);
  Platform().Control(sim::Service::SmmInstallProtocolInterface).FailNth(1, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Send(NamespaceBody(0, 1)), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Walk(c).size(), 1u);
}

// Records a namespace must not be stored with, each refused with its own
// message and nothing kept: a second copy of a stored namespace (the same
// NamespaceId on the same controller), a NamespaceId outside 1 to the count
// of the controller's Identify data (here 0x322b241d, from the template's
// Identify bytes 516 to 519), a media of block size 0, a PRP list that is not
// on a page.
struct NamespaceRule {
  const char *name;
  // Receives the media as well, because BlockSize lives there and not in the record. It runs just
  // before the send.
  void (*arrange)(NVME_NAMESPACE_RECORD &, EFI_BLOCK_IO_MEDIA &);
  const char *message;  // %llx: the field's value
  // Read after arrange, so it gives the spoiled value. The first rule's message has no
  // placeholder, and printf-style formatting ignores the extra argument.
  uint64_t (*value)(const NVME_NAMESPACE_RECORD &);
};

const NamespaceRule kNamespaceRules[] = {
    {"SameNamespaceIdAgain", [](NVME_NAMESPACE_RECORD &n, EFI_BLOCK_IO_MEDIA &) { n.NamespaceId = 1; },
     "NvmeInitSmmData(): NamespaceId:1 is already stored for ControllerNumber:2.\n",
     [](const NVME_NAMESPACE_RECORD &) -> uint64_t { return 0; }},
    {"NamespaceIdZero", [](NVME_NAMESPACE_RECORD &n, EFI_BLOCK_IO_MEDIA &) { n.NamespaceId = 0; },
     "NvmeInitSmmData(): NamespaceId:0 is not one of the controller's namespaces 1 to 322b241d.\n",
     [](const NVME_NAMESPACE_RECORD &) -> uint64_t { return 0; }},
    {"NamespaceIdPastTheControllersCount",
     [](NVME_NAMESPACE_RECORD &n, EFI_BLOCK_IO_MEDIA &) { n.NamespaceId = 0x322B241E; },
     "NvmeInitSmmData(): NamespaceId:322b241e is not one of the controller's namespaces 1 to 322b241d.\n",
     [](const NVME_NAMESPACE_RECORD &) -> uint64_t { return 0; }},
    {"BlockSizeZero", [](NVME_NAMESPACE_RECORD &, EFI_BLOCK_IO_MEDIA &m) { m.BlockSize = 0; },
     "NvmeInitSmmData(): NvmeBlockIO.Media:%llx has a BlockSize of 0.\n",
     [](const NVME_NAMESPACE_RECORD &n) { return (uint64_t)n.NvmeBlockIO.Media; }},
    // The controller moves blocks of its format's size: with a media block
    // size of its own the driver would validate one length and have the
    // controller move another.
    {"BlockSizeOtherThanTheFormats", [](NVME_NAMESPACE_RECORD &, EFI_BLOCK_IO_MEDIA &m) { m.BlockSize = 4096; },
     "NvmeInitSmmData(): NvmeBlockIO.Media:%llx has a BlockSize of 1000; its current LBA format says 2^9.\n",
     [](const NVME_NAMESPACE_RECORD &n) { return (uint64_t)n.NvmeBlockIO.Media; }},
    // 2^32 is 0 in 32 bits, and no 32-bit block size is that large.
    {"FormatOfBlocksBeyondThirtyTwoBits",
     [](NVME_NAMESPACE_RECORD &n, EFI_BLOCK_IO_MEDIA &m) {
       n.IdentifyNamespaceData[NVME_IDNS_LBAF_OFFSET + 6 * 4 + 2] = 32;
       m.BlockSize = 4096;
     },
     "NvmeInitSmmData(): NvmeBlockIO.Media:%llx has a BlockSize of 1000; its current LBA format says 2^32.\n",
     [](const NVME_NAMESPACE_RECORD &n) { return (uint64_t)n.NvmeBlockIO.Media; }},
    {"FormatOfBlocksBelowTheStandardsLeast",
     [](NVME_NAMESPACE_RECORD &n, EFI_BLOCK_IO_MEDIA &m) {
       n.IdentifyNamespaceData[NVME_IDNS_LBAF_OFFSET + 6 * 4 + 2] = 2;
       m.BlockSize = 4;
     },
     "NvmeInitSmmData(): NvmeBlockIO.Media:%llx has a BlockSize of 4; its current LBA format says 2^2.\n",
     [](const NVME_NAMESPACE_RECORD &n) { return (uint64_t)n.NvmeBlockIO.Media; }},
    {"PrpListOffThePage",
     [](NVME_NAMESPACE_RECORD &n, EFI_BLOCK_IO_MEDIA &) {
       n.PRP2List += 8;
       n.PRP2ListMapped += 8;
     },
     "NvmeInitSmmData(): PRP2List:%llx is not page aligned.\n",
     [](const NVME_NAMESPACE_RECORD &n) { return (uint64_t)n.PRP2List; }},
    {"PrpListDeviceAddressOffThePage",
     [](NVME_NAMESPACE_RECORD &n, EFI_BLOCK_IO_MEDIA &) { n.PRP2ListMapped += 0x800; },
     "NvmeInitSmmData(): PRP2ListMapped:%llx is not page aligned.\n",
     [](const NVME_NAMESPACE_RECORD &n) { return n.PRP2ListMapped; }},
};

void PrintTo(const NamespaceRule &r, std::ostream *os) { *os << r.name; }

class NamespaceRules : public NamespaceHandOff, public ::testing::WithParamInterface<NamespaceRule> {};

TEST_P(NamespaceRules, RefusesTheRecordAndKeepsNothing) {
  NVME_CONTROLLER_RECORD *c = StoreController(2);
  ASSERT_EQ(Send(NamespaceBody(2)), EFI_SUCCESS);  // NamespaceId 1
  ASSERT_EQ(Walk(c).size(), 1u);
  ClearMessages();
  const EFI_BLOCK_IO_MEDIA good = *media;
  ns.NamespaceId = 3;
  const auto goodRecord = std::make_unique<NVME_NAMESPACE_RECORD>(ns);
  GetParam().arrange(ns, *media);
  const DriverSnapshot before = Snapshot();

  EXPECT_EQ(Send(NamespaceBody(2, 1)), EFI_SUCCESS);

  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Texts(), std::vector<std::string>{Format(GetParam().message, (unsigned long long)GetParam().value(ns))});
  // Any other namespace of the controller is still welcome.
  *media = good;
  ns = *goodRecord;
  ns.NamespaceId = 2;
  ns.PRP2List = (uint8_t *)Platform().AllocateDxe(4096, {.align = 4096});
  ns.PRP2ListMapped = (UINT64)ns.PRP2List;
  ASSERT_EQ(Send(NamespaceBody(2)), EFI_SUCCESS);
  EXPECT_EQ(Walk(c).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(HandOff, NamespaceRules, ::testing::ValuesIn(kNamespaceRules),
                         [](const auto &param) { return std::string(param.param.name); });

// The same NamespaceId under another controller is another namespace.
TEST_F(NamespaceHandOff, SameNamespaceIdOnAnotherControllerIsStored) {
  NVME_CONTROLLER_RECORD *first = StoreController(0);
  NVME_CONTROLLER_RECORD *second = StoreController(1);
  // Both sends carry the same record and id, and only the controller number differs, so the
  // duplicate test must be limited to one controller's list.
  ASSERT_EQ(Send(NamespaceBody(0)), EFI_SUCCESS);
  ASSERT_EQ(Send(NamespaceBody(1)), EFI_SUCCESS);
  EXPECT_EQ(Walk(first).size(), 1u);
  EXPECT_EQ(Walk(second).size(), 1u);
  EXPECT_TRUE(Messages().empty());
}

// The namespaces kept are capped per controller and in all, whatever NN the
// controller's Identify data claims (the template's is 0x322b241d): past a
// cap a record is refused with a message and nothing is kept.
// A controller that claims every identifier (NN = FFFFFFFFh) still has no
// namespace FFFFFFFFh: that identifier addresses all of them at once, and a
// write sent to it would reach every namespace the controller has.
TEST_F(NamespaceHandOff, BroadcastIdentifierIsNoNamespaceWhateverTheControllerClaims) {
  const uint32_t everyIdentifier = 0xFFFFFFFF;
  std::memcpy(identify + 516, &everyIdentifier, sizeof everyIdentifier);
  NVME_CONTROLLER_RECORD *c = StoreController(0);

  ns.NamespaceId = 0xFFFFFFFF;
  DriverSnapshot before = Snapshot();
  EXPECT_EQ(Send(NamespaceBody(0)), EFI_SUCCESS);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Texts(), std::vector<std::string>{
                         "NvmeInitSmmData(): NamespaceId:ffffffff is not one of the controller's namespaces 1 to "
                         "fffffffe.\n"});

  ns.NamespaceId = 0xFFFFFFFE;
  ASSERT_EQ(Send(NamespaceBody(0)), EFI_SUCCESS);
  ASSERT_EQ(Walk(c).size(), 1u);
  EXPECT_EQ(Walk(c)[0]->NamespaceId, 0xFFFFFFFEu);
}

TEST_F(NamespaceHandOff, NamespacesStopAtTheCapsWhateverTheControllerClaims) {
  const auto sendUpTo = [this](uint16_t slot, uint32_t count) {
    for (uint32_t id = 1; id <= count; id++) {
      ns.NamespaceId = id;
      ASSERT_EQ(Send(NamespaceBody(slot)), EFI_SUCCESS);
    }
  };
  NVME_CONTROLLER_RECORD *first = StoreController(0);
  sendUpTo(0, kNvmeMaxNamespacesPerController);
  ASSERT_EQ(Walk(first).size(), kNvmeMaxNamespacesPerController);
  EXPECT_TRUE(Messages().empty());

  ns.NamespaceId = kNvmeMaxNamespacesPerController + 1;
  DriverSnapshot before = Snapshot();
  EXPECT_EQ(Send(NamespaceBody(0)), EFI_SUCCESS);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Texts(), std::vector<std::string>{
                         Format("NvmeInitSmmData(): ControllerNumber:0 holds %u namespaces, the most one controller "
                                "may.\n",
                                kNvmeMaxNamespacesPerController)});

  // Other controllers take theirs until the driver holds its most in all.
  uint16_t slot = 1;
  for (uint32_t held = kNvmeMaxNamespacesPerController; held < kNvmeMaxNamespaces; slot++) {
    StoreController(slot);
    const uint32_t count = std::min(kNvmeMaxNamespacesPerController, kNvmeMaxNamespaces - held);
    sendUpTo(slot, count);
    held += count;
  }
  NVME_CONTROLLER_RECORD *last = StoreController(slot);
  ns.NamespaceId = 1;
  before = Snapshot();
  EXPECT_EQ(Send(NamespaceBody(slot)), EFI_SUCCESS);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(Walk(last).empty());
  EXPECT_EQ(Texts(),
            std::vector<std::string>{Format("NvmeInitSmmData(): %u namespaces are stored, the most the driver keeps.\n",
                                            kNvmeMaxNamespaces)});
}

// Sent to fill SMRAM (every slot a controller, each sent namespace after
// namespace, each asking for the controller protocol, as code running before
// ready to boot could), the hand-off takes a bounded share of the pool:
// another driver's 16 KiB allocation still succeeds, and each controller is
// published once.
TEST_F(NamespaceHandOff, HandOffCannotBeDrivenToFillSmram) {
  const uint64_t before = Platform().PoolStats().bytesInUse;
  const size_t protocols = Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid).size();
  for (uint16_t slot = 0; slot < NVME_MAX_CONTROLLERS; slot++) {
    StoreController(slot);
    for (uint32_t id = 1; id <= 2 * kNvmeMaxNamespacesPerController; id++) {
      ns.NamespaceId = id;
      ASSERT_EQ(Send(NamespaceBody(slot, /*install=*/1)), EFI_SUCCESS);
    }
    if (slot == 0) {
      EXPECT_EQ(CountMessages("ControllerNumber:0 already has its controller protocol.\n"),
                kNvmeMaxNamespacesPerController - 1);
    }
  }
  size_t held = 0;
  for (NVME_CONTROLLER_RECORD *c : gNvmeSmm.ControllerTable) {
    held += Walk(c).size();
  }
  EXPECT_EQ(held, kNvmeMaxNamespaces);
  const uint64_t taken = Platform().PoolStats().bytesInUse - before;
  EXPECT_LE(taken, NVME_MAX_CONTROLLERS * (4096 + sizeof(NVME_CONTROLLER_RECORD) + sizeof(NVME_COMMAND_REQUEST)) +
                       kNvmeMaxNamespaces * (sizeof(NVME_NAMESPACE_RECORD) + sizeof(EFI_BLOCK_IO_MEDIA)));
  // One instance for each controller that has a namespace (a message for
  // every request past it, above).
  const size_t published = Platform().SmmProtocols(gSmmNvmeControllerProtocolGuid).size() - protocols;
  EXPECT_EQ(published, (size_t)(kNvmeMaxNamespaces / kNvmeMaxNamespacesPerController));
  VOID *other = nullptr;
  EXPECT_EQ(gNvmeSmm.Smst->SmmAllocatePool(EfiRuntimeServicesData, 16384, &other), EFI_SUCCESS);
  gNvmeSmm.Smst->SmmFreePool(other);
}

// Allocations of the namespace path, in order: working copy, media copy, record.
TEST_F(NamespaceHandOff, AllocationFailureAtEachCopyStoresNothing) {
  NVME_CONTROLLER_RECORD *c = StoreController(0);
  // Round 1 fails the working copy, round 2 the media copy after one success, and round 3 the
  // record after two.
  for (uint64_t nth = 1; nth <= 3; nth++) {
    SCOPED_TRACE(nth);
    const DriverSnapshot before = Snapshot();
    Platform().Control(sim::Service::SmmAllocatePool).FailNth(nth, EFI_OUT_OF_RESOURCES);

    // An allocation failure is silent: the status is still EFI_SUCCESS and no message is logged.
    EXPECT_EQ(Send(NamespaceBody(0, 1)), EFI_SUCCESS);

    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(Messages().empty());
    // Disarms the failure so that the next round starts with only its own.
    Platform().Control(sim::Service::SmmAllocatePool).Clear();
  }
  EXPECT_TRUE(Walk(c).empty());
}

}  // namespace
}  // namespace handofftest
