// Where NvmeDxe's controllers get their pages from: set aside per NVMe
// function before End of DXE, taken over by the function's Start, what the
// controller did not use given back; nothing without a function; late pages
// for a controller seen only after End of DXE. A page source of the test's
// own counts what is reserved and what comes back; the peer runs on the
// pages a start takes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "dxe/DxeMessages.h"
#include "dxe/DxeNvmePeer.h"
#include "dxe/PageReservations.h"
#include "sim/NvmeController.h"
#include "sim/SimPeerEnvironment.h"
#include "support/PlatformFixture.h"

namespace {

// Reserved runs out of the platform's DXE memory; a run given back may be
// any part of one reserved. Each call names the function it is for (its PCI
// I/O allocates and frees them in NvmeDxe): the buses of those given back
// are kept in order.
class CountingSource {
 public:
  explicit CountingSource(sim::SmmPlatform &platform) : platform_(platform) {
    source_.Context = this;
    source_.Reserve = [](NVME_PAGE_SOURCE *This, const NVME_PEER_PCI_LOCATION *, UINTN Pages) EFIAPI -> UINT64 {
      CountingSource &S = *(CountingSource *)This->Context;
      if (S.refuse_)
        return 0;
      void *p = S.platform_.AllocateDxe(Pages * EFI_PAGE_SIZE, {.align = EFI_PAGE_SIZE});
      S.held_ += Pages;
      S.reserved_++;
      return (UINT64)(uintptr_t)p;
    };
    source_.Release = [](NVME_PAGE_SOURCE *This, const NVME_PEER_PCI_LOCATION *Where, UINT64, UINTN Pages) EFIAPI {
      CountingSource &S = *(CountingSource *)This->Context;
      S.held_ -= Pages;
      S.releasedBuses_.push_back(Where->Bus);
    };
  }
  NVME_PAGE_SOURCE *Source() { return &source_; }
  uint64_t PagesHeld() const { return held_; }
  int Reservations() const { return reserved_; }
  void Refuse(bool on) { refuse_ = on; }
  const std::vector<UINTN> &ReleasedBuses() const { return releasedBuses_; }

 private:
  sim::SmmPlatform &platform_;
  NVME_PAGE_SOURCE source_{};
  uint64_t held_ = 0;
  int reserved_ = 0;
  bool refuse_ = false;
  std::vector<UINTN> releasedBuses_;
};

constexpr NVME_PEER_PCI_LOCATION kFirst = {0, 0, 3, 0}, kSecond = {0, 2, 0, 0};

class PageReservations : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    source_ = std::make_unique<CountingSource>(Platform());
    NvmeReservationsInit(&r_, source_->Source(), kPerController, FALSE);
  }
  static constexpr UINTN kPerController = 700;
  std::unique_ptr<CountingSource> source_;
  NVME_PAGE_RESERVATIONS r_{};
};

TEST_F(PageReservations, WithoutAnNvmeFunctionNothingIsTaken) {
  NvmeReservationsEndOfDxe(&r_);
  NvmeGiveBackReservations(&r_);
  EXPECT_EQ(source_->Reservations(), 0);
  EXPECT_EQ(source_->PagesHeld(), 0u);
}

// Each function gets its pages once, however often PCI enumeration shows
// it; its Start takes exactly those; what the controller does not use
// goes back; at boot nothing else stays.
TEST_F(PageReservations, AStartTakesItsFunctionsPagesAndKeepsWhatItUses) {
  EXPECT_EQ(EFI_SUCCESS, NvmeReservePagesFor(&r_, &kFirst));
  EXPECT_EQ(EFI_ALREADY_STARTED, NvmeReservePagesFor(&r_, &kFirst));
  EXPECT_EQ(EFI_SUCCESS, NvmeReservePagesFor(&r_, &kSecond));
  EXPECT_EQ(source_->PagesHeld(), 2 * kPerController);
  NvmeReservationsEndOfDxe(&r_);

  NVME_PEER_ARENA arena{};
  BOOLEAN late = TRUE;
  ASSERT_EQ(EFI_SUCCESS, NvmeTakePagesFor(&r_, &kFirst, &arena, &late));
  EXPECT_FALSE(late);
  EXPECT_EQ(arena.Limit - arena.Base, kPerController * EFI_PAGE_SIZE);
  EXPECT_EQ(source_->Reservations(), 2) << "the start took the pages set aside, no more";
  UINT64 used = 0;
  ASSERT_EQ(EFI_SUCCESS, NvmePeerArenaTake(&arena, 40, &used));
  NvmeGiveBackUnusedPages(&r_, &kFirst, &arena);
  EXPECT_EQ(source_->PagesHeld(), 40 + kPerController);
  NvmeGiveBackReservations(&r_);  // the second function was never started
  EXPECT_EQ(source_->PagesHeld(), 40u);
  EXPECT_EQ(source_->ReleasedBuses(), (std::vector<UINTN>{kFirst.Bus, kSecond.Bus}));
}

