/*
 * Checks key derivation from the bottom up: HKDF and PBKDF2 are held against published vectors,
 * then DeriveKeys is compared with results built from those two functions and with fixed answers.
 * When a DeriveKeys comparison fails, the earlier tests tell whether a primitive is at fault. The
 * last two tests look at random output, where only size, repetition and the share of zero bytes
 * can be judged. The tests share no changing state.
 */
#include "protocol/keys.h"

#include <climits>
#include <set>

#include <gtest/gtest.h>

#include "protocol/test_util.h"

namespace tolvek::protocol {
namespace {

using testing::Hex;
using testing::ToHex;

Bytes secretOf(uint8_t fill) { return Bytes(kSecretSize, fill); }

// RFC 5869, appendix A, the three SHA-256 cases.
TEST(HKDF, RFC5869) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    const char* okm;
  };
  Bytes seq80a, seq80b, seq80c;
  for (int i = 0; i < 80; i++) {
    seq80a.push_back(static_cast<uint8_t>(i));
    seq80b.push_back(static_cast<uint8_t>(0x60 + i));
    seq80c.push_back(static_cast<uint8_t>(0xb0 + i));
  }
  // SHA-256 gives 32 bytes a block, so these lengths make HKDF join blocks and cut the last one:
  // 42 is 32 + 10, and 82 is 2 * 32 + 18.
  const Case cases[] = {
      {"A.1 basic", Bytes(22, 0x0b), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"),
       42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2 long inputs", seq80a, seq80b, seq80c, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3 no salt or info", Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = HKDF(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << c.name << ": " << okm.error().Message();
    EXPECT_EQ(ToHex(*okm), c.okm) << c.name;
  }
  // "No salt" is the hash length of zero bytes.
  auto zeros = HKDF(Bytes(22, 0x0b), Bytes(32, 0), {}, 42);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(ToHex(*zeros), cases[2].okm);
}

TEST(HKDF, Wycheproof) {
  auto doc = testing::LoadVectors("hkdf_sha256_test.json");
  ASSERT_TRUE(doc.is_object());
  int ran = 0, refused = 0;
  for (const auto& g : doc.at("testGroups").as_array()) {
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      std::string id = "tcId " + std::to_string(testing::Int(t, "tcId"));
      auto okm = HKDF(Hex(testing::Str(t, "ikm")), Hex(testing::Str(t, "salt")),
                      Hex(testing::Str(t, "info")), static_cast<size_t>(testing::Int(t, "size")));
      if (testing::Str(t, "result") == "invalid") {
        EXPECT_FALSE(okm) << id;
        refused++;
      } else {
        ASSERT_TRUE(okm) << id << ": " << okm.error().Message();
        EXPECT_EQ(ToHex(*okm), testing::Str(t, "okm")) << id;
      }
      ran++;
    }
  }
  // The exact count, invalid cases included, keeps the test from passing on an empty or cut-down
  // vector file, where the loops would check little or nothing.
  EXPECT_EQ(ran, 86);
  EXPECT_EQ(refused, 3);  // output longer than 255 hash lengths
}

TEST(HKDF, RefusesEmptyOutput) {
  auto okm = HKDF(secretOf(1), {}, {}, 0);
  EXPECT_FALSE(okm);
}

TEST(PBKDF2, Wycheproof) {
  auto doc = testing::LoadVectors("pbkdf2_hmacsha256_test.json");
  ASSERT_TRUE(doc.is_object());
  int ran = 0, skipped = 0;
  for (const auto& g : doc.at("testGroups").as_array()) {
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      std::string id = "tcId " + std::to_string(testing::Int(t, "tcId"));
      int64_t iterations = testing::Int(t, "iterationCount");
      int64_t dkLen = testing::Int(t, "dkLen");
      // The range check has to come before the casts below: an iteration count above INT_MAX would
      // not fit an int, and a negative dkLen would turn into a huge size_t.
      if (iterations < 1 || iterations > INT_MAX || dkLen < 1) {
        skipped++;  // not expressible through PBKDF2's parameters
        continue;
      }
      Bytes password = Hex(testing::Str(t, "password"));
      auto dk = PBKDF2(AsText(password), Hex(testing::Str(t, "salt")),
                       static_cast<int>(iterations), static_cast<size_t>(dkLen));
      if (testing::Str(t, "result") == "invalid") {
        EXPECT_FALSE(dk) << id;
      } else {
        ASSERT_TRUE(dk) << id << ": " << dk.error().Message();
        EXPECT_EQ(ToHex(*dk), testing::Str(t, "dk")) << id;
      }
      ran++;
    }
  }
  EXPECT_EQ(ran, 60);
  EXPECT_EQ(skipped, 0);
}

TEST(PBKDF2, RefusesBadParameters) {
  EXPECT_FALSE(PBKDF2("pw", secretOf(1), 0, 32));
  EXPECT_FALSE(PBKDF2("pw", secretOf(1), -1, 32));
  EXPECT_FALSE(PBKDF2("pw", secretOf(1), 1, 0));
}

