// Instructions the shipped image itself executes per operation: the machine
// code of NvmeSmm.efi, run under the Unicorn CPU emulator against the same
// simulated platform as bench_cost (zero-latency controller model, MDTS 5).
//
// The host build reaches every register through an out-of-line call into the
// simulator, so its instruction counts carry the spills around each call; the
// image makes a register access one move. Here nothing of the host build runs
// as driver code: the bench platform brings the controller up and hands its
// records over (host driver), then the image's own routines are called on
// those records, in the emulator, with the Microsoft x64 convention the image
// is built for. The emulator sees host memory at identical addresses: the
// SMRAM ranges and the live DXE mappings (SmmPlatform::HostRanges), nothing
// else, so an access anywhere else faults as it would in SMM. The controller's
// register window is emulator MMIO forwarded to the simulator's MMIO bus, the
// object the host backend of the hardware seam calls, so a doorbell store
// completes the command inside the store, as in bench_cost.
//
//   bench_image_cost IMAGE MAP [COUNT] [REFERENCE-IMAGE REFERENCE-MAP]
//
// The reference image (NvmeSmm-minimal.efi) is bench/MinimalCommand.cpp built
// with the image's compiler and flags; with it the table gains the ratio to
// the least a command needs, counted the same way.
//
// Every call must return EFI_SUCCESS, deliver the blocks the model holds and
// leave the model's violation log empty. A port access (the PM-timer wait
// runs only when a completion is not there), a fault, an instruction outside
// the image or a routine that does not come back fails the run.
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Nvme/Registers.h"
#include "Platform/HostBus.h"
#include "bench/BenchPlatform.h"
#include "bench/MinimalCommand.h"
#include "core/DriverState.h"

