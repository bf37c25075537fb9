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
  ~NsState() {
    if (fd >= 0)
      close(fd);
  }
  void ReadBlocks(uint64_t lba, uint64_t n, uint8_t *dst) const {
    const uint64_t off = lba * cfg.blockSize, len = n * cfg.blockSize;
    if (fd < 0)
      return data.Read(off, len, dst);
    std::memset(dst, 0, len);
    uint64_t done = 0;
    while (done < len) {
      const ssize_t r = pread(fd, dst + done, len - done, (off_t)(off + done));
      if (r <= 0)
        break;  // past the end of the image: zeros
      done += (uint64_t)r;
    }
  }
  void WriteBlocks(uint64_t lba, uint64_t n, const uint8_t *src) {
    const uint64_t off = lba * cfg.blockSize, len = n * cfg.blockSize;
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
