#include "Faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sim/VirtualClock.h"

namespace tool {

namespace {

// A null `value` does double duty: ParseFault then refuses =VALUE, and FaultHelp leaves out the
// value line.
struct KindInfo {
  const char *name;
  sim::NvmeFaultKind kind;
  const char *value;  // what =VALUE means, or nullptr when it takes none
  const char *what;
};

const KindInfo kKinds[] = {
    {"dropped", sim::NvmeFaultKind::DropCompletion, nullptr, "runs, its completion is never posted"},
    {"delayed", sim::NvmeFaultKind::DelayCompletion, "how much later: 250ms, 1500us or ticks (default 100ms)",
     "completion posted later than normal"},
    {"wrong-cid", sim::NvmeFaultKind::WrongCommandId, "the identifier posted (default CID ^ 0xFFFF)",
     "completion posted with another command identifier"},
    {"wrong-sqid", sim::NvmeFaultKind::WrongSqId, "the SQ identifier posted (default queue + 1)",
     "completion posted with another submission queue identifier"},
    {"stale-phase", sim::NvmeFaultKind::StalePhase, nullptr, "completion written with the previous pass's phase tag"},
    {"error", sim::NvmeFaultKind::ReturnStatus, "SCT/SC, e.g. 2/0x81 (default 0/0x06, internal error)",
     "not executed, completed with an error status"},
    {"fatal", sim::NvmeFaultKind::FatalBeforePosting, nullptr, "CSTS.CFS rises, nothing is posted"},
    {"fatal-after", sim::NvmeFaultKind::FatalAfterPosting, nullptr, "posted normally, then CSTS.CFS rises"},
    {"status-high-bits", sim::NvmeFaultKind::StatusHighBits, "bits 15:12 of the status (1 to 15, default 15)",
     "completion posted with the status field's reserved high bits set"},
};

std::string KindList() {
  std::string out;
  for (const auto &k : kKinds) {
    out += (out.empty() ? "" : ", ") + std::string(k.name);
  }
  return out;
}

// Base 0 accepts decimal, 0x hex and octal with a leading 0, so "010" is 8. `value` may be
// overwritten even when the result is false.
bool Number(const std::string &text, uint64_t &value) {
  if (text.empty())
    return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 0);
  // The end test refuses trailing characters such as "12x". The minus test is needed because
  // strtoull accepts "-1" and wraps it to the largest value.
  return errno == 0 && *end == '\0' && text[0] != '-';
}

}  // namespace

bool ParseTicks(const std::string &text, uint64_t &ticks) {
  uint64_t n = 0;
  // The size test requires something before the suffix. If the part before it is not a number,
  // control falls through to the plain Number call, which rejects the letters.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0 && Number(text.substr(0, text.size() - 2), n)) {
    ticks = sim::VirtualClock::MicrosecondsToTicks(n * 1000);
    return true;
  }
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "us") == 0 && Number(text.substr(0, text.size() - 2), n)) {
    ticks = sim::VirtualClock::MicrosecondsToTicks(n);
    return true;
  }
  return Number(text, ticks);
}

const char *FaultHelp() {
  // Built on the first call and kept for the life of the program, so the returned pointer stays
  // valid.
  static const std::string text = [] {
    std::string out =
        "KIND[=VALUE]@[QUEUE:]N[+] injects KIND on the N-th command (from 1) of QUEUE, counted from the\n"
        "end of the hand-off; QUEUE is io (I/O queue pair 1, the default) or admin; a trailing + applies it to every\n"
        "command from the N-th on. One fault per command. KIND:\n";
    for (const auto &k : kKinds) {
      char line[200];
      std::snprintf(line, sizeof line, "  %-17s %s\n", k.name, k.what);
      out += line;
      if (k.value != nullptr) {
        std::snprintf(line, sizeof line, "  %-17s =VALUE: %s\n", "", k.value);
      } else {
        // Empties the buffer, or the append below would repeat the kind's own line.
        line[0] = '\0';
      }
      out += line;
    }
    return out;
  }();
  return text.c_str();
}

