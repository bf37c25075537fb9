// NvmeDxe's DMA through the platform's mappings, behind the simulator's
// strict IOMMU: the queues, lists and metadata buffer are common buffers
// whose device addresses differ from their host addresses, the records
// carry those device addresses to NvmeSmm, and both drivers move data
// through them; caller buffers are mapped for each transfer. Nothing the
// controller is told reaches memory but through a mapping, or through the
// host buffers a case allows for NvmeSmm's own callers (as a platform
// leaves legacy buffers reachable).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dxe/DxeBlockIo.h"
#include "dxe/DxePassThru.h"
#include "support/HandedOffFixture.h"
#include "transfer/BlockTransfer.h"

namespace {

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; i++)
    v[i] = (uint8_t)(seed + i * 11 + (i >> 9));
  return v;
}

class DmaMapping : public testsupport::HandedOffTest {
 protected:
  bool BehindIommu() const override { return true; }
  void ConfigureController(sim::NvmeControllerConfig &c) override {
    c.mpsMin = c.mpsMax = 1;  // 8 KiB memory pages: queues aligned on the device side
  }
  void ConfigureNamespaces(std::vector<sim::NvmeNamespaceConfig> &v) override {
    sim::NvmeNamespaceConfig plain, separate, extended;
    plain.nsid = 1;
    separate.nsid = 2, separate.metadataSize = 8;
    extended.nsid = 3, extended.metadataSize = 8, extended.extendedLba = true;
    v = {plain, separate, extended};
  }
  // A buffer NvmeSmm's caller hands it: reachable at its host address.
  uint8_t *SmmBuffer(const std::vector<uint8_t> &bytes) {
    uint8_t *p = DxeBuffer(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    Iommu()->AllowHost((uintptr_t)p, bytes.size());
    return p;
  }
};

struct DeviceRange {
  const char *name;
  const void *host;
  uint64_t device;
  uint64_t bytes;
};

TEST_F(DmaMapping, RecordsCarryTheDeviceAddressesOfTheMappings) {
  const NVME_CONTROLLER_RECORD *c = Peer().Controller;
  std::vector<DeviceRange> ranges = {
      {"admin submission queue", c->AdminSubmissionAligned, c->AdminSubmissionMapped, c->AdminSubmissionPages * 4096},
      {"admin completion queue", c->AdminCompletionAligned, c->AdminCompletionMapped, c->AdminCompletionPages * 4096},
      {"I/O submission queue", c->Queue1SubmissionAligned, c->Queue1SubmissionMapped, c->Queue1SubmissionPages * 4096},
      {"I/O completion queue", c->Queue1CompletionAligned, c->Queue1CompletionMapped, c->Queue1CompletionPages * 4096},
  };
  for (const DeviceRange &r : ranges)
    EXPECT_EQ(r.device % 8192, 0u) << r.name << " on a memory page of the controller's size";
  ASSERT_EQ(Peer().NamespaceCount, 3u);
  for (UINT32 i = 0; i < 3; i++) {
    const NVME_NAMESPACE_RECORD *ns = Peer().Namespaces[i];
    ranges.push_back({"PRP list", ns->PRP2List, ns->PRP2ListMapped, 4096});
    if (ns->MetaDataBlock != nullptr)
      ranges.push_back({"metadata buffer", ns->MetaDataBlock, ns->MetaDataBlockMapped, ns->MetaDataBlockMappedSize});
    if (ns->ExtendedLBA != nullptr)
      ranges.push_back({"interleave buffer", ns->ExtendedLBA, ns->ExtendedLBAMapped, ns->ExtendedLBAMappedSize});
  }
  ASSERT_EQ(ranges.size(), 4u + 3u + 2u);
  for (const DeviceRange &r : ranges) {
    EXPECT_NE(r.device, (uintptr_t)r.host) << r.name;
    EXPECT_EQ(Iommu()->Translate(r.device, r.bytes), (uintptr_t)r.host) << r.name << " maps onto its host pages";
  }
  EXPECT_EQ(Model().SubmissionQueue(0).base, c->AdminSubmissionMapped);
  EXPECT_EQ(Model().CompletionQueue(1).base, c->Queue1CompletionMapped);
  // NvmeSmm took them so.
  EXPECT_EQ(Controller()->AdminCompletionMapped, c->AdminCompletionMapped);
  EXPECT_EQ(Controller()->Queue1SubmissionMapped, c->Queue1SubmissionMapped);
  EXPECT_EQ(Namespace(1)->MetaDataBlockMapped, Peer().Namespaces[1]->MetaDataBlockMapped);
}

// Block I/O, Pass Thru and NvmeSmm's block transfers on every format, each
// side reading what the other wrote; the data land in the medium.
TEST_F(DmaMapping, BothDriversMoveDataThroughTheMappings) {
  constexpr UINT32 kBlocks = 40;  // 20 KiB: a PRP list of 8 KiB pages
  for (UINT32 i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    NVME_PEER_BLOCK_DEVICE device{};
    ASSERT_EQ(EFI_SUCCESS, NvmePeerInitBlockDevice(&device, &Peer(), i));
    EFI_BLOCK_IO_PROTOCOL *blockIo = &device.BlockIo;
    const auto dxeData = Pattern(kBlocks * 512, (uint8_t)(i + 1));
    uint8_t *out = DxeBuffer(dxeData.size());
    std::memcpy(out, dxeData.data(), dxeData.size());
    ASSERT_EQ(EFI_SUCCESS, ((EFI_BLOCK_READ_WRITE)blockIo->WriteBlocks)(blockIo, 0, 100, dxeData.size(), out));
    EXPECT_EQ(Model().ReadData(i + 1, 100, kBlocks), dxeData);

    NVME_NAMESPACE_RECORD *ns = Namespace(i);
    uint8_t *smmIn = SmmBuffer(std::vector<uint8_t>(dxeData.size(), 0));
    ASSERT_EQ(EFI_SUCCESS, NvmeReadWriteBlocks(ns, ns->NvmeBlockIO.Media->MediaId, 100, dxeData.size(),
                                               (UINT64)(uintptr_t)smmIn, NVME_IO_READ));
    EXPECT_EQ(0, std::memcmp(smmIn, dxeData.data(), dxeData.size())) << "NvmeSmm reads what NvmeDxe wrote";

    const auto smmData = Pattern(kBlocks * 512, (uint8_t)(i + 50));
    ASSERT_EQ(EFI_SUCCESS, NvmeReadWriteBlocks(ns, ns->NvmeBlockIO.Media->MediaId, 200, smmData.size(),
                                               (UINT64)(uintptr_t)SmmBuffer(smmData), NVME_IO_WRITE));
    uint8_t *in = DxeBuffer(smmData.size());
    ASSERT_EQ(EFI_SUCCESS, ((EFI_BLOCK_READ_WRITE)blockIo->ReadBlocks)(blockIo, 0, 200, smmData.size(), in));
    EXPECT_EQ(0, std::memcmp(in, smmData.data(), smmData.size())) << "NvmeDxe reads what NvmeSmm wrote";
  }
  NVME_PEER_PASS_THRU passThru{};
  ASSERT_EQ(EFI_SUCCESS, NvmePeerInitPassThru(&passThru, &Peer()));
  EXPECT_NE(passThru.PrpListMapped, (uintptr_t)passThru.PrpList);
  EFI_NVM_EXPRESS_COMMAND identify{};
  identify.Cdw0 = NVME_ADMIN_IDENTIFY, identify.Flags = EFI_NVME_CDW10_VALID, identify.Cdw10 = 1;
  EFI_NVM_EXPRESS_COMPLETION completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  packet.TransferBuffer = DxeBuffer(8192 + 0x1800, 8192) + 0x1800;  // across an 8 KiB page boundary
  packet.TransferLength = 4096;
  packet.NvmeCmd = &identify, packet.NvmeCompletion = &completion;
  ASSERT_EQ(EFI_SUCCESS, passThru.PassThru.PassThru(&passThru.PassThru, 0, &packet, nullptr));
  EXPECT_EQ(0, std::memcmp(packet.TransferBuffer, Model().IdentifyControllerData().data(), 4096));
  EXPECT_EQ(PeerEnvironment().OpenMappings(), 0);
}

// A start that fails gives back every mapping with its pages.
TEST_F(DmaMapping, AStartThatFailsUnmapsWhatItMapped) {
  sim::NvmeController model(Platform().Clock());
  ASSERT_TRUE(model.AddNamespace({}));
  sim::NvmeFault refuse;
  refuse.kind = sim::NvmeFaultKind::ReturnStatus, refuse.queueId = 0, refuse.opcode = NVME_ADMIN_IDENTIFY;
  refuse.skip = 2, refuse.sc = 0x02;  // the namespace's Identify
  model.InjectFault(refuse);
  sim::Iommu iommu;
  iommu.SetStrict(true);
  model.SetDmaTranslation(iommu.Translation());
  const uint64_t bar = Platform().ReserveMmioRange(model.RegisterSpaceSize());
  Platform().Mmio().Attach(bar, model.RegisterSpaceSize(), &model);
  sim::SimPeerEnvironment env(Platform());
  env.UseIommu(&iommu);
  NVME_DXE_PEER peer{};
  EXPECT_EQ(EFI_DEVICE_ERROR, NvmePeerStart(&peer, env.Env(), bar, nullptr));
  EXPECT_EQ(env.CommonMappings(), 0);
  EXPECT_EQ(iommu.Mappings(), 0u);
  EXPECT_EQ(env.PagesHeld(), 0u);
  EXPECT_TRUE(model.Violations().empty());
  Platform().Mmio().Detach(&model);
}

}  // namespace