namespace {

constexpr uint64_t kPage = 4096;
uint64_t PageUp(uint64_t v) { return (v + kPage - 1) & ~(kPage - 1); }

template <typename T> T Field(const std::vector<uint8_t> &bytes, uint64_t offset) {
  T v{};
  if (offset + sizeof(T) <= bytes.size())
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

// ---- The PE32+ image -------------------------------------------------------------------
struct Section {
  std::string name;
  uint32_t rva, virtualSize, rawSize, rawOffset, characteristics;
};

constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnWrite = 0x80000000;

struct PeImage {
  std::vector<uint8_t> file;
  uint64_t imageBase = 0, sizeOfImage = 0, sizeOfHeaders = 0;
  uint32_t relocRva = 0, relocSize = 0;
  std::vector<Section> sections;

  bool Parse(std::string &error) {
    const uint32_t pe = Field<uint32_t>(file, 0x3C);
    if (Field<uint16_t>(file, 0) != 0x5A4D || Field<uint32_t>(file, pe) != 0x00004550) {
      error = "no PE signature";
      return false;
    }
    const uint64_t coff = pe + 4;
    const uint16_t count = Field<uint16_t>(file, coff + 2);
    const uint16_t optSize = Field<uint16_t>(file, coff + 16);
    const uint64_t opt = coff + 20;
    if (Field<uint16_t>(file, coff) != 0x8664 || Field<uint16_t>(file, opt) != 0x20B) {
      error = "not an x86-64 PE32+ image";
      return false;
    }
    imageBase = Field<uint64_t>(file, opt + 24);
    sizeOfImage = Field<uint32_t>(file, opt + 56);
    sizeOfHeaders = Field<uint32_t>(file, opt + 60);
    if (Field<uint32_t>(file, opt + 108) > 5) {  // data directory 5: base relocations
      relocRva = Field<uint32_t>(file, opt + 112 + 5 * 8);
      relocSize = Field<uint32_t>(file, opt + 112 + 5 * 8 + 4);
    }
    if ((uint64_t)relocRva + relocSize > sizeOfImage) {
      error = "base relocations outside the image";
      return false;
    }
    for (uint16_t i = 0; i < count; i++) {
      const uint64_t h = opt + optSize + 40ull * i;
      Section s;
      s.name.assign(reinterpret_cast<const char *>(file.data() + h), strnlen((const char *)file.data() + h, 8));
      s.virtualSize = Field<uint32_t>(file, h + 8);
      s.rva = Field<uint32_t>(file, h + 12);
      s.rawSize = Field<uint32_t>(file, h + 16);
      s.rawOffset = Field<uint32_t>(file, h + 20);
      s.characteristics = Field<uint32_t>(file, h + 36);
      if ((uint64_t)s.rva + std::max(s.virtualSize, s.rawSize) > PageUp(sizeOfImage) ||
          (uint64_t)s.rawOffset + s.rawSize > file.size()) {
        error = "section " + s.name + " outside the image";
        return false;
      }
      sections.push_back(s);
    }
    return true;
  }

  // The image as the loader lays it out at `base`, DIR64 fixups applied.
  bool Load(uint8_t *memory, uint64_t base, std::string &error) const {
    std::memset(memory, 0, PageUp(sizeOfImage));
    std::memcpy(memory, file.data(), std::min<uint64_t>(sizeOfHeaders, file.size()));
    for (const Section &s : sections)
      std::memcpy(memory + s.rva, file.data() + s.rawOffset, std::min(s.rawSize, s.virtualSize));
    const uint64_t delta = base - imageBase;
    for (uint64_t at = relocRva; at + 8 <= (uint64_t)relocRva + relocSize;) {
      uint32_t page, blockSize;
      std::memcpy(&page, memory + at, 4);
      std::memcpy(&blockSize, memory + at + 4, 4);
      if (blockSize < 8)
        break;
      for (uint64_t e = at + 8; e + 2 <= at + blockSize; e += 2) {
        uint16_t entry;
        std::memcpy(&entry, memory + e, 2);
        const uint64_t where = page + (entry & 0xFFF);
        if (entry >> 12 == 10) {  // DIR64
          uint64_t v;
          std::memcpy(&v, memory + where, 8);
          v += delta;
          std::memcpy(memory + where, &v, 8);
        } else if (entry >> 12 != 0) {  // 0 pads a block to 32 bits
          error = "base relocation of type " + std::to_string(entry >> 12);
          return false;
        }
      }
      at += blockSize;
    }
    return true;
  }
};

// ---- The lld map: routine addresses, at the preferred base ----------------------------
struct Routine {
  std::string name;
  uint64_t address;  // preferred base
};

struct LinkMap {
  uint64_t preferredBase = 0;
  std::map<std::string, uint64_t> sectionLength;  // ".text" -> length
  std::vector<Routine> symbols;                   // by address

  bool Parse(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    bool sawBase = false;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string a, b, c, d;
      words >> a >> b >> c >> d;
      if (line.find("Preferred load address is") != std::string::npos) {
        preferredBase = std::stoull(line.substr(line.rfind(' ') + 1), nullptr, 16);
        sawBase = true;
      } else if (a.size() == 13 && a[4] == ':' && b.size() == 9 && b.back() == 'H' && !c.empty()) {
        sectionLength[c] = std::stoull(b.substr(0, 8), nullptr, 16);
      } else if (a.size() == 13 && a[4] == ':' && c.size() == 16 && !d.empty()) {
        symbols.push_back({b, std::stoull(c, nullptr, 16)});
      }
    }
    std::sort(symbols.begin(), symbols.end(), [](const Routine &x, const Routine &y) { return x.address < y.address; });
    // The images are linked at base 0: the line must be there, its value may be 0.
    return sawBase && !symbols.empty();
  }
  // The symbol whose MSVC-decorated name starts with ?Name@@.
  const Routine *Find(const std::string &name) const {
    const std::string prefix = "?" + name + "@@";
    for (const Routine &r : symbols)
      if (r.name.compare(0, prefix.size(), prefix) == 0)
        return &r;
    return nullptr;
  }
  // Short name of the routine holding `address` (preferred base).
  std::string Holder(uint64_t address) const {
    auto it = std::upper_bound(symbols.begin(), symbols.end(), address,
                               [](uint64_t a, const Routine &r) { return a < r.address; });
    if (it == symbols.begin())
      return "?";
    // ?Name@... (a routine in an unnamed namespace continues @?A0x...@@).
    const std::string &n = std::prev(it)->name;
    const size_t start = n[0] == '?' ? 1 : 0;
    const size_t end = n.find('@', start);
    return n.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
};

// ---- An image loaded into the emulator ---------------------------------------------------
struct LoadedImage {
  PeImage pe;
  LinkMap map;
  uint8_t *memory = nullptr;  // host address space reserved for it: nothing else can map there
  uint64_t base = 0, textBegin = 0, textEnd = 0;
  std::vector<uint64_t> hits;  // instructions executed, per byte of .text

  uint64_t Address(const Routine &r) const { return r.address - map.preferredBase + base; }

  bool Open(const std::string &imagePath, const std::string &mapPath, std::string &error) {
    std::ifstream in(imagePath, std::ios::binary);
    pe.file.assign(std::istreambuf_iterator<char>(in), {});
    if (pe.file.empty() || !pe.Parse(error)) {
      error = imagePath + ": " + (error.empty() ? "cannot read" : error);
      return false;
    }
    if (!map.Parse(mapPath)) {
      error = mapPath + ": not an lld map";
      return false;
    }
    // The map must be the image's own: same base, same code length.
    const Section *text = nullptr;
    for (const Section &s : pe.sections)
      if (s.name == ".text")
        text = &s;
    if (text == nullptr || map.preferredBase != pe.imageBase || map.sectionLength[".text"] != text->virtualSize) {
      error = mapPath + " does not describe " + imagePath;
      return false;
    }
    // The preferred base if the host has nothing there; elsewhere (and
    // relocated) otherwise.
    const uint64_t length = PageUp(pe.sizeOfImage);
    void *m = mmap(reinterpret_cast<void *>(pe.imageBase), length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED)
      m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      error = "cannot reserve room for the image";
      return false;
    }
    memory = static_cast<uint8_t *>(m);
    base = reinterpret_cast<uint64_t>(m);
    textBegin = base + text->rva;
    textEnd = textBegin + text->virtualSize;
    hits.assign(text->virtualSize, 0);
    return pe.Load(memory, base, error);
  }

  bool MapInto(uc_engine *uc, std::string &error) const {
    // The headers and every section with the protection its flags give.
    if (uc_mem_map_ptr(uc, base, PageUp(pe.sizeOfImage), UC_PROT_READ, memory) != UC_ERR_OK) {
      error = "cannot map the image";
      return false;
    }
    for (const Section &s : pe.sections) {
      uint32_t prot = UC_PROT_READ;
      if (s.characteristics & kScnExecute)
        prot |= UC_PROT_EXEC;
      if (s.characteristics & kScnWrite)
        prot |= UC_PROT_WRITE;
      if (s.virtualSize != 0 && uc_mem_protect(uc, base + s.rva, PageUp(s.virtualSize), prot) != UC_ERR_OK) {
        error = "cannot protect " + s.name;
        return false;
      }
    }
    return true;
  }
};

// ---- The emulated CPU --------------------------------------------------------------------
class Emulator {
 public:
  bool Open(std::vector<LoadedImage *> images, const std::vector<sim::HostRange> &ranges, uint64_t bar,
            uint64_t barLength, std::string &error) {
    images_ = std::move(images);
    if (uc_open(UC_ARCH_X86, UC_MODE_64, &uc_) != UC_ERR_OK) {
      error = "uc_open failed";
      return false;
    }
    for (LoadedImage *image : images_)
      if (!image->MapInto(uc_, error))
        return false;
    for (const sim::HostRange &r : ranges) {
      if (uc_mem_map_ptr(uc_, r.base, r.length, UC_PROT_READ | UC_PROT_WRITE, reinterpret_cast<void *>(r.base)) !=
          UC_ERR_OK) {
        error = "cannot map host range " + Hex(r.base);
        return false;
      }
    }
    if (uc_mmio_map(uc_, bar, PageUp(barLength), MmioRead, this, MmioWrite, this) != UC_ERR_OK) {
      error = "cannot map the register window";
      return false;
    }
    bar_ = bar;
    // A stack of its own, and a page of hlt the routines return into.
    stack_ = static_cast<uint8_t *>(
        mmap(nullptr, kStack + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (stack_ == MAP_FAILED) {
      error = "cannot map a stack";
      return false;
    }
    sentinel_ = reinterpret_cast<uint64_t>(stack_ + kStack);
    std::memset(stack_ + kStack, 0xF4, kPage);
    if (uc_mem_map_ptr(uc_, reinterpret_cast<uint64_t>(stack_), kStack, UC_PROT_READ | UC_PROT_WRITE, stack_) !=
            UC_ERR_OK ||
        uc_mem_map_ptr(uc_, sentinel_, kPage, UC_PROT_READ | UC_PROT_EXEC, stack_ + kStack) != UC_ERR_OK) {
      error = "cannot map the stack";
      return false;
    }
    uc_hook h;
    bool ok = uc_hook_add(uc_, &h, UC_HOOK_CODE, (void *)OnCode, this, 1, 0) == UC_ERR_OK &&
              uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)OnIn, this, 1, 0, UC_X86_INS_IN) == UC_ERR_OK &&
              uc_hook_add(uc_, &h, UC_HOOK_INSN, (void *)OnOut, this, 1, 0, UC_X86_INS_OUT) == UC_ERR_OK &&
              uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, (void *)OnBadAccess, this, 1, 0) == UC_ERR_OK &&
              uc_hook_add(uc_, &h, UC_HOOK_INTR, (void *)OnInterrupt, this, 1, 0) == UC_ERR_OK;
    if (!ok)
      error = "cannot add the hooks";
    return ok;
  }
  ~Emulator() {
    if (uc_ != nullptr)
      uc_close(uc_);
    if (stack_ != nullptr && stack_ != MAP_FAILED)
      munmap(stack_, kStack + kPage);
  }

