// The simulated controller's Security Send and Security Receive, for a
// self-encrypting drive that is not locked, with three security protocols:
//   00h  security protocol information: the supported protocols (SPSP 0000h)
//        and an empty certificate (SPSP 0001h);
//   01h  TCG: the Level 0 Discovery (ComID 0001h, receive only), with the
//        TPer, Locking (supported, not enabled) and Opal SSC 2 features, one
//        ComID at 07FEh;
//   02h  TCG ComID management: a STACK_RESET sent to that ComID, and its
//        response received (before one, a response with nothing available).
// Anything else answers Invalid Field in Command. Without the security
// commands configured (OACS bit 0 clear) both are invalid opcodes.
#include "sim/NvmeControllerModel.h"

namespace sim {

using namespace nvme::sc;

namespace {

constexpr uint8_t kProtocolInformation = 0x00;
constexpr uint8_t kTcg = 0x01;
constexpr uint8_t kTcgComIdManagement = 0x02;
constexpr uint16_t kSupportedProtocols = 0x0000;
constexpr uint16_t kCertificate = 0x0001;
constexpr uint16_t kLevel0Discovery = 0x0001;
constexpr uint16_t kBaseComId = 0x07FE;
constexpr uint32_t kStackReset = 0x00000002;
// ComID management request and response: ComID, extended ComID, request code.
constexpr size_t kComIdRequestSize = 8;

void PutBe(std::vector<uint8_t> &out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; i--)
    out.push_back((uint8_t)(value >> (8 * i)));
}
uint64_t GetBe(const uint8_t *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++)
    v = (v << 8) | p[i];
  return v;
}

std::vector<uint8_t> Level0Discovery() {
  std::vector<uint8_t> d;
  PutBe(d, 0, 4);   // length of the parameter data, filled in below
  PutBe(d, 1, 4);   // data structure revision
  d.resize(48, 0);  // reserved and vendor-specific header bytes
  // TPer: synchronous protocol, streaming, ComID management.
  PutBe(d, 0x0001, 2), d.push_back(0x10), d.push_back(12);
  d.push_back(0x01 | 0x10 | 0x40), d.resize(d.size() + 11, 0);
  // Locking: supported and media encrypted, not enabled, not locked.
  PutBe(d, 0x0002, 2), d.push_back(0x10), d.push_back(12);
  d.push_back(0x01 | 0x08), d.resize(d.size() + 11, 0);
  // Opal SSC 2: one ComID at the base, two admins, eight users.
  PutBe(d, 0x0203, 2), d.push_back(0x20), d.push_back(16);
  PutBe(d, kBaseComId, 2), PutBe(d, 1, 2), d.push_back(0), PutBe(d, 2, 2), PutBe(d, 8, 2);
  d.resize(d.size() + 7, 0);
  const uint32_t length = (uint32_t)d.size() - 4;
  for (int i = 0; i < 4; i++)
    d[i] = (uint8_t)(length >> (24 - 8 * i));
  return d;
}

}  // namespace

NvmeController::Result NvmeController::SecurityReceive(const nvme::SubmissionEntry &cmd) {
  Result r;
  using namespace nvme::security;
  if (!config_.securityCommands) {
    r.status = Generic(kInvalidOpcode);
    return r;
  }
  const uint8_t secp = (uint8_t)SECP.Get(cmd.Cdw10);
  const uint16_t spsp = (uint16_t)SPSP.Get(cmd.Cdw10);
  std::vector<uint8_t> data;
  if (secp == kProtocolInformation && spsp == kSupportedProtocols) {
    data.assign(6, 0);
    PutBe(data, 3, 2);
    data.insert(data.end(), {kProtocolInformation, kTcg, kTcgComIdManagement});
  } else if (secp == kProtocolInformation && spsp == kCertificate) {
    data.assign(4, 0);  // no certificate
  } else if (secp == kTcg && spsp == kLevel0Discovery) {
    data = Level0Discovery();
  } else if (secp == kTcgComIdManagement && spsp == kBaseComId) {
    PutBe(data, spsp, 2), PutBe(data, 0, 2);
    const auto pending = comIdResponses_.find(spsp);
    if (pending == comIdResponses_.end()) {
      PutBe(data, 0, 4), PutBe(data, 0, 2), PutBe(data, 0, 2);  // no response available
    } else {
      PutBe(data, pending->second, 4), PutBe(data, 0, 2), PutBe(data, 4, 2), PutBe(data, 0, 4);  // success
      comIdResponses_.erase(pending);
    }
  } else {
    r.status = Generic(kInvalidField);
    return r;
  }
  // At most the allocation length moves; the rest of the host's buffer is
  // left alone.
  const uint64_t length = std::min<uint64_t>(LENGTH.Get(cmd.Cdw11), data.size());
  r.status = ToHost(0, cmd, data.data(), length);
  return r;
}

NvmeController::Result NvmeController::SecuritySend(const nvme::SubmissionEntry &cmd) {
  Result r;
  using namespace nvme::security;
  if (!config_.securityCommands) {
    r.status = Generic(kInvalidOpcode);
    return r;
  }
  const uint8_t secp = (uint8_t)SECP.Get(cmd.Cdw10);
  const uint16_t spsp = (uint16_t)SPSP.Get(cmd.Cdw10);
  const uint64_t length = LENGTH.Get(cmd.Cdw11);
  if (secp != kTcgComIdManagement || spsp != kBaseComId || length < kComIdRequestSize) {
    r.status = Generic(kInvalidField);
    return r;
  }
  std::vector<uint8_t> request(length);
  if ((r.status = FromHost(0, cmd, request.data(), length)))
    return r;
  // The request names the ComID it is sent to.
  if (GetBe(&request[0], 2) != spsp || GetBe(&request[4], 4) != kStackReset) {
    r.status = Generic(kInvalidField);
    return r;
  }
  comIdResponses_[spsp] = kStackReset;
  return r;
}

}  // namespace sim