// A function first seen after End of DXE, or whose pages went back at boot,
// gets pages at its Start, marked late: its controller is not handed to
// NvmeSmm. Without any pages the start fails.
TEST_F(PageReservations, AControllerWithoutAReservationGetsLatePages) {
  NvmeReservationsEndOfDxe(&r_);
  EXPECT_EQ(EFI_NOT_READY, NvmeReservePagesFor(&r_, &kFirst));
  EXPECT_EQ(source_->Reservations(), 0);
  NVME_PEER_ARENA arena{};
  BOOLEAN late = FALSE;
  ASSERT_EQ(EFI_SUCCESS, NvmeTakePagesFor(&r_, &kFirst, &arena, &late));
  EXPECT_TRUE(late);
  source_->Refuse(true);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, NvmeTakePagesFor(&r_, &kSecond, &arena, &late));
}

// Another driver holds a function NvmeDxe never started: its pages go back
// at once and a person is told once; a function NvmeDxe ran is not reported.
TEST_F(PageReservations, AFunctionHeldElsewhereGivesItsPagesBackAndIsToldOnce) {
  ASSERT_EQ(EFI_SUCCESS, NvmeReservePagesFor(&r_, &kFirst));
  ASSERT_EQ(EFI_SUCCESS, NvmeReservePagesFor(&r_, &kSecond));
  EXPECT_TRUE(NvmeFunctionHeldElsewhere(&r_, &kFirst));
  EXPECT_FALSE(NvmeFunctionHeldElsewhere(&r_, &kFirst));
  EXPECT_EQ(source_->PagesHeld(), kPerController);
  NVME_PEER_ARENA arena{};
  BOOLEAN late = TRUE;
  ASSERT_EQ(EFI_SUCCESS, NvmeTakePagesFor(&r_, &kSecond, &arena, &late));
  EXPECT_FALSE(NvmeFunctionHeldElsewhere(&r_, &kSecond));
  const NVME_PEER_PCI_LOCATION unseen = {0, 5, 0, 0};
  EXPECT_TRUE(NvmeFunctionHeldElsewhere(&r_, &unseen));
}

// The pages a reservation holds are enough for the largest start the peer
// makes (the largest page size, every namespace served, one of them with
// metadata), and after the start only what the controller uses stays.
TEST_F(PageReservations, TheReservationFitsAStartAndOnlyTheUsedPagesStay) {
  sim::NvmeControllerConfig config;
  config.mpsMin = config.mpsMax = 4;  // 64 KiB pages: the most queue slack
  sim::NvmeController model(Platform().Clock(), config);
  for (uint32_t nsid = 1; nsid <= NVME_PEER_MAX_NAMESPACES; nsid++) {
    sim::NvmeNamespaceConfig ns;
    ns.nsid = nsid, ns.metadataSize = nsid == 1 ? 8 : 0;
    ASSERT_TRUE(model.AddNamespace(ns));
  }
  const uint64_t bar = Platform().ReserveMmioRange(model.RegisterSpaceSize());
  Platform().Mmio().Attach(bar, model.RegisterSpaceSize(), &model);
  NvmeReservationsInit(&r_, source_->Source(), NvmePeerPagesWanted(nullptr), FALSE);
  ASSERT_EQ(EFI_SUCCESS, NvmeReservePagesFor(&r_, &kFirst));
  NVME_PEER_ARENA arena{};
  BOOLEAN late = TRUE;
  ASSERT_EQ(EFI_SUCCESS, NvmeTakePagesFor(&r_, &kFirst, &arena, &late));

  sim::SimPeerEnvironment env(Platform());
  env.ServeFrom(&arena);
  NVME_DXE_PEER peer{};
  ASSERT_EQ(EFI_SUCCESS, NvmePeerStart(&peer, env.Env(), bar, nullptr));
  EXPECT_EQ(peer.NamespaceCount, (UINT32)NVME_PEER_MAX_NAMESPACES);
  NvmeGiveBackUnusedPages(&r_, &kFirst, &arena);
  const uint64_t used = (arena.Next - arena.Base) / EFI_PAGE_SIZE;
  EXPECT_EQ(source_->PagesHeld(), used);
  EXPECT_LE(used, NvmePeerPagesWanted(nullptr));
  Platform().Mmio().Detach(&model);
}