  struct Outcome {
    uint64_t rax = 0;
    uint64_t instructions = 0;  // retired in the image's code (a repeated string move counts once)
    uint64_t repeats = 0;       // further iterations of repeated string moves
    uint64_t outside = 0;       // instructions executed anywhere else
    std::string failure;        // empty when the routine ran and came back cleanly
  };

  // Calls `entry` with the Microsoft x64 convention: the first four arguments
  // in rcx, rdx, r8, r9, the rest on the stack above 32 bytes of shadow space.
  Outcome Call(uint64_t entry, const std::vector<uint64_t> &args) {
    out_ = Outcome{};
    last_ = 0;
    static const int kArgs[4] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    // Callee-saved registers get markers: the routine must hand them back.
    static const int kSaved[8] = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI, UC_X86_REG_RSI,
                                  UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
    uint64_t rsp = reinterpret_cast<uint64_t>(stack_) + kStack - 256 - 8;  // rsp + 8 on a 16-byte boundary
    uint64_t frame[16] = {sentinel_};
    for (size_t i = 4; i < args.size(); i++)
      frame[1 + i] = args[i];  // [rsp + 8 + 8 * i]: past the return address and the shadow space
    std::memcpy(reinterpret_cast<void *>(rsp), frame, sizeof frame);
    uc_reg_write(uc_, UC_X86_REG_RSP, &rsp);
    for (size_t i = 0; i < 4; i++) {
      uint64_t v = i < args.size() ? args[i] : 0;
      uc_reg_write(uc_, kArgs[i], &v);
    }
    for (int i = 0; i < 8; i++) {
      uint64_t marker = 0x5A5A000000000000ull + i;
      uc_reg_write(uc_, kSaved[i], &marker);
    }
    uint64_t flags = 0x2;  // interrupts off, direction up
    uc_reg_write(uc_, UC_X86_REG_RFLAGS, &flags);
    const uc_err err = uc_emu_start(uc_, entry, sentinel_, 0, 0);
    uint64_t rip = 0, rspAfter = 0;
    uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
    uc_reg_read(uc_, UC_X86_REG_RSP, &rspAfter);
    uc_reg_read(uc_, UC_X86_REG_RAX, &out_.rax);
    if (out_.failure.empty() && err != UC_ERR_OK)
      out_.failure = std::string("emulation stopped: ") + uc_strerror(err) + " at " + Hex(rip);
    if (out_.failure.empty() && (rip != sentinel_ || rspAfter != rsp + 8))
      out_.failure = "the routine did not return (rip " + Hex(rip) + ")";
    for (int i = 0; i < 8 && out_.failure.empty(); i++) {
      uint64_t v = 0;
      uc_reg_read(uc_, kSaved[i], &v);
      if (v != 0x5A5A000000000000ull + i)
        out_.failure = "a callee-saved register came back changed";
    }
    if (out_.failure.empty() && out_.outside != 0)
      out_.failure = std::to_string(out_.outside) + " instructions ran outside the image";
    return out_;
  }

