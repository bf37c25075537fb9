// The print formatter, the debug sink and the checkpoint parser over
// arbitrary formats, arguments and texts.
//
// Oracles: the formatter writes only inside its buffer (the buffer ends at a
// guard page), always terminates, and answers the count it wrote; the format
// text ends at a guard page too, so a read past its NUL faults. Plain integer
// and string conversions agree with the C library. The sink cuts at 254
// characters and touches no CMOS byte outside the checkpoint trace; the
// checkpoint parser reads nothing past the count it is given, and for a
// well-formed GUID yields its first four bytes and the sum of all sixteen.
#include <cstring>
#include <map>

#include "FuzzSupport.h"
#include "core/Debug.h"
#include "core/PrintFormat.h"
#include "diag/Checkpoint.h"

namespace {

constexpr size_t kStringArea = 4096;
// Every conversion takes at most three arguments (width, precision, value);
// formats are cut after kMaxConversions percent signs so that no conversion
// ever reads past the arguments actually passed.
constexpr int kArgs = 64;
constexpr int kMaxConversions = 20;

#define FUZZ_ARGS8(a, i) a[i], a[i + 1], a[i + 2], a[i + 3], a[i + 4], a[i + 5], a[i + 6], a[i + 7]
#define FUZZ_ARGS64(a)                                                                                                 \
  FUZZ_ARGS8(a, 0), FUZZ_ARGS8(a, 8), FUZZ_ARGS8(a, 16), FUZZ_ARGS8(a, 24), FUZZ_ARGS8(a, 32), FUZZ_ARGS8(a, 40),      \
      FUZZ_ARGS8(a, 48), FUZZ_ARGS8(a, 56)

struct State {
  std::unique_ptr<sim::SmmPlatform> platform;
  char *strings = nullptr;           // NUL-terminated texts, ending at a guard page
  std::map<size_t, char *> outputs;  // guarded output buffers by size
  std::map<size_t, char *> texts;    // guarded text buffers by size
};

State &S() {
  static State *state = [] {
    auto *s = new State;
    s->platform = std::make_unique<sim::SmmPlatform>(fuzz::FuzzPlatformConfig());
    sim::DxeOptions end;
    s->strings = static_cast<char *>(s->platform->AllocateDxe(kStringArea, end));
    return s;
  }();
  return *state;
}

// A buffer of exactly `size` bytes whose last byte is followed by a guard page.
char *Guarded(std::map<size_t, char *> &cache, size_t size) {
  auto it = cache.find(size);
  if (it != cache.end())
    return it->second;
  sim::DxeOptions end;
  char *p = static_cast<char *>(S().platform->AllocateDxe(size == 0 ? 1 : size, end));
  if (size == 0)
    p += 1;  // the guard page itself: nothing may be written
  cache[size] = p;
  return p;
}

size_t gTapCount = 0;
bool gTapSeen = false;
void Tap(UINT32, const CHAR8 *, UINTN length) {
  gTapSeen = true;
  gTapCount = length;
}

bool InTrace(unsigned index) {
  return index == 0x98 || index == 0x99 || (index >= 0xA0 && index <= 0xCF) || index == 0xDF || index == 0xEF ||
         index == 0xFF || index == 0x90 || index == 0x91;
}

// A plain conversion the C library prints the same way:
// %[-|0][width](d|u|x|X) with optional l/ll, or %a as %s.
struct Plain {
  bool ok = false;
  std::string spec;  // for snprintf
  bool wide = false;
  char conv = 0;
};

Plain MakePlain(FuzzedDataProvider &in) {
  Plain p;
  std::string f = "%";
  const uint8_t flag = in.ConsumeIntegralInRange<uint8_t>(0, 2);
  if (flag == 1)
    f += '-';
  if (flag == 2)
    f += '0';
  const int width = in.ConsumeIntegralInRange<int>(0, 30);
  if (width != 0)
    f += std::to_string(width);
  static const char convs[] = {'d', 'u', 'x', 'X', 'a'};
  p.conv = convs[in.ConsumeIntegralInRange<int>(0, 4)];
  p.wide = p.conv != 'a' && in.ConsumeBool();
  p.spec = f;
  p.ok = true;
  return p;
}

void CheckPlain(FuzzedDataProvider &in) {
  State &s = S();
  const Plain p = MakePlain(in);
  const uint64_t value = in.ConsumeIntegral<uint64_t>();
  const std::string ours = p.spec + (p.wide ? "l" : "") + p.conv;
  std::string theirs = p.spec + (p.conv == 'a' ? 's' : p.conv);
  char expected[128];
  const char *text = s.strings + (value % 200);
  if (p.conv == 'a') {
    std::snprintf(expected, sizeof expected, theirs.c_str(), text);
  } else if (p.wide) {
    theirs = p.spec + "ll" + p.conv;
    if (p.conv == 'd')
      std::snprintf(expected, sizeof expected, theirs.c_str(), (long long)value);
    else
      std::snprintf(expected, sizeof expected, theirs.c_str(), (unsigned long long)value);
  } else {
    if (p.conv == 'd')
      std::snprintf(expected, sizeof expected, theirs.c_str(), (int)(uint32_t)value);
    else
      std::snprintf(expected, sizeof expected, theirs.c_str(), (unsigned)(uint32_t)value);
  }
  char got[128];
  const UINTN n =
      p.conv == 'a' ? VorFormat(got, sizeof got, ours.c_str(), text) : VorFormat(got, sizeof got, ours.c_str(), value);
  FUZZ_CHECK(n == std::strlen(expected) && std::strcmp(got, expected) == 0,
             "\"%s\" of %llx gives \"%s\" (%zu), the C library \"%s\"", ours.c_str(), (unsigned long long)value, got,
             (size_t)n, expected);
}

// Reference: the GUID's sixteen bytes from its 8-4-4-4-12 text.
bool WellFormedGuid(const char *t) {
  for (int i = 0; i < 36; i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !std::isxdigit((unsigned char)t[i]))
      return false;
  }
  return true;
}