// Example: "error=2/0x81@admin:3+" splits into kind "error", value "2/0x81" and place "admin:3+".
// The result is queue 0, command 3, skip 2, persistent, SCT 2, SC 0x81. `spec` is reset first and
// may be left partly filled on failure.
bool ParseFault(const std::string &text, FaultSpec &spec, std::string &error) {
  spec = FaultSpec{};
  spec.text = text;
  const size_t at = text.find('@');
  if (at == std::string::npos) {
    error = "'" + text + "' names no command: write KIND@N, e.g. dropped@2 (the second I/O command) or error@admin:1";
    return false;
  }
  std::string kind = text.substr(0, at), value, where = text.substr(at + 1);
  const size_t equals = kind.find('=');
  if (equals != std::string::npos) {
    value = kind.substr(equals + 1);
    kind = kind.substr(0, equals);
  }
  const KindInfo *info = nullptr;
  for (const auto &k : kKinds) {
    if (kind == k.name)
      info = &k;
  }
  if (info == nullptr) {
    error = "'" + kind + "' is not a fault kind; allowed: " + KindList();
    return false;
  }
  spec.kind = info->name;
  spec.fault.kind = info->kind;
  // Tests for the equals sign, not for an empty value, so "dropped=@2" is refused too. For kinds
  // that take a value, "delayed=@2" means the default.
  if (equals != std::string::npos && info->value == nullptr) {
    error = "'" + kind + "' takes no value (" + text + ")";
    return false;
  }

  // The plus has to come off before the number is parsed, since Number accepts no trailing
  // characters.
  if (!where.empty() && where.back() == '+') {
    spec.persistent = true;
    where.pop_back();
  }
  const size_t colon = where.find(':');
  if (colon != std::string::npos) {
    const std::string queue = where.substr(0, colon);
    if (queue == "admin") {
      spec.queue = 0;
    } else if (queue == "io") {
      spec.queue = 1;
    } else {
      error = "'" + queue + "' is not a queue; allowed: io (I/O queue pair 1), admin";
      return false;
    }
    where = where.substr(colon + 1);
  }
  uint64_t n = 0;
  // The lower bound keeps the skip count below from wrapping; the upper one makes the cast to 32
  // bits lossless.
  if (!Number(where, n) || n < 1 || n > 1000000) {
    error = "'" + where + "' is not a command number; allowed: 1 to 1000000 (the N-th command on the queue)";
    return false;
  }
  spec.command = (uint32_t)n;
  spec.fault.queueId = spec.queue;
  // Commands are numbered from 1, but the model is told how many to let pass: command 1 gives skip
  // 0.
  spec.fault.skip = spec.command - 1;
  spec.fault.persistent = spec.persistent;

  uint64_t v = 0;
  switch (info->kind) {
    case sim::NvmeFaultKind::DelayCompletion:
      spec.fault.delayTicks = sim::VirtualClock::MicrosecondsToTicks(100000);
      if (!value.empty() && !ParseTicks(value, spec.fault.delayTicks)) {
        error = "delayed=" + value + ": not a delay; allowed: 250ms, 1500us or a number of PM-timer ticks";
        return false;
      }
      break;
    case sim::NvmeFaultKind::WrongCommandId:
    case sim::NvmeFaultKind::WrongSqId:
      // Without a value the field stays as NvmeFault initialises it.
      if (!value.empty()) {
        if (!Number(value, v) || v == 0 || v > 0xFFFF) {
          error = kind + "=" + value + ": allowed: 1 to 0xFFFF";
          return false;
        }
        spec.fault.value = (uint16_t)v;
      }
      break;
    case sim::NvmeFaultKind::StatusHighBits:
      spec.fault.value = 0xF;
      if (!value.empty()) {
        if (!Number(value, v) || v == 0 || v > 0xF) {
          error = "status-high-bits=" + value + ": allowed: 1 to 15";
          return false;
        }
        spec.fault.value = (uint16_t)v;
      }
      break;
    case sim::NvmeFaultKind::ReturnStatus: {
      spec.fault.sct = 0, spec.fault.sc = 0x06;
      if (!value.empty()) {
        const size_t slash = value.find('/');
        uint64_t sct = 0, sc = 0;
        // Number refuses a second slash, so "2/1/3" fails. 0/0 is excluded because it is the
        // success status and would inject no error.
        if (slash == std::string::npos || !Number(value.substr(0, slash), sct) ||
            !Number(value.substr(slash + 1), sc) || sct > 7 || sc > 0xFF || (sct == 0 && sc == 0)) {
          error = "error=" + value + ": allowed: SCT/SC with SCT 0 to 7 and SC 0 to 0xFF, not 0/0 (success)";
          return false;
        }
        spec.fault.sct = (uint8_t)sct, spec.fault.sc = (uint8_t)sc;
      }
      break;
    }
    // The remaining kinds take no value, so the fields set above are enough.
    default:
      break;
  }
  return true;
}