  static std::string Hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
  }

 private:
  static constexpr uint64_t kStack = 64 * 1024;
  static constexpr uint64_t kLimit = 1000000;  // instructions per call: a wait that never ends

  void Fail(const std::string &why) {
    if (out_.failure.empty())
      out_.failure = why;
    uc_emu_stop(uc_);
  }

  static void OnCode(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *self = static_cast<Emulator *>(user);
    Outcome &o = self->out_;
    // The emulator runs each iteration of a rep-prefixed string move as
    // the same instruction again; a CPU retires it once.
    if (address == self->last_) {
      o.repeats++;
      return;
    }
    self->last_ = address;
    for (LoadedImage *image : self->images_) {
      if (address >= image->textBegin && address < image->textEnd) {
        image->hits[address - image->textBegin]++;
        if (++o.instructions > kLimit)
          self->Fail("more than " + std::to_string(kLimit) + " instructions: the routine did not finish");
        return;
      }
    }
    o.outside++;
    self->Fail("instruction outside the image at " + Hex(address));
  }
  static uint32_t OnIn(uc_engine *uc, uint32_t port, int, void *user) {
    uint64_t rip = 0;
    uc_reg_read(uc, UC_X86_REG_RIP, &rip);
    static_cast<Emulator *>(user)->Fail("port read of " + Hex(port) + " at " + Hex(rip) +
                                        " (a completion wait: the completion was not there)");
    return 0;
  }
  static void OnOut(uc_engine *, uint32_t port, int, uint32_t, void *user) {
    static_cast<Emulator *>(user)->Fail("port write of " + Hex(port));
  }
  static bool OnBadAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
    static_cast<Emulator *>(user)->Fail("bad memory access (type " + std::to_string(type) + ", " +
                                        std::to_string(size) + " bytes) at " + Hex(address));
    return false;
  }
  static void OnInterrupt(uc_engine *, uint32_t number, void *user) {
    static_cast<Emulator *>(user)->Fail("exception or interrupt " + std::to_string(number));
  }
  // The register window: the same bus the host backend of the hardware seam
  // reaches; only 32-bit accesses exist there.
  static uint64_t MmioRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *self = static_cast<Emulator *>(user);
    if (size != 4) {
      self->Fail("register read of " + std::to_string(size) + " bytes");
      return 0;
    }
    return gVorHostBus->MmioRead32(self->bar_ + offset);
  }
  static void MmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto *self = static_cast<Emulator *>(user);
    if (size != 4) {
      self->Fail("register write of " + std::to_string(size) + " bytes");
      return;
    }
    gVorHostBus->MmioWrite32(self->bar_ + offset, (uint32_t)value);
  }

  uc_engine *uc_ = nullptr;
  std::vector<LoadedImage *> images_;
  uint8_t *stack_ = nullptr;
  uint64_t sentinel_ = 0, bar_ = 0, last_ = 0;
  Outcome out_;
};