TEST(DeriveKeys, WithoutPasswordIsHKDFOfTheSecret) {
  Bytes secret = secretOf(0x42);
  auto k = DeriveKeys(secret, "");
  ASSERT_TRUE(k) << k.error().Message();
  // An empty password leaves the secret itself as HKDF's input key. Both keys use the same secret
  // and an empty salt, so the info label alone keeps them apart.
  EXPECT_EQ(k->Auth, *HKDF(secret, {}, AsBytes("tolvek/1 auth"), 32));
  EXPECT_EQ(k->Session, *HKDF(secret, {}, AsBytes("tolvek/1 session"), 32));
  EXPECT_EQ(k->Auth.size(), kKeySize);
  EXPECT_EQ(k->Session.size(), kKeySize);
  EXPECT_NE(k->Auth, k->Session);
  // Deterministic.
  auto again = DeriveKeys(secret, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Auth, k->Auth);
  EXPECT_EQ(again->Session, k->Session);
}

// Keys computed independently of OpenSSL (from HMAC-SHA-256 by hand), so
// that a change in the labels or the key schedule shows.
TEST(DeriveKeys, KnownAnswers) {
  struct Case {
    Bytes secret;
    const char* password;
    const char* auth;
    const char* session;
  };
  Bytes counting;
  for (int i = 0; i < 32; i++) counting.push_back(static_cast<uint8_t>(i));
  // The second password is UTF-8, 10 bytes for 8 characters, and enters the derivation as those
  // bytes. Its row also pins the value of kPasswordIterations: WithPasswordStretchesFirst reads
  // the constant itself and would simply follow a change.
  const Case cases[] = {
      {Bytes(32, 0), "", "509eb5255bb32de2d2c2eba0e2f807eda3a8e0c4fd05674b1c31233ed5540aea",
       "3e93a3325e4098ae9eb3d351d14505ff4e7d6a4f2dc9d7c435f3937909fb1be7"},
      {counting, "p\xc3\xa4ssw\xc3\xb6rd",
       "0ad1c5f8485eef0c4368fc17b414a9500ff4728b0c097b5fe3d1a3f5feb5e092",
       "1cf17636775d6d03b9beeb4d002a36828a623472658a9b8fff4d4ebfe884b9b7"},
  };
  for (const auto& c : cases) {
    auto k = DeriveKeys(c.secret, c.password);
    ASSERT_TRUE(k) << k.error().Message();
    EXPECT_EQ(ToHex(k->Auth), c.auth) << c.password;
    EXPECT_EQ(ToHex(k->Session), c.session) << c.password;
  }
}

TEST(DeriveKeys, WithPasswordStretchesFirst) {
  Bytes secret = secretOf(7);
  auto k = DeriveKeys(secret, "correct horse");
  ASSERT_TRUE(k) << k.error().Message();
  // The secret serves as PBKDF2's salt here, and the 32 stretched bytes then take its place as
  // HKDF's input key.
  auto ikm = PBKDF2("correct horse", secret, kPasswordIterations, 32);
  ASSERT_TRUE(ikm);
  EXPECT_EQ(k->Auth, *HKDF(*ikm, {}, AsBytes("tolvek/1 auth"), 32));
  EXPECT_EQ(k->Session, *HKDF(*ikm, {}, AsBytes("tolvek/1 session"), 32));

  auto none = DeriveKeys(secret, "");
  auto space = DeriveKeys(secret, " ");
  auto upper = DeriveKeys(secret, "Correct horse");
  ASSERT_TRUE(none && space && upper);
  // A set drops equal members, so four derivations of two keys give 8 only if no two keys agree;
  // one shared pair would leave 7.
  std::set<Bytes> all = {k->Auth, k->Session, none->Auth, none->Session,
                         space->Auth, space->Session, upper->Auth, upper->Session};
  EXPECT_EQ(all.size(), 8u) << "every password gives its own two keys";
}

TEST(DeriveKeys, RefusesSecretOfWrongLength) {
  // Empty, one byte short and one byte long, each with and without a password, because the secret
  // plays a different part in the two cases: HKDF input key or PBKDF2 salt.
  for (size_t n : {0, 31, 33}) {
    for (const char* pw : {"", "pw"}) {
      auto k = DeriveKeys(Bytes(n, 1), pw);
      ASSERT_FALSE(k) << n;
      EXPECT_EQ(k.error().Message(), "protocol: link secret must be 32 bytes") << n;
    }
  }
}

TEST(NewLinkSecret, FreshEveryTime) {
  std::set<Bytes> seen;
  for (int i = 0; i < 64; i++) {
    Bytes s = NewLinkSecret();
    EXPECT_EQ(s.size(), kSecretSize);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(MustRandom, FillsLongBuffers) {
  // The buffer starts as zeros, so a stretch left unfilled shows in the count. Random bytes give
  // 100000 / 256, about 390 zeros; a gap of some 620 bytes on top would cross the limit.
  Bytes buf(100000, 0);
  MustRandom(buf.data(), buf.size());
  size_t zeros = 0;
  for (uint8_t b : buf) zeros += b == 0;
  EXPECT_LT(zeros, 1000u);  // about 390 expected
}

}  // namespace
}  // namespace tolvek::protocol
