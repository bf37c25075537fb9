// What the simulated controller's files share: a namespace's state and
// backing store, and the status values commands answer with. Internal to
// the model; tests and tools use NvmeController.h.
//
// The model is in four files, one concern each:
//   NvmeController.cpp        construction, namespaces, the registers and the
//                             enable / disable / shutdown state machine
//   NvmeControllerQueues.cpp  doorbells, command fetch and dispatch, fault
//                             injection, completion posting
//   NvmeControllerAdmin.cpp   admin commands and the Identify data
//   NvmeControllerIo.cpp      NVM commands, PRPs and DMA, metadata and
//                             protection information, the backing store
#pragma once
#include <unistd.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "sim/NvmeController.h"

namespace sim {

// Backing store granule: small enough that a small disk written in a few
// places costs little to set up and tear down (a fuzz input builds one).
constexpr uint64_t kChunk = 64u << 10;

// Sparse byte store: namespaces can be far larger than the test touches.
class SparseStore {
 public:
  void Read(uint64_t offset, uint64_t length, uint8_t *dst) const {
    while (length) {
      const uint64_t idx = offset / kChunk, in = offset % kChunk;
      const uint64_t n = std::min(length, kChunk - in);
      auto it = chunks_.find(idx);
      if (it == chunks_.end()) {
        std::memset(dst, 0, n);
      } else {
        std::memcpy(dst, it->second.data() + in, n);
      }
      dst += n, offset += n, length -= n;
    }
  }
  void Write(uint64_t offset, uint64_t length, const uint8_t *src) {
    while (length) {
      const uint64_t idx = offset / kChunk, in = offset % kChunk;
      const uint64_t n = std::min(length, kChunk - in);
      auto &c = chunks_[idx];
      if (c.empty())
        c.assign(kChunk, 0);
      std::memcpy(c.data() + in, src, n);
      src += n, offset += n, length -= n;
    }
  }

 private:
  std::unordered_map<uint64_t, std::vector<uint8_t>> chunks_;
};

struct NvmeController::NsState {
  NvmeNamespaceConfig cfg;
  int fd = -1;
  SparseStore data, meta;
  // Copy-on-write image or generated content: the blocks written so far,
  // each whole; the rest come from the image or the generator.
  std::unordered_map<uint64_t, std::vector<uint8_t>> written;
  ~NsState() {
    if (fd >= 0)
      close(fd);
  }
  bool Overlaid() const { return fd >= 0 ? cfg.imageCopyOnWrite : (bool)cfg.blockContent; }
  // Bytes of the image file; past its end, zeros.
  void ReadFile(uint64_t off, uint64_t len, uint8_t *dst) const {
    std::memset(dst, 0, len);
    uint64_t done = 0;
    while (done < len) {
      const ssize_t r = pread(fd, dst + done, len - done, (off_t)(off + done));
      if (r <= 0)
        break;
      done += (uint64_t)r;
    }
  }
  void ReadBlocks(uint64_t lba, uint64_t n, uint8_t *dst) const {
    const uint64_t off = lba * cfg.blockSize, len = n * cfg.blockSize;
    if (!Overlaid())
      return fd < 0 ? data.Read(off, len, dst) : ReadFile(off, len, dst);
    for (uint64_t i = 0; i < n; i++, dst += cfg.blockSize) {
      const auto it = written.find(lba + i);
      if (it != written.end())
        std::memcpy(dst, it->second.data(), cfg.blockSize);
      else if (fd >= 0)
        ReadFile((lba + i) * cfg.blockSize, cfg.blockSize, dst);
      else
        cfg.blockContent(lba + i, dst);
    }
  }
  void WriteBlocks(uint64_t lba, uint64_t n, const uint8_t *src) {
    const uint64_t off = lba * cfg.blockSize, len = n * cfg.blockSize;
    if (Overlaid()) {
      for (uint64_t i = 0; i < n; i++, src += cfg.blockSize)
        written[lba + i].assign(src, src + cfg.blockSize);
      return;
    }
    if (fd < 0)
      return data.Write(off, len, src);
    uint64_t done = 0;
    while (done < len) {
      const ssize_t r = pwrite(fd, src + done, len - done, (off_t)(off + done));
      if (r <= 0)
        break;
      done += (uint64_t)r;
    }
  }
  bool Pi() const { return cfg.piType != 0 && cfg.metadataSize >= nvme::pi::kSize; }
  uint32_t PiOffset() const { return cfg.piFirstBytes ? 0 : cfg.metadataSize - (uint32_t)nvme::pi::kSize; }
};

constexpr uint16_t kOk = 0;
inline uint16_t Generic(uint8_t code) { return nvme::StatusField(nvme::sct::kGeneric, code); }
inline uint16_t Specific(uint8_t code) { return nvme::StatusField(nvme::sct::kCommandSpecific, code); }
inline uint16_t Media(uint8_t code) { return nvme::StatusField(nvme::sct::kMediaError, code); }

}  // namespace sim