// docs/INTEGRATION.md quotes what a function gets set aside and what a start
// keeps: the figures are the code's. A controller of 4 KiB pages, its
// namespaces plain or one with metadata.
TEST_F(PageReservations, TheDocumentQuotesWhatIsSetAsideAndWhatAStartKeeps) {
  auto keptAfterStart = [this](uint32_t namespaces, bool metadata) -> uint64_t {
    sim::NvmeController model(Platform().Clock(), sim::NvmeControllerConfig{});
    for (uint32_t nsid = 1; nsid <= namespaces; nsid++) {
      sim::NvmeNamespaceConfig ns;
      ns.nsid = nsid, ns.metadataSize = metadata && nsid == 1 ? 8 : 0;
      EXPECT_TRUE(model.AddNamespace(ns));
    }
    const uint64_t bar = Platform().ReserveMmioRange(model.RegisterSpaceSize());
    Platform().Mmio().Attach(bar, model.RegisterSpaceSize(), &model);
    NVME_PAGE_RESERVATIONS reservations{};
    CountingSource source(Platform());
    NvmeReservationsInit(&reservations, source.Source(), NvmePeerPagesWanted(nullptr), FALSE);
    NVME_PEER_ARENA arena{};
    BOOLEAN late = TRUE;
    EXPECT_EQ(EFI_SUCCESS, NvmeReservePagesFor(&reservations, &kFirst));
    EXPECT_EQ(EFI_SUCCESS, NvmeTakePagesFor(&reservations, &kFirst, &arena, &late));
    sim::SimPeerEnvironment env(Platform());
    env.ServeFrom(&arena);
    NVME_DXE_PEER peer{};
    EXPECT_EQ(EFI_SUCCESS, NvmePeerStart(&peer, env.Env(), bar, nullptr));
    NvmeGiveBackUnusedPages(&reservations, &kFirst, &arena);
    Platform().Mmio().Detach(&model);
    return source.PagesHeld();
  };
  std::ifstream file(NVMESMM_INTEGRATION_DOC);
  ASSERT_TRUE(file) << NVMESMM_INTEGRATION_DOC;
  std::stringstream text;
  text << file.rdbuf();
  const std::string doc = std::regex_replace(text.str(), std::regex(R"(\s+)"), " ");
  std::smatch setAside, kept;
  ASSERT_TRUE(std::regex_search(doc, setAside, std::regex(R"(one 2 MiB metadata buffer: (\d+) pages\))")))
      << "docs/INTEGRATION.md no longer says what a function gets set aside in the words this test reads";
  ASSERT_TRUE(std::regex_search(doc, kept,
                                std::regex(R"(a controller with one plain namespace keeps (\d+) pages \((\d+) more )"
                                           R"(for each further namespace\), one with metadata namespaces 2 MiB \((\d+) )"
                                           R"(pages\) more)")))
      << "docs/INTEGRATION.md no longer says what a start keeps in the words this test reads";
  const uint64_t one = keptAfterStart(1, false);
  EXPECT_EQ(std::stoull(setAside[1]), NvmePeerPagesWanted(nullptr));
  EXPECT_EQ(std::stoull(kept[1]), one);
  EXPECT_EQ(std::stoull(kept[2]), keptAfterStart(2, false) - one);
  EXPECT_EQ(std::stoull(kept[3]), keptAfterStart(1, true) - one);
}

// The lines a person reads, for each event.
TEST(PeerMessages, NameTheControllerAndWhatIsNotServed) {
  const NVME_PEER_PCI_LOCATION where = {0, 0x1A, 0x03, 1};
  struct Case {
    UINT32 event, nsid;
    UINT64 detail;
    const char *text;
  } cases[] = {
      {NvmePeerNamespaceWithoutPages, 7, 0,
       "NvmeDxe: namespace 7 of the NVMe controller at PCI 0000:1a:03.1 got no memory for its buffers and is not "
       "served\r\n"},
      {NvmePeerNamespacesBeyondLimit, 17, 16,
       "NvmeDxe: the NVMe controller at PCI 0000:1a:03.1 has more than 16 active namespaces: namespace 17 and "
       "those after it are not served\r\n"},
      {NvmePeerNamespaceScanStopped, 1025, 4000,
       "NvmeDxe: the NVMe controller at PCI 0000:1a:03.1 was searched for namespaces up to NSID 1024 of 4000: "
       "higher namespaces are not served\r\n"},
      {NvmePeerControllerHeldElsewhere, 0, 0,
       "NvmeDxe: the NVMe controller at PCI 0000:1a:03.1 is driven by another driver: NvmeSmm is handed nothing "
       "of it\r\n"},
      {999, 0, 0, "NvmeDxe: event 999 on the NVMe controller at PCI 0000:1a:03.1\r\n"},
  };
  for (const Case &c : cases) {
    CHAR16 out[NVME_PEER_MESSAGE_LENGTH];
    NvmePeerMessage(out, &where, c.event, c.nsid, c.detail);
    std::string text;
    for (const CHAR16 *p = out; *p != 0; p++)
      text.push_back((char)*p);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