// For "error@admin:1" this gives "admin command 1: not executed, completed with an error status
// (SCT 0, SC 0x06)". A kind name not in the table leaves the description blank.
std::string DescribeFault(const FaultSpec &spec) {
  const char *what = "";
  for (const auto &k : kKinds) {
    if (spec.kind == k.name)
      what = k.what;
  }
  char text[256];
  std::snprintf(text, sizeof text, "%s command %u%s: %s", spec.queue == 0 ? "admin" : "I/O", spec.command,
                spec.persistent ? " and every later one" : "", what);
  // Copied out here because the branches below reuse the buffer for their suffix.
  std::string out = text;
  if (spec.fault.kind == sim::NvmeFaultKind::DelayCompletion) {
    std::snprintf(text, sizeof text, " (%llu ticks, %.1f ms)", (unsigned long long)spec.fault.delayTicks,
                  (double)spec.fault.delayTicks * 1000.0 / (double)sim::VirtualClock::kTicksPerSecond);
    out += text;
  } else if (spec.fault.kind == sim::NvmeFaultKind::ReturnStatus) {
    std::snprintf(text, sizeof text, " (SCT %u, SC 0x%02X)", spec.fault.sct, spec.fault.sc);
    out += text;
  }
  return out;
}

std::string CommandTimeoutText() {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", kSmmCommandTimeoutMs / 1000.0);
  return text;
}

FaultOutcome OutcomeOf(const FaultSpec &spec, uint64_t latencyTicks) {
  const uint64_t timeoutTicks = sim::VirtualClock::MicrosecondsToTicks((uint64_t)kSmmCommandTimeoutMs * 1000);
  const std::string timeout = CommandTimeoutText();
  FaultOutcome lost;  // a completion the driver never takes as the command's
  lost.commandFails = true;
  lost.status = EFI_TIMEOUT;
  lost.failsController = true;
  const std::string waits = ": the driver waits out its " + timeout + " time-out, answers time-out and marks the controller failed "
                            "(its queues no longer say what the controller holds)";
  FaultOutcome o;
  switch (spec.fault.kind) {
    case sim::NvmeFaultKind::DropCompletion:
      o = lost, o.effect = "no completion" + waits;
      break;
    case sim::NvmeFaultKind::DelayCompletion:
      if (spec.fault.delayTicks + latencyTicks < timeoutTicks) {
        o.effect = "completed late, within the " + timeout + " time-out: served";
      } else {
        o = lost, o.effect = "completed after the " + timeout + " time-out" + waits;
      }
      break;
    case sim::NvmeFaultKind::WrongCommandId:
      o = lost, o.effect = "the completion carries another command identifier, so it is not the command's" + waits;
      break;
    case sim::NvmeFaultKind::WrongSqId:
      o = lost, o.effect = "the completion names another submission queue, so it is not the command's" + waits;
      break;
    case sim::NvmeFaultKind::StalePhase:
      o = lost, o.effect = "the completion's phase tag marks it as left from the previous pass" + waits;
      break;
    case sim::NvmeFaultKind::ReturnStatus:
      o.commandFails = true, o.status = EFI_DEVICE_ERROR;
      o.effect = "completed with an error status: answered device error; the controller stays usable";
      break;
    case sim::NvmeFaultKind::FatalBeforePosting:
      o.commandFails = true, o.status = EFI_ABORTED, o.failsController = true;
      o.effect = "CSTS.CFS rises with nothing posted: the driver stops waiting, answers aborted and marks the "
                 "controller failed";
      break;
    case sim::NvmeFaultKind::FatalAfterPosting:
      o.fatalAfter = true;
      o.effect = "posted, then CSTS.CFS rises: the command is served; the next command finds the controller fatal, "
                 "is answered aborted and the controller is marked failed";
      break;
    case sim::NvmeFaultKind::StatusHighBits:
      o.effect = "bits 15:12 of the status say nothing about success: served";
      break;
  }
  return o;
}

}  // namespace tool
