// BuildPrpEntries against records in plain memory: no platform is needed, the
// routine only reads the records and writes the command and the list page.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Nvme/Registers.h"
#include "transfer/Prp.h"

namespace {

// Fill value for the list page and PRP2. It is not page aligned and equals no address the tests
// expect, so a place that still holds it counts as not written.
constexpr UINT64 kUntouched = 0xA5A5A5A5A5A5A5A5ULL;
constexpr UINT64 kListMapped = 0x7777000ULL;
constexpr UINT64 kPage = 4096;

// Holds one controller, one namespace, one request and a list page in plain memory, rebuilt by
// SetUp for each test. A test adjusts the records, calls Build once, then reads request_, covered_
// and page_.
class BuildPrp : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_.MemoryPageSize = kPage;
    controller_.NvmeVersion = NvmeVersion(1, 4, 0);
    // The list page is followed by a guard run that must never be written.
    page_.assign(kPage / 8 + kGuardSlots, kUntouched);
    // The driver-side pointer and the mapped address differ on purpose: entries must land in
    // page_, while PRP2 must carry kListMapped. The pointer goes into the vector's storage, so
    // page_ must not be resized after this.
    namespace_.PRP2List = reinterpret_cast<UINT8 *>(page_.data());
    namespace_.PRP2ListMapped = kListMapped;
    Prepare(NVME_IO_READ, 0);
  }
  // Clears the whole request, so a test that needs another opcode calls it before Build. It
  // refills neither page_ nor covered_.
  void Prepare(UINT8 opcode, UINT8 admin) {
    std::memset(&request_, 0, sizeof(request_));
    request_.Opcode = opcode;
    request_.AdminCommand = admin;
    request_.Prp2 = kUntouched;
  }
  // Takes the address first, whereas BuildPrpEntries takes the length first. Presetting covered_
  // shows that a result of 0, as for length zero, was really stored.
  EFI_STATUS Build(UINT64 address, UINT64 length) {
    covered_ = kUntouched;
    return BuildPrpEntries(&controller_, &request_, length, address, &namespace_, &covered_);
  }
  // Slots written, counted from the start of the page.
  size_t SlotsWritten() const {
    // Counts the unbroken run from slot 0, so a gap ends the count. The scan runs on into the
    // guard, and a list that overran by one would give 513.
    size_t n = 0;
    while (n < page_.size() && page_[n] != kUntouched)
      n++;
    return n;
  }
  bool GuardIntact() const {
    for (size_t i = kPage / 8; i < page_.size(); i++)
      if (page_[i] != kUntouched)
        return false;
    return true;
  }

  static constexpr size_t kGuardSlots = 64;
  NVME_CONTROLLER_RECORD controller_{};
  NVME_NAMESPACE_RECORD namespace_{};
  NVME_COMMAND_REQUEST request_{};
  std::vector<UINT64> page_;
  UINT64 covered_ = 0;
};

TEST_F(BuildPrp, UnalignedThreePagesUseAListOfThreeEntries) {
  // The address lies 512 bytes into its page, so PRP1 reaches 3584 bytes. The other 8704 are two
  // full pages and 512 bytes, which takes three entries.
  ASSERT_EQ(EFI_SUCCESS, Build(0x10000200, 12288));
  EXPECT_EQ(0x10000200u, request_.Prp1);
  EXPECT_EQ(kListMapped, request_.Prp2);
  EXPECT_EQ(12288u, covered_);
  ASSERT_EQ(3u, SlotsWritten());
  EXPECT_EQ(0x10001000u, page_[0]);
  EXPECT_EQ(0x10002000u, page_[1]);
  EXPECT_EQ(0x10003000u, page_[2]);
}