struct PhaseResult {
  std::string label;
  uint64_t instructions = 0, repeats = 0, low = UINT64_MAX, high = 0;
  std::map<std::string, uint64_t> byRoutine;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4 && argc != 6) {
    fprintf(stderr, "usage: %s IMAGE MAP [COUNT] [REFERENCE-IMAGE REFERENCE-MAP]\n", argv[0]);
    return 2;
  }
  const unsigned count = argc > 3 ? (unsigned)atoi(argv[3]) : 1000;
  bench::BenchPlatform platform(bench::CommandCostSetup());
  if (!platform.Error().empty()) {
    fprintf(stderr, "%s\n", platform.Error().c_str());
    return 1;
  }
  NVME_CONTROLLER_RECORD *controller = platform.Controller();
  NVME_NAMESPACE_RECORD *ns = platform.Namespace();
  const UINT32 media = ns->NvmeBlockIO.Media->MediaId;
  const uint32_t blockSize = ns->NvmeBlockIO.Media->BlockSize;
  uint8_t *buffer = platform.DxeBuffer(128 * 1024);
  // Records a caller of RunNvmeCommand keeps in SMRAM.
  auto *request = static_cast<NVME_COMMAND_REQUEST *>(platform.Platform().ReserveSmram(sizeof(NVME_COMMAND_REQUEST)));
  auto *completion =
      static_cast<NVME_COMPLETION_ENTRY *>(platform.Platform().ReserveSmram(sizeof(NVME_COMPLETION_ENTRY)));
  auto *minimal = static_cast<MINIMAL_QUEUE *>(platform.Platform().ReserveSmram(sizeof(MINIMAL_QUEUE)));
  auto *entry = static_cast<UINT64 *>(platform.Platform().ReserveSmram(64 + 16));

  // Every block different, so a read of the wrong blocks cannot pass.
  const uint64_t blocks = 64 * 256 + 256;
  std::vector<uint8_t> pattern(blocks * blockSize);
  for (size_t i = 0; i < pattern.size(); i++)
    pattern[i] = (uint8_t)((i / blockSize) * 7 + (i % blockSize) * 13 + (i >> 17));
  platform.Model().WriteData(ns->NamespaceId, 0, pattern);

  std::string error;
  LoadedImage image, reference;
  if (!image.Open(argv[1], argv[2], error) || (argc == 6 && !reference.Open(argv[4], argv[5], error))) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const Routine *readWrite = image.map.Find("NvmeReadWriteBlocks");
  const Routine *run = image.map.Find("RunNvmeCommand");
  const Routine *state = image.map.Find("gNvmeSmm");
  const Routine *least = argc == 6 ? reference.map.Find("MinimalCommand") : nullptr;
  if (readWrite == nullptr || run == nullptr || state == nullptr || (argc == 6 && least == nullptr)) {
    fprintf(stderr, "a routine or gNvmeSmm is missing from the map\n");
    return 1;
  }
  // The image's driver-wide cells as the host driver left them after the
  // hand-off (the records it stored are the ones the image now runs on).
  if (sizeof gNvmeSmm > image.map.sectionLength[".bss"]) {
    fprintf(stderr, "the image's gNvmeSmm is smaller than the host's\n");
    return 1;
  }
  std::memcpy(image.memory + (state->address - image.map.preferredBase), &gNvmeSmm, sizeof gNvmeSmm);

  std::vector<LoadedImage *> images = {&image};
  if (argc == 6)
    images.push_back(&reference);
  Emulator cpu;
  if (!cpu.Open(images, platform.Platform().HostRanges(), controller->NvmeBarOffset,
                platform.Model().RegisterSpaceSize(), error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  bool ok = true;
  std::vector<PhaseResult> results;
  auto phase = [&](const char *label, auto &&call) {
    if (!ok)
      return;  // the state a failed call left is no ground to measure on
    PhaseResult r;
    r.label = label;
    for (unsigned i = 0; i < 16 + count; i++) {
      if (i == 16)  // the first calls warm up: first touch of the store pages, translation of the code
        for (LoadedImage *li : images)
          std::fill(li->hits.begin(), li->hits.end(), 0);
      const Emulator::Outcome o = call(i);
      if (!o.failure.empty()) {
        fprintf(stderr, "%s, call %u: %s\n", label, i, o.failure.c_str());
        ok = false;
        return;
      }
      if (i >= 16) {
        r.instructions += o.instructions;
        r.repeats += o.repeats;
        r.low = std::min(r.low, o.instructions);
        r.high = std::max(r.high, o.instructions);
      }
    }
    for (LoadedImage *li : images)
      for (size_t b = 0; b < li->hits.size(); b++)
        if (li->hits[b] != 0)
          r.byRoutine[li->map.Holder(li->map.preferredBase + (li->textBegin - li->base) + b)] += li->hits[b];
    results.push_back(r);
  };
  // One read through the image; the model must have run `commands` commands
  // and the buffer must hold what its store holds.
  auto read = [&](uint64_t lba, uint64_t bytes, unsigned commands, auto &&call) {
    std::memset(buffer, 0xA5, bytes);
    const uint64_t seen = platform.Model().CommandsSeen();
    Emulator::Outcome o = call();
    if (o.failure.empty() && platform.Model().CommandsSeen() != seen + commands)
      o.failure = "the model saw " + std::to_string(platform.Model().CommandsSeen() - seen) + " commands";
    if (o.failure.empty() && std::memcmp(buffer, pattern.data() + lba * blockSize, bytes) != 0)
      o.failure = "the buffer does not hold the blocks read";
    return o;
  };
  auto readBlocks = [&](uint64_t lba, uint64_t bytes) {
    return read(lba, bytes, 1, [&] {
      Emulator::Outcome o = cpu.Call(image.Address(*readWrite), {(uint64_t)(uintptr_t)ns, media, lba, bytes,
                                                                 (uint64_t)(uintptr_t)buffer, NVME_IO_READ});
      if (o.failure.empty() && o.rax != EFI_SUCCESS)
        o.failure = "NvmeReadWriteBlocks answered " + Emulator::Hex(o.rax);
      return o;
    });
  };

  phase("4 KiB read, NvmeReadWriteBlocks (1 command)", [&](unsigned i) { return readBlocks((i % 64) * 8, 4096); });
  phase("128 KiB read, NvmeReadWriteBlocks (1 command)",
        [&](unsigned i) { return readBlocks((i % 64) * 256, 128 * 1024); });
  phase("4 KiB read, RunNvmeCommand alone", [&](unsigned i) {
    const uint64_t lba = (i % 64) * 8;
    return read(lba, 4096, 1, [&] {
      std::memset(request, 0, sizeof *request);
      request->Opcode = NVME_IO_READ;
      request->Nsid = ns->NamespaceId;
      request->Prp1 = (uint64_t)(uintptr_t)buffer;
      request->Cdw10 = (uint32_t)lba;
      request->Cdw11 = (uint32_t)(lba >> 32);
      request->Cdw12 = 4096 / blockSize - 1;
      request->QueueId = 1;
      request->TimeoutMs = 1000;
      Emulator::Outcome o =
          cpu.Call(image.Address(*run),
                   {(uint64_t)(uintptr_t)controller, (uint64_t)(uintptr_t)request, (uint64_t)(uintptr_t)completion});
      if (o.failure.empty() && (o.rax != EFI_SUCCESS || (completion->Status & ~NVME_STATUS_PHASE_TAG) != 0))
        o.failure = "RunNvmeCommand answered " + Emulator::Hex(o.rax);
      return o;
    });
  });
  if (least != nullptr) {
    // The reference on the same I/O queue pair, from where the driver left it.
    minimal->Submission = (volatile UINT64 *)controller->Queue1SubmissionAligned;
    minimal->Completion = (volatile UINT64 *)controller->Queue1CompletionAligned;
    minimal->SubmissionDoorbell = controller->NvmeBarOffset + NvmeSubmissionDoorbell(1, controller->DoorBellStride);
    minimal->CompletionDoorbell = controller->NvmeBarOffset + NvmeCompletionDoorbell(1, controller->DoorBellStride);
    minimal->Last = controller->Queue1SubmissionQueueSize;
    minimal->State = controller->NvmeDxeSmmDataArea;
    phase("the least a command needs (reference routine)", [&](unsigned i) {
      const uint64_t lba = (i % 64) * 8;
      return read(lba, 4096, 1, [&] {
        auto *e = reinterpret_cast<NVME_COMMAND_REQUEST *>(entry);
        std::memset(entry, 0, 64 + 16);
        e->Opcode = NVME_IO_READ;
        e->CommandId = (UINT16)i;
        e->Nsid = ns->NamespaceId;
        e->Prp1 = (uint64_t)(uintptr_t)buffer;
        e->Cdw10 = (uint32_t)lba;
        e->Cdw12 = 4096 / blockSize - 1;
        Emulator::Outcome o =
            cpu.Call(reference.Address(*least),
                     {(uint64_t)(uintptr_t)minimal, (uint64_t)(uintptr_t)entry, (uint64_t)(uintptr_t)(entry + 8)});
        if (o.failure.empty() && ((entry[9] >> 49) & 0x7FF) != 0)
          o.failure = "the reference command failed";
        return o;
      });
    });
  }

  for (const auto &v : platform.Model().Violations()) {
    fprintf(stderr, "model violation %s: %s\n", sim::NvmeViolationName(v.kind), v.detail.c_str());
    ok = false;
  }
  if (!ok) {
    fprintf(stderr, "the image run failed\n");
    return 1;
  }

  const double ref = least != nullptr ? (double)results.back().instructions / count : 0;
  printf("| operation | image instructions per operation | fewest, most | ratio to the least a command needs |\n");
  printf("|---|---|---|---|\n");
  for (const PhaseResult &r : results) {
    const double per = (double)r.instructions / count;
    char ratio[16] = "";
    if (ref != 0)
      snprintf(ratio, sizeof ratio, "%.2f", per / ref);
    printf("| %s | %.0f | %" PRIu64 ", %" PRIu64 " | %s |\n", r.label.c_str(), per, r.low, r.high, ratio);
  }
  printf("\nImage instructions per operation, by routine:\n\n");
  printf("| operation | routine | instructions |\n|---|---|---|\n");
  for (const PhaseResult &r : results) {
    std::vector<std::pair<std::string, uint64_t>> rows(r.byRoutine.begin(), r.byRoutine.end());
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    for (const auto &[name, n] : rows)
      printf("| %s | %s | %.0f |\n", r.label.c_str(), name.c_str(), (double)n / count);
  }
  uint64_t repeats = 0;
  for (const PhaseResult &r : results)
    repeats += r.repeats;
  if (repeats != 0)
    printf("\n(Repeated string moves are counted once each; their further iterations, %.0f per operation over all "
           "operations, are not in the figures.)\n",
           (double)repeats / count);
  return 0;
}