void CheckCheckpointText(FuzzedDataProvider &in) {
  State &s = S();
  std::string text = in.ConsumeRandomLengthString(300);
  // Sometimes plant a well-formed GUID in brackets, to reach the parse.
  if (in.ConsumeBool() && text.size() >= 38) {
    const size_t at = in.ConsumeIntegralInRange<size_t>(0, text.size() - 38);
    static const char hex[] = "0123456789abcdefABCDEF";
    text[at] = '[';
    for (int i = 0; i < 36; i++) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      text[at + 1 + i] = dash ? '-' : hex[in.ConsumeIntegralInRange<int>(0, 21)];
    }
    text[at + 37] = ']';
  }
  // Exactly `count` bytes, no terminator: nothing past them may be read.
  char *buffer = Guarded(s.texts, text.size());
  std::memcpy(buffer, text.data(), text.size());
  const UINTN count = text.size();

  const CHECKPOINT_ID id = ParseCheckpointId(buffer, count);
  // The first "[" with "]" 37 places later, if its content is a GUID.
  for (size_t i = 0; i + 37 < count; i++) {
    if (buffer[i] != '[' || buffer[i + 37] != ']')
      continue;
    if (!WellFormedGuid(buffer + i + 1))
      break;
    uint8_t bytes[16];
    const char *p = buffer + i + 1;
    for (int b = 0; b < 16; b++) {
      char pair[3] = {p[0], p[1], 0};
      bytes[b] = (uint8_t)std::strtoul(pair, nullptr, 16);
      p += 2;
      if (*p == '-')
        p++;
    }
    uint8_t sum = 0;
    for (uint8_t v : bytes)
      sum = (uint8_t)(sum + v);
    FUZZ_CHECK(std::memcmp(id.Bytes, bytes, 4) == 0 && id.Bytes[4] == sum, "checkpoint identity of \"%.*s\" is wrong",
               (int)count, buffer);
    break;
  }

  auto &cmos = s.platform->CmosBank();
  const auto before = cmos;
  (void)IsPeiCoreEntryMessage(buffer, count);
  RecordCheckpoint(buffer, count);
  for (unsigned i = 0; i < 256; i++) {
    FUZZ_CHECK(InTrace(i) || cmos[i] == before[i], "checkpoint changed CMOS byte %02x outside the trace", i);
  }
  for (unsigned i = 0xC0; i <= 0xCE; i++)
    FUZZ_CHECK(cmos[i] == 0, "scratch byte %02x left set", i);
  FUZZ_CHECK(cmos[0x90] == 0 && cmos[0x91] == 0, "scratch bytes 90/91 left set");
}

