/*
 * Unit tests of the policy checks: which feature numbers may be sent or received, when a receipt
 * needs confirming, how global and link codes are compared in their ciphered form, and how
 * cWipeCodes blanks the code values of a record. Each test builds its own default ClientPolicy and
 * changes single fields to move from one case to the next.
 */
#include "client/core/client_policy.h"

#include <gtest/gtest.h>

#include "protocol/record_codec.h"
#include "protocol/string_cipher.h"

namespace tavrel::client {
namespace {

// With the default receive state the second argument decides; a state of 1 allows even when it is
// false, 2 refuses even when it is true, and -1 is refused outright.
TEST(ClientPolicy, FeatureAndConfirmationTests) {
  ClientPolicy p;
  EXPECT_TRUE(p.cFeatureSendAllowed(kFeatureChat));
  EXPECT_FALSE(p.cFeatureSendAllowed(3));
  EXPECT_FALSE(p.cFeatureSendAllowed(99));
  EXPECT_TRUE(p.cFeatureAllowed(kFeatureChat, true));
  EXPECT_FALSE(p.cFeatureAllowed(kFeatureChat, false));
  p.ReceiveState[kFeatureChat] = 1;
  EXPECT_TRUE(p.cFeatureAllowed(kFeatureChat, false));
  p.ReceiveState[kFeatureChat] = 2;
  EXPECT_FALSE(p.cFeatureAllowed(kFeatureChat, true));
  EXPECT_FALSE(p.cFeatureAllowed(-1, true));

  // By default the flag decides; ConfirmUseOption false turns confirmation off, and
  // ConfirmRequired true forces it whatever the flag.
  EXPECT_TRUE(p.bMustConfirmReceive(kConfirmRun, true));
  EXPECT_FALSE(p.bMustConfirmReceive(kConfirmRun, false));
  p.ConfirmUseOption[kConfirmRun] = false;
  EXPECT_FALSE(p.bMustConfirmReceive(kConfirmRun, true));
  p.ConfirmRequired[kConfirmRun] = true;
  EXPECT_TRUE(p.bMustConfirmReceive(kConfirmRun, false));
  EXPECT_FALSE(p.bMustConfirmReceive(3, true));
}

// Stored codes are ciphered, so every candidate is passed through cEncryptString before it is
// compared.
TEST(ClientPolicy, CodesCompareInTheirCipherForm) {
  ClientPolicy p;
  // While no code is required, any code is accepted, the empty one too.
  EXPECT_TRUE(cValidGlobalCode(p, ""));
  EXPECT_TRUE(cValidGlobalCode(p, cEncryptString("anything")));
  p.RequireGlobalCode = true;
  EXPECT_FALSE(cValidGlobalCode(p, cEncryptString("anything")));
  // Required with no code configured: every join is refused, an empty code too.
  EXPECT_FALSE(cValidGlobalCode(p, ""));
  p.GlobalCode = cEncryptString("1234");
  EXPECT_TRUE(cValidGlobalCode(p, cEncryptString("1234")));
  EXPECT_FALSE(cValidGlobalCode(p, cEncryptString("1235")));
  EXPECT_FALSE(cValidGlobalCode(p, ""));

  // With no link code set, every link code is refused, the empty one included.
  EXPECT_FALSE(cValidLinkCode(p, ""));
  EXPECT_FALSE(cValidLinkCode(p, cEncryptString("link")));
  p.LinkCode = cEncryptString("link");
  EXPECT_TRUE(cValidLinkCode(p, cEncryptString("link")));
  EXPECT_FALSE(cValidLinkCode(p, cEncryptString("lin")));
  EXPECT_FALSE(cValidLinkCode(p, ""));
}

TEST(ClientPolicy, WipeCodesZeroesEveryTag2ValueOnly) {
  TaggedRecord r = TaggedRecord::WithMessage(1);
  r.AddString(9, "{channel}").AddString(2, "code-one").AddString(10, "uid").AddString(2, "xy");
  const Bytes before = r.bytes();
  // Tag-2 values are overwritten in place with zero bytes of the same length, so the record size
  // is unchanged; "code-one" becomes eight zero bytes.
  cWipeCodes(r);
  ASSERT_EQ(r.size(), before.size());
  EXPECT_EQ(r.cGetString(9), "{channel}");
  EXPECT_EQ(r.cGetString(10), "uid");
  EXPECT_EQ(r.cGetString(2), Bytes(8, '\0'));
  // Both tag-2 pairs must be found and be all zeros.
  int wiped = 0;
  r.ForEachPair([&](std::int32_t tag, ByteView value) {
    if (tag == 2) {
      EXPECT_EQ(value.find_first_not_of('\0'), ByteView::npos);
      ++wiped;
    }
    return true;
  });
  EXPECT_EQ(wiped, 2);
}

}  // namespace
}  // namespace tavrel::client
