// NVMe controller registers and the bit fields this project touches, named
// once so the logic never spells a bare mask.
#pragma once
#include "Uefi/BaseTypes.h"

// ---- Register offsets from BAR0 ---------------------------------------------------
#define NVME_REG_CAP_LO 0x00
#define NVME_REG_CAP_HI 0x04
#define NVME_REG_VS 0x08
#define NVME_REG_CC 0x14
#define NVME_REG_CSTS 0x1C
#define NVME_REG_AQA 0x24
#define NVME_REG_ASQ_LO 0x28
#define NVME_REG_ASQ_HI 0x2C
#define NVME_REG_ACQ_LO 0x30
#define NVME_REG_ACQ_HI 0x34
#define NVME_REG_DOORBELL_BASE 0x1000

// ---- CAP (64 bits) ------------------------------------------------------------------
// CAP.TO counts the longest a controller takes to become ready (or not ready)
// in units of this many milliseconds.
constexpr UINT32 kNvmeCapTimeoutUnitMs = 500;
struct NVME_CAP {
  UINT64 Value;
  constexpr UINT32 Mqes() const { return (UINT32)(Value & 0xFFFF); }         // zero-based largest I/O queue
  constexpr UINT32 To() const { return (UINT32)((Value >> 24) & 0xFF); }     // ready time-out, kNvmeCapTimeoutUnitMs units
  constexpr UINT32 Dstrd() const { return (UINT32)((Value >> 32) & 0xF); }   // doorbell stride 4 << DSTRD
  constexpr UINT32 Mpsmin() const { return (UINT32)((Value >> 48) & 0xF); }  // smallest page 2^(12 + MPSMIN)
  constexpr UINT32 Mpsmax() const { return (UINT32)((Value >> 52) & 0xF); }  // largest page 2^(12 + MPSMAX)
};
// The same fields as the DXE peer spells them.
constexpr UINT32 NvmeCapMqes(UINT64 Cap) { return NVME_CAP{Cap}.Mqes(); }
constexpr UINT32 NvmeCapTo(UINT64 Cap) { return NVME_CAP{Cap}.To(); }
constexpr UINT32 NvmeCapDstrd(UINT64 Cap) { return NVME_CAP{Cap}.Dstrd(); }
constexpr UINT32 NvmeCapMpsmin(UINT64 Cap) { return NVME_CAP{Cap}.Mpsmin(); }

// ---- VS --------------------------------------------------------------------------------
#define NVME_VS_ABSENT 0x0FFFFFFFU  // what the driver takes as "no controller"
// No controller answers: the value above, or all ones, which is what a read
// of a PCI function that is gone returns (removed, powered down, its link
// down). Neither is a controller to write to or to wait on.
constexpr bool NvmeControllerAbsent(UINT32 Vs) { return Vs == NVME_VS_ABSENT || Vs == 0xFFFFFFFFU; }
#define NVME_VS_1_1_0 0x00010100U   // 1.1.0 and older use the older PRP rules
constexpr UINT32 NvmeVersion(UINT32 Major, UINT32 Minor, UINT32 Tertiary) {
  return (Major << 16) | (Minor << 8) | Tertiary;
}

// ---- CC ------------------------------------------------------------------------------
#define NVME_CC_EN (1U << 0)
#define NVME_CC_MPS_SHIFT 7
#define NVME_CC_MPS_MASK (0xFU << NVME_CC_MPS_SHIFT)
#define NVME_CC_SHN_SHIFT 14
#define NVME_CC_SHN_MASK (3U << NVME_CC_SHN_SHIFT)
#define NVME_CC_SHN_NORMAL (1U << NVME_CC_SHN_SHIFT)
#define NVME_CC_SHN_ABRUPT (2U << NVME_CC_SHN_SHIFT)
#define NVME_CC_IOSQES_SHIFT 16
#define NVME_CC_IOCQES_SHIFT 20
// 16-byte I/O completion entries, 64-byte I/O submission entries, all else 0.
#define NVME_CC_BRINGUP_CONFIG ((4U << NVME_CC_IOCQES_SHIFT) | (6U << NVME_CC_IOSQES_SHIFT))
static_assert(NVME_CC_BRINGUP_CONFIG == 0x00460000U, "CC bring-up value");