void CheckFormat(FuzzedDataProvider &in, bool throughSink) {
  State &s = S();
  const size_t size = throughSink ? 0 : in.ConsumeIntegralInRange<size_t>(0, 300);
  uint64_t args[kArgs];
  for (auto &a : args) {
    // Every argument is both a number and a pointer to a terminated string.
    a = reinterpret_cast<uint64_t>(s.strings) + in.ConsumeIntegralInRange<uint64_t>(0, kStringArea - 1);
  }
  std::string format = in.ConsumeRandomLengthString(400);
  int percents = 0;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '%' && ++percents > kMaxConversions) {
      format.resize(i);
      break;
    }
  }
  // The format ends at a guard page: a read past its NUL faults.
  char *fmt = Guarded(s.texts, format.size() + 1);
  std::memcpy(fmt, format.c_str(), format.size() + 1);

  if (throughSink) {
    auto &cmos = s.platform->CmosBank();
    const auto before = cmos;
    gTapSeen = false;
    gVorDebugTap = Tap;
    DebugMessage(in.ConsumeIntegral<uint32_t>(), fmt, FUZZ_ARGS64(args));
    gVorDebugTap = nullptr;
    FUZZ_CHECK(gTapSeen && gTapCount <= DEBUG_MESSAGE_BUFFER_SIZE - 1, "sink message of %zu characters", gTapCount);
    for (unsigned i = 0; i < 256; i++) {
      FUZZ_CHECK(InTrace(i) || cmos[i] == before[i], "sink changed CMOS byte %02x outside the trace", i);
    }
    return;
  }
  char *out = Guarded(s.outputs, size);
  const UINTN n = VorFormat(out, size, fmt, FUZZ_ARGS64(args));
  if (size == 0) {
    FUZZ_CHECK(n == 0, "size 0 answered %zu", (size_t)n);
    return;
  }
  FUZZ_CHECK(n <= size - 1, "formatter answered %zu for a buffer of %zu", (size_t)n, size);
  FUZZ_CHECK(out[n] == '\0', "formatter left no NUL after %zu characters", (size_t)n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  State &s = S();
  FuzzedDataProvider in(data, size);
  // Texts for %a: fuzzed, NUL-terminated pieces, the area's last byte a NUL.
  const std::string pool = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 512));
  std::memset(s.strings, 'S', kStringArea);
  std::memcpy(s.strings, pool.data(), pool.size());
  for (size_t i = 37; i < kStringArea; i += 41)
    s.strings[i] = '\0';
  s.strings[kStringArea - 1] = '\0';
  // CMOS starts from whatever the fuzzer chose for the trace bytes.
  auto &cmos = s.platform->CmosBank();
  cmos[0x98] = in.ConsumeIntegral<uint8_t>();
  cmos[0x99] = in.ConsumeIntegral<uint8_t>();
  s.platform->SetRtcBcd(in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                        in.ConsumeIntegral<uint8_t>());

  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      CheckFormat(in, false);
      break;
    case 1:
      CheckFormat(in, true);
      break;
    case 2:
      CheckCheckpointText(in);
      break;
    default:
      CheckPlain(in);
      break;
  }
  (void)VorStatusName(in.ConsumeIntegral<uint64_t>());
  s.platform->ClearCmosAccessLog();
  return 0;
}
