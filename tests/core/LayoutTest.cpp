#include <gtest/gtest.h>

#include "Legacy/Int13Request.h"
#include "Nvme/Records.h"
#include "Pi/Protocols.h"

// The layouts are checked at compile time; this checks the one value that a
// compile-time check cannot show readably: the hand-off signature's bytes.
TEST(Layout, SignatureSpellsDxeToSmm) {
  const UINT64 signature = DXE_TO_SMM_SIGNATURE;
  EXPECT_EQ(0, memcmp(&signature, "DXETOSMM", 8));
}
