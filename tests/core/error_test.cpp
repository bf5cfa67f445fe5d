/*
 * Builds errors from errno values and wraps them, checking that the text grows at the front while
 * the code, the errno and the chain of causes stay reachable from the outermost error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwick::core {
namespace {

TEST(Error, WrapKeepsCauseAndCode) {
  const Error base = SystemError("open /x/y.json", ENOENT);
  EXPECT_EQ(base.message, "open /x/y.json: no such file or directory");
  EXPECT_TRUE(base.Has(kNotExist));
  EXPECT_EQ(base.sys_errno, ENOENT);

  const Error outer = Wrap(Wrap(base, "read document"), "load");
  EXPECT_EQ(outer.message, "load: read document: open /x/y.json: no such file or directory");
  EXPECT_TRUE(outer.Has(kNotExist));
  EXPECT_FALSE(outer.Has(kExist));
  EXPECT_EQ(outer.sys_errno, ENOENT);
  ASSERT_TRUE(outer.cause);
  // Two wraps put the base error two causes down.
  EXPECT_EQ(outer.cause->cause->message, base.message);

  // Here the given text replaces the message instead of being put before it, yet the code still
  // carries over.
  const Error custom = WrapWithText(MakeError("boom", "conflict"), "step failed (boom), giving up");
  EXPECT_EQ(custom.text(), "step failed (boom), giving up");
  EXPECT_TRUE(custom.Has("conflict"));

  EXPECT_TRUE(SystemError("mkdir d", EEXIST).Has(kExist));
  EXPECT_EQ(SystemError("write f", ENOSPC).message, "write f: no space left on device");
}

}  // namespace
}  // namespace tarnwick::core