TEST_F(BuildPrp, FullListLeavesTheRestToTheCaller) {
  const UINT64 base = 0x40000000;
  ASSERT_EQ(EFI_SUCCESS, Build(base, 3u << 20));
  // PRP1 covers 4096 bytes and 512 entries cover 2097152, together 2101248. Of the 3145728 bytes
  // asked for, 1044480 remain, and the call still succeeds.
  EXPECT_EQ(2101248u, covered_);
  EXPECT_EQ(kListMapped, request_.Prp2);
  ASSERT_EQ(512u, SlotsWritten());
  // Page 0 is in PRP1, so entry k describes page k + 1.
  for (size_t k = 0; k < 512; k++)
    EXPECT_EQ(base + (k + 1) * kPage, page_[k]) << k;
  EXPECT_TRUE(GuardIntact());
}

struct Shape {
  const char *name;
  UINT64 address;
  UINT64 length;
  UINT64 prp2;  // 0 when the first page holds the buffer: no stale entry is left
  UINT64 covered;
  size_t slots;
};

class BuildPrpShapes : public BuildPrp, public ::testing::WithParamInterface<Shape> {};

TEST_P(BuildPrpShapes, CoverAsTheRulesSay) {
  const Shape &s = GetParam();
  ASSERT_EQ(EFI_SUCCESS, Build(s.address, s.length));
  EXPECT_EQ(s.address, request_.Prp1);
  EXPECT_EQ(s.prp2, request_.Prp2);
  EXPECT_EQ(s.covered, covered_);
  EXPECT_EQ(s.slots, SlotsWritten());
  EXPECT_TRUE(GuardIntact());
}

INSTANTIATE_TEST_SUITE_P(
    Edges, BuildPrpShapes,
    ::testing::Values(Shape{"LengthZero", 0x10000200, 0, 0, 0, 0},
                      Shape{"InsideTheFirstPage", 0x10000200, 3584, 0, 3584, 0},
                      Shape{"ExactlyTwoAlignedPages", 0x10000000, 2 * kPage, 0x10001000, 2 * kPage, 0},
                      Shape{"SecondPageNeedsNoList", 0x10000200, 3584 + kPage, 0x10001000, 3584 + kPage, 0},
                      Shape{"OneByteIntoTheThirdPage", 0x10000200, 3584 + kPage + 1, kListMapped, 3584 + kPage + 1, 2},
                      Shape{"FiveHundredThirteenPagesCoveredWhole", 0x10000000, 513 * kPage, kListMapped, 513 * kPage,
                            512},
                      Shape{"OneByteMoreIsLeftOver", 0x10000000, 513 * kPage + 1, kListMapped, 513 * kPage, 512}),
    [](const ::testing::TestParamInfo<Shape> &p) { return std::string(p.param.name); });

TEST_F(BuildPrp, ListEntryForALastPartialPageHoldsItsPageAddress) {
  // These 7681 bytes end with the single byte at 0x10002000, which still takes an entry of its
  // own.
  ASSERT_EQ(EFI_SUCCESS, Build(0x10000200, 3584 + kPage + 1));
  EXPECT_EQ(0x10001000u, page_[0]);
  EXPECT_EQ(0x10002000u, page_[1]);
}

struct Refusal {
  const char *name;
  UINT8 opcode;
  UINT8 admin;
  UINT32 version;
  bool refused;
};

class BuildPrpRefusals : public BuildPrp, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BuildPrpRefusals, ListOrRefusal) {
  const Refusal &r = GetParam();
  controller_.NvmeVersion = r.version;
  Prepare(r.opcode, r.admin);
  const EFI_STATUS status = Build(0x10000200, 3 * kPage);
  // A refusal still reports the 7680 bytes that two page pointers reach, so the caller can learn a
  // length that would pass. PRP2 and the list stay as they were.
  if (r.refused) {
    EXPECT_EQ(EFI_BAD_BUFFER_SIZE, status);
    EXPECT_EQ(3584 + kPage, covered_);
    EXPECT_EQ(kUntouched, request_.Prp2);
    EXPECT_EQ(0u, SlotsWritten());
  } else {
    EXPECT_EQ(EFI_SUCCESS, status);
    EXPECT_EQ(3 * kPage, covered_);
    EXPECT_EQ(kListMapped, request_.Prp2);
    EXPECT_EQ(3u, SlotsWritten());
  }
  EXPECT_EQ(0x10000200u, request_.Prp1);
}

