/*
 * Checks that a status is either OK or carries its error, through comparison, access and printing.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace rdz::base {
namespace {

Status failIf(bool fail) {
  // The Error converts implicitly to a failed Status.
  if (fail) return Error("disk full", ErrorKind::kBusy);
  return OkStatus();
}

TEST(Status, OkOrTheErrorComparedAndPrinted) {
  const Status ok = failIf(false);
  const Status failed = failIf(true);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok, Status());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed->message(), "disk full");
  EXPECT_EQ((*failed).kind(), ErrorKind::kBusy);
  // Equality compares message and kind, not identity, so a separately built status matches.
  EXPECT_EQ(failed, Status(Error("disk full", ErrorKind::kBusy)));
  EXPECT_NE(failed, Status(Error("disk full")));  // the kind counts
  EXPECT_NE(failed, ok);

  // PrintToString goes through the PrintTo overloads, whose exact text is pinned here.
  EXPECT_EQ(::testing::PrintToString(ok), "OK");
  EXPECT_EQ(::testing::PrintToString(failed), "Error(busy: \"disk full\")");
}

}  // namespace
}  // namespace rdz::base
