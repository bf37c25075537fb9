// The controller model behind the simulator's IOMMU: queues, PRP lists and
// data at device addresses that differ from the host addresses behind them,
// a device address nothing is mapped at reaching no memory, and host
// addresses let through only outside a strict IOMMU. A minimal host of its
// own drives the model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Nvme/Command.h"
#include "Nvme/Registers.h"
#include "sim/Iommu.h"
#include "sim/NvmeController.h"

namespace {

class ControllerIommu : public ::testing::Test {
 protected:
  void SetUp() override {
    ctrl_ = std::make_unique<sim::NvmeController>(clock_);
    ASSERT_TRUE(ctrl_->AddNamespace({}));
    ctrl_->SetDmaTranslation(iommu_.Translation());
    iommu_.SetStrict(true);
    sq_ = Page(), cq_ = Page();
    ctrl_->Write32(NVME_REG_AQA, NvmeAqa(7, 7));
    const uint64_t sq = iommu_.Map((uintptr_t)sq_, 4096), cq = iommu_.Map((uintptr_t)cq_, 4096);
    ctrl_->Write32(NVME_REG_ASQ_LO, (uint32_t)sq), ctrl_->Write32(NVME_REG_ASQ_HI, (uint32_t)(sq >> 32));
    ctrl_->Write32(NVME_REG_ACQ_LO, (uint32_t)cq), ctrl_->Write32(NVME_REG_ACQ_HI, (uint32_t)(cq >> 32));
    ctrl_->Write32(NVME_REG_CC, NVME_CC_BRINGUP_CONFIG | NVME_CC_EN);
    clock_.Advance(ctrl_->Config().readyDelayTicks);
    ASSERT_TRUE(ctrl_->Read32(NVME_REG_CSTS) & NVME_CSTS_RDY);
  }
  void TearDown() override {
    ctrl_.reset();
    for (void *p : pages_)
      std::free(p);
  }
  uint8_t *Page() {
    void *p = std::aligned_alloc(4096, 4096);
    std::memset(p, 0, 4096);
    pages_.push_back(p);
    return (uint8_t *)p;
  }
  // Identify Controller into the device address given: the completion as the
  // host finds it in its completion queue page.
  NVME_COMPLETION_ENTRY Identify(uint64_t prp1) {
    NVME_COMMAND_REQUEST c{};
    c.Opcode = NVME_ADMIN_IDENTIFY, c.Cdw10 = 1, c.Prp1 = prp1, c.CommandId = (UINT16)tail_;
    std::memcpy(sq_ + 64 * tail_, &c, 64);
    tail_++;
    ctrl_->Write32(NvmeSubmissionDoorbell(0, 0), tail_);
    NVME_COMPLETION_ENTRY e;
    std::memcpy(&e, cq_ + 16 * (tail_ - 1), 16);
    ctrl_->Write32(NvmeCompletionDoorbell(0, 0), tail_);
    return e;
  }
  static uint16_t Status(const NVME_COMPLETION_ENTRY &e) { return e.Status >> 1; }

  sim::VirtualClock clock_;
  sim::Iommu iommu_;
  std::unique_ptr<sim::NvmeController> ctrl_;
  std::vector<void *> pages_;
  uint8_t *sq_ = nullptr, *cq_ = nullptr;
  uint32_t tail_ = 0;
};

TEST_F(ControllerIommu, ReachesHostMemoryOnlyThroughItsMappings) {
  uint8_t *data = Page();
  const uint64_t device = iommu_.Map((uintptr_t)data, 4096);
  ASSERT_NE(device, (uintptr_t)data);
  NVME_COMPLETION_ENTRY e = Identify(device);
  EXPECT_EQ(e.Status & 1, 1) << "the completion reached the host's page through its mapping";
  EXPECT_EQ(Status(e), 0);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 4096), ctrl_->IdentifyControllerData());

  // The host address itself, a device address past the mapping (its guard
  // page), and the mapping once it is gone: no memory behind any of them.
  uint8_t *other = Page();
  iommu_.Unmap(device);
  for (uint64_t address : {(uint64_t)(uintptr_t)other, device + 4096, device}) {
    std::memset(other, 0xEE, 4096);
    std::memset(data, 0xEE, 4096);
    e = Identify(address);
    EXPECT_EQ(Status(e), 0x04) << std::hex << address << ": generic Data Transfer Error";
    EXPECT_EQ(other[0], 0xEE);
    EXPECT_EQ(data[0], 0xEE);
  }
  EXPECT_EQ(ctrl_->ViolationCount(sim::NvmeViolationKind::DmaNotMapped), 3u);
}

TEST_F(ControllerIommu, LetsHostAddressesThroughUnlessStrict) {
  iommu_.SetStrict(false);
  uint8_t *data = Page();
  EXPECT_EQ(Status(Identify((uintptr_t)data)), 0);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 4096), ctrl_->IdentifyControllerData());
  EXPECT_EQ(Status(Identify(sim::Iommu::kWindowBase + 0x100000)), 0x04) << "inside the window, nothing mapped";
  ctrl_->ClearViolations();
}

TEST(Iommu, TranslatesWithinOneMappingOnly) {
  sim::Iommu iommu;
  const uint64_t device = iommu.Map(0x12345678, 0x2000);  // three pages from 0x12345000
  EXPECT_EQ(device & 0xFFF, 0x678u);
  EXPECT_EQ(iommu.Translate(device, 0x2000), 0x12345678u);
  EXPECT_EQ(iommu.Translate(device - 0x678, 0x3000), 0x12345000u);
  EXPECT_EQ(iommu.Translate(device - 0x678, 0x3001), 0u) << "runs past the mapping";
  const uint64_t next = iommu.Map(0x9000, 1);
  EXPECT_GE(next, device - 0x678 + 0x4000) << "a guard page between mappings";
  EXPECT_TRUE(iommu.Unmap(device));
  EXPECT_FALSE(iommu.Unmap(device));
  EXPECT_EQ(iommu.Translate(device, 1), 0u);
  EXPECT_EQ(iommu.Translate(next, 1), 0x9000u);

  // Strict: host memory only where it is allowed, and all of a range in it.
  iommu.SetStrict(true);
  iommu.AllowHost(0x80000, 0x1000);
  EXPECT_EQ(iommu.Translate(0x80800, 0x800), 0x80800u);
  EXPECT_EQ(iommu.Translate(0x80800, 0x801), 0u);
  EXPECT_EQ(iommu.Translate(0x7FFFF, 1), 0u);
  EXPECT_EQ(iommu.Translate(0x9000, 1), 0u) << "a mapped host address is not itself reachable";
}

}  // namespace
