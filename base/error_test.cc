/*
 * Checks that the identity, kind and text of an error survive wrapping, and that a Result tells a
 * value from an error. kShared plays the part of a global error value that callers compare by
 * identity; other errors are made on the spot to show that equal text does not count.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

const Error kShared = Error::New("protocol: shared value");

TEST(Error, SuccessIsEmpty) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(e.Wrap("x: ").ok());
  EXPECT_EQ(e.As<ServerError>(), nullptr);
}

TEST(Error, IdentityThroughWraps) {
  Error wrapped = kShared.Wrap("handshake: ").Wrap("outer: ");
  EXPECT_EQ(wrapped.Message(), "outer: handshake: protocol: shared value");
  EXPECT_TRUE(wrapped.Is(kShared));
  // Same text is not the same error.
  EXPECT_FALSE(Error::New("protocol: shared value").Is(kShared));
  // Wrapping goes one way: kShared has no cause, so the walk from it never meets wrapped.
  EXPECT_FALSE(kShared.Is(wrapped));
  // Two Wrap calls added two nodes, so two Cause() steps lead back to kShared.
  EXPECT_TRUE(wrapped.Cause().Cause().Is(kShared));
}

TEST(Error, KindsThroughWraps) {
  struct Case {
    Error err;
    std::string message;
  };
  Error inner = Error::New("open x: permission denied");
  const Case cases[] = {
      {NewServerError("busy"), "server refused: busy"},
      {NewServerError(""), "server refused: "},
      {NewCancelError("declined"), "transfer cancelled by peer: declined"},
      {NewCancelError(""), "transfer cancelled by peer: "},
      {NewLocalError(inner), "open x: permission denied"},
      {NewUsageError("bad flag"), "bad flag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(c.err.Wrap("a: ").Message(), "a: " + c.message);
  }
  Error e = NewServerError("auth").Wrap("dial: ");
  ASSERT_NE(e.As<ServerError>(), nullptr);
  EXPECT_EQ(e.As<ServerError>()->Code, "auth");
  EXPECT_EQ(e.As<CancelError>(), nullptr);

  Error local = NewLocalError(inner);
  EXPECT_TRUE(local.Is(inner));
  EXPECT_NE(local.As<LocalError>(), nullptr);
  EXPECT_EQ(local.Cause().Message(), inner.Message());

  // The outermost kind of a type is found first.
  Error twice = Error::Wrapping("x", NewServerError("inner")).Wrap("");
  // The chain now holds two ServerErrors, with "outer" in front of "inner" and two plain wraps
  // between them; As() must stop at the first.
  Error outer = Error::Of(ServerError{"outer"}, "y", twice);
  EXPECT_EQ(outer.As<ServerError>()->Code, "outer");
}

TEST(Result, ValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = kShared;
  EXPECT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kShared));
}

}  // namespace
}  // namespace tolvek