// CC.MPS for a memory page of PageBytes (a power of two of at least 4 KiB):
// the page is 2^(12 + MPS) bytes.
constexpr UINT32 NvmeCcMpsFor(UINT32 PageBytes) { return (UINT32)__builtin_ctz(PageBytes) - 12; }
constexpr UINT32 NvmeCcMpsField(UINT32 PageBytes) {
  return (NvmeCcMpsFor(PageBytes) << NVME_CC_MPS_SHIFT) & NVME_CC_MPS_MASK;
}
static_assert(NvmeCcMpsField(4096) == 0 && NvmeCcMpsField(16384) == (2U << NVME_CC_MPS_SHIFT), "CC.MPS");

struct NVME_CC {
  UINT32 Value;
  constexpr bool En() const { return (Value & NVME_CC_EN) != 0; }
  constexpr NVME_CC WithEn(bool Enabled) const { return {Enabled ? Value | NVME_CC_EN : Value & ~NVME_CC_EN}; }
};

// ---- CSTS ----------------------------------------------------------------------------
#define NVME_CSTS_RDY (1U << 0)
#define NVME_CSTS_CFS (1U << 1)
#define NVME_CSTS_SHST_SHIFT 2
#define NVME_CSTS_SHST_MASK (3U << NVME_CSTS_SHST_SHIFT)
#define NVME_CSTS_SHST_NORMAL (0U << NVME_CSTS_SHST_SHIFT)
#define NVME_CSTS_SHST_OCCURRING (1U << NVME_CSTS_SHST_SHIFT)
#define NVME_CSTS_SHST_COMPLETE (2U << NVME_CSTS_SHST_SHIFT)

struct NVME_CSTS {
  UINT32 Value;
  constexpr bool Rdy() const { return (Value & NVME_CSTS_RDY) != 0; }
  constexpr bool Cfs() const { return (Value & NVME_CSTS_CFS) != 0; }  // controller fatal status
  constexpr bool ShutdownOccurring() const { return (Value & NVME_CSTS_SHST_MASK) == NVME_CSTS_SHST_OCCURRING; }
  // A controller that reports a fatal status before it is ready stays not
  // ready until it is reset: a wait for CSTS.RDY after the enable ends there.
  constexpr bool NeverBecomesReady() const { return !Rdy() && Cfs(); }
  // Ready, not failed and not shut down (or shutting down): a controller
  // that processes the commands it is given. Anything else takes none until
  // it is reset.
  constexpr bool TakesCommands() const {
    return Rdy() && !Cfs() && (Value & NVME_CSTS_SHST_MASK) == NVME_CSTS_SHST_NORMAL;
  }
};
// The same as the DXE peer spells them.
constexpr bool NvmeCstsNeverBecomesReady(UINT32 Csts) { return NVME_CSTS{Csts}.NeverBecomesReady(); }
constexpr bool NvmeCstsTakesCommands(UINT32 Csts) { return NVME_CSTS{Csts}.TakesCommands(); }

// ---- AQA -------------------------------------------------------------------------------
// Both sizes zero-based, 12 bits each: the completion queue's in bits 27:16,
// the submission queue's in bits 11:0.
constexpr UINT32 NvmeAqa(UINT32 CompletionSize, UINT32 SubmissionSize) {
  return ((CompletionSize & 0xFFF) << 16) | (SubmissionSize & 0xFFF);
}

// ---- Doorbells -------------------------------------------------------------------------
// Queue y's submission tail doorbell sits at 0x1000 + (2y) * (4 << DSTRD) and
// its completion head doorbell one stride further. 32-bit arithmetic.
constexpr UINT32 NvmeSubmissionDoorbell(UINT32 QueueId, UINT32 Dstrd) {
  return NVME_REG_DOORBELL_BASE + (2U * QueueId) * (4U << Dstrd);
}
constexpr UINT32 NvmeCompletionDoorbell(UINT32 QueueId, UINT32 Dstrd) {
  return NVME_REG_DOORBELL_BASE + (2U * QueueId + 1U) * (4U << Dstrd);
}