// Versions carry the major number from bit 16 and the minor from bit 8, so 0x10200 is 1.2. The
// pairs on either side of 1.2 pin where a list becomes allowed, and the admin flag decides which
// opcode table applies.
INSTANTIATE_TEST_SUITE_P(
    Tables, BuildPrpRefusals,
    ::testing::Values(Refusal{"IdentifyOnNewController", NVME_ADMIN_IDENTIFY, 1, 0x10400, true},
                      Refusal{"IdentifyOnOldController", NVME_ADMIN_IDENTIFY, 1, 0x10000, true},
                      Refusal{"SetFeatures", NVME_ADMIN_SET_FEATURES, 1, 0x10400, true},
                      Refusal{"NamespaceAttachment", NVME_ADMIN_NAMESPACE_ATTACHMENT, 1, 0x10400, true},
                      Refusal{"NamespaceManagement", NVME_ADMIN_NAMESPACE_MANAGEMENT, 1, 0x10400, true},
                      Refusal{"GetLogPageOld", NVME_ADMIN_GET_LOG_PAGE, 1, 0x10000, true},
                      Refusal{"GetLogPageNew", NVME_ADMIN_GET_LOG_PAGE, 1, 0x10200, false},
                      Refusal{"SecuritySendAt110", NVME_ADMIN_SECURITY_SEND, 1, 0x10100, true},
                      Refusal{"ReadWithGetLogPageOpcodeOld", NVME_IO_READ, 0, 0x10000, false},
                      Refusal{"WriteOld", NVME_IO_WRITE, 0, 0x10000, false},
                      Refusal{"DatasetManagementAt110", NVME_IO_DATASET_MANAGEMENT, 0, 0x10100, true},
                      Refusal{"DatasetManagementAt120", NVME_IO_DATASET_MANAGEMENT, 0, 0x10200, false},
                      Refusal{"ReservationRegisterOld", NVME_IO_RESERVATION_REGISTER, 0, 0x10000, true},
                      // 0x06 is Identify only as an admin opcode.
                      Refusal{"IoOpcodeSixOld", NVME_ADMIN_IDENTIFY, 0, 0x10000, false}),
    [](const ::testing::TestParamInfo<Refusal> &p) { return std::string(p.param.name); });

TEST_F(BuildPrp, TwoPagesAreNeverRefused) {
  controller_.NvmeVersion = 0x10000;
  // Identify is refused a list in the table above, but 7680 bytes from offset 0x200 end exactly
  // with the second page, so PRP2 holds that page's address and no list is needed.
  Prepare(NVME_ADMIN_IDENTIFY, 1);
  ASSERT_EQ(EFI_SUCCESS, Build(0x10000200, 3584 + kPage));
  EXPECT_EQ(0x10001000u, request_.Prp2);
}

// Pages larger than the list page: the list still holds only what 4096 bytes
// hold, each entry describing one controller page.
TEST_F(BuildPrp, LargePagesNeverWritePastTheListPage) {
  const UINT64 page = 16384;
  controller_.MemoryPageSize = page;
  const UINT64 base = 0x40000000;
  // A 16384-byte page could hold 2048 entries, but page_ has 512 slots before the guard. Sizing
  // the list by the controller's page would run through the guard; the right cover is 513 pages of
  // 16384 bytes.
  ASSERT_EQ(EFI_SUCCESS, Build(base, 1024 * page));
  EXPECT_EQ(512u, SlotsWritten());
  EXPECT_TRUE(GuardIntact());
  EXPECT_EQ(page + 512 * page, covered_);
  EXPECT_EQ(base + page, page_[0]);
  EXPECT_EQ(base + 512 * page, page_[511]);
}

}  // namespace
