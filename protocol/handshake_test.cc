/*
 * Tests the hello exchange and the record cipher, mostly through two real peers, and their
 * building blocks through the internal header. Many Cipher tests begin with handshake(), which
 * crosses the hellos of a sender and a receiver and returns one Cipher for each; what one side
 * seals, the other opens. Both Ciphers count records on their own, so the order of Seal and Open
 * calls inside a test decides which of them may succeed. Fixed private keys and the Wycheproof
 * vectors pin exact bytes, since a round trip between two ends running the same code would also
 * pass if both were wrong in the same way.
 */
#include "protocol/handshake.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/handshake_internal.h"
#include "protocol/test_util.h"

namespace tolvek::protocol {
namespace {

using testing::Hex;
using testing::ToHex;

// 32 bytes is the one length Finish accepts. Given to both sides it makes their keys match; a test
// that wants a mismatch passes another value to one side.
const Bytes kSession(32, 0x5a);

// Both pointers are null when the handshake failed, so a test asserts them before it touches
// either Cipher.
struct Pair {
  std::unique_ptr<Cipher> sender, receiver;
};

// A sender and a receiver that have exchanged hellos.
Pair handshake(ByteView senderSession, ByteView receiverSession) {
  auto s = NewHandshake(RoleSender);
  auto r = NewHandshake(RoleReceiver);
  // EXPECT and an explicit return, because gtest's ASSERT macros return without a value and so
  // cannot be used in a function that returns a Pair.
  EXPECT_TRUE(s && r);
  if (!s || !r) return {};
  // Both Handshakes have to exist before either Finish, as each needs the other's hello. The
  // sessions are passed separately so that a test can let them differ.
  auto cs = (*s)->Finish(senderSession, (*r)->Hello());
  auto cr = (*r)->Finish(receiverSession, (*s)->Hello());
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful Result.
  EXPECT_TRUE(cs) << cs.error().Message();
  EXPECT_TRUE(cr) << cr.error().Message();
  if (!cs || !cr) return {};
  return {std::move(*cs), std::move(*cr)};
}

TEST(NewHandshake, HelloLayout) {
  for (Role role : {RoleSender, RoleReceiver}) {
    auto hs = NewHandshake(role);
    ASSERT_TRUE(hs) << hs.error().Message();
    const Bytes& h = (*hs)->Hello();
    // 2 bytes of magic, 1 of version, 1 of role and a 65-byte point add up to 69; h[4] is the
    // first byte of the point, where 0x04 marks the uncompressed form.
    ASSERT_EQ(h.size(), kHelloSize);
    EXPECT_EQ(h[0], 'T');
    EXPECT_EQ(h[1], 'K');
    EXPECT_EQ(h[2], 1);
    EXPECT_EQ(h[3], role);
    EXPECT_EQ(h[4], 0x04);
  }
  // A new key pair every time.
  auto a = NewHandshake(RoleSender), b = NewHandshake(RoleSender);
  ASSERT_TRUE(a && b);
  // The first four bytes are equal for one role, so a difference can only come from the public
  // key.
  EXPECT_NE((*a)->Hello(), (*b)->Hello());
}

TEST(NewHandshake, RefusesUnknownRole) {
  // 0 and 3 lie just outside the valid 1 and 2, and 255 is the largest Role. The loop variable is
  // an int so that a failure prints a number; a uint8_t would be streamed as a character.
  for (int role : {0, 3, 255}) {
    auto hs = NewHandshake(static_cast<Role>(role));
    ASSERT_FALSE(hs) << role;
    EXPECT_EQ(hs.error().Message(), "protocol: unknown role");
  }
}

// Everything in the hello that Finish must refuse, each as one change to a
// valid receiver hello (as seen by a sender).
struct BadHello {
  // Becomes part of the gtest test name, so it is limited to letters, digits and underscores.
  const char* name;
  std::function<void(Bytes&)> change;
};

// Drops the four header bytes of a receiver hello and keeps the 65-byte point. The key pair is
// made on the first call and then shared, so callers copy the point before they change anything.
const Bytes& validPoint() {
  static const Bytes p = [] {
    auto hs = NewHandshake(RoleReceiver);
    return Bytes((*hs)->Hello().begin() + 4, (*hs)->Hello().end());
  }();
  return p;
}

// Offsets follow the layout: header at 0 to 3, point form at 4, X at 5 to 36, Y at 37 to 68.
// Changing h[68] or h[5] alters one coordinate and keeps the other, which takes the point off the
// curve for all but a negligible share of keys. Filling X with 0xff gives 2^256 - 1, above the
// field prime, so it must be refused for its range as well.
const BadHello kBadHellos[] = {
    {"short68", [](Bytes& h) { h.pop_back(); }},
    {"long70", [](Bytes& h) { h.push_back(0); }},
    {"empty", [](Bytes& h) { h.clear(); }},
    {"magicLower", [](Bytes& h) { h[0] = 't', h[1] = 'k'; }},
    {"magicHalfLower", [](Bytes& h) { h[1] = 'k'; }},
    {"magicOther", [](Bytes& h) { h[0] = 'K', h[1] = 'T'; }},
    {"version0", [](Bytes& h) { h[2] = 0; }},
    {"version2", [](Bytes& h) { h[2] = 2; }},
    {"role0", [](Bytes& h) { h[3] = 0; }},
    {"role3", [](Bytes& h) { h[3] = 3; }},
    {"roleSameAsLocal", [](Bytes& h) { h[3] = RoleSender; }},
    {"role255", [](Bytes& h) { h[3] = 255; }},
    {"compressed02", [](Bytes& h) { h[4] = 0x02; }},
    {"compressed03", [](Bytes& h) { h[4] = 0x03; }},
    {"hybrid06", [](Bytes& h) { h[4] = 0x06; }},
    {"infinity00", [](Bytes& h) { std::fill(h.begin() + 4, h.end(), 0); }},
    {"offCurveY", [](Bytes& h) { h[68] ^= 1; }},
    {"offCurveX", [](Bytes& h) { h[5] ^= 0x80; }},
    {"coordinateAboveP", [](Bytes& h) { std::fill(h.begin() + 5, h.begin() + 37, 0xff); }},
    {"allFF", [](Bytes& h) { std::fill(h.begin() + 5, h.end(), 0xff); }},
};

// Carries no state; it exists so that each entry of kBadHellos runs and is reported as a test of
// its own.
class FinishRefuses : public ::testing::TestWithParam<BadHello> {};

TEST_P(FinishRefuses, Hello) {
  auto hs = NewHandshake(RoleSender);
  ASSERT_TRUE(hs);
  // Built by hand as 4 + 65 = 69 bytes, with the receiver's role because the side under test is a
  // sender.
  Bytes hello = {'T', 'K', 1, RoleReceiver};
  hello.insert(hello.end(), validPoint().begin(), validPoint().end());
  // Proves that the unchanged hello is accepted, so the refusal below can only be due to the
  // change. It uses a Handshake of its own because one is meant for a single Finish.
  ASSERT_TRUE((*NewHandshake(RoleSender))->Finish(kSession, hello)) << "the base hello is valid";
  GetParam().change(hello);
  auto c = (*hs)->Finish(kSession, hello);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrInvalidHandshake)) << c.error().Message();
  EXPECT_EQ(c.error().Message(), "protocol: invalid handshake message");
}

// The generator replaces gtest's numeric suffix with the entry's name, so a failing case can be
// told from the output.
INSTANTIATE_TEST_SUITE_P(Handshake, FinishRefuses, ::testing::ValuesIn(kBadHellos),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Finish, ReceiverRefusesReceiverHello) {
  auto r1 = NewHandshake(RoleReceiver), r2 = NewHandshake(RoleReceiver);
  auto s = NewHandshake(RoleSender);
  ASSERT_TRUE(r1 && r2 && s);
  // Both hellos are well formed and hold different keys, which leaves the role as the reason for
  // the refusal: a side takes the opposite role, not just a known one. The table above covers this
  // for a sender only.
  auto c = (*r1)->Finish(kSession, (*r2)->Hello());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrInvalidHandshake));
  // A sender's own hello is refused by the sender.
  auto own = (*s)->Finish(kSession, (*s)->Hello());
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(ErrInvalidHandshake));
}

TEST(Finish, SessionKeyLengthCheckedFirst) {
  auto hs = NewHandshake(RoleSender);
  auto peer = NewHandshake(RoleReceiver);
  ASSERT_TRUE(hs && peer);
  // 31 and 33 are the nearest wrong lengths on either side of 32, and 0 stands for a missing key.
  for (size_t n : {0, 31, 33}) {
    // The three-byte hello would be refused by itself, so getting the session key error for it
    // shows which check runs first. The valid hello shows that the key length alone is enough to
    // fail.
    for (const Bytes& hello : {Bytes{1, 2, 3}, (*peer)->Hello()}) {
      auto c = (*hs)->Finish(Bytes(n, 1), hello);
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Message(), "protocol: session key must be 32 bytes");
      EXPECT_FALSE(c.error().Is(ErrInvalidHandshake));
    }
  }
}

TEST(Cipher, EqualSessionsTalkBothWays) {
  Pair p = handshake(kSession, kSession);
  ASSERT_TRUE(p.sender && p.receiver);
  for (int round = 0; round < 3; round++) {
    Bytes msg = ToBytes("record " + std::to_string(round));
    Bytes rec = msg;
    p.sender->Seal(rec);
    EXPECT_EQ(rec.size(), msg.size() + kTagSize);
    // Compares only the part that held the plaintext: "record 0" is 8 bytes and its record 24.
    // Without this check a Seal that merely appended a tag would pass the round trip.
    EXPECT_NE(Bytes(rec.begin(), rec.begin() + msg.size()), msg);
    ASSERT_TRUE(p.receiver->Open(rec).ok());
    EXPECT_EQ(rec, msg);

    Bytes back = ToBytes("answer");
    p.receiver->Seal(back);
    ASSERT_TRUE(p.sender->Open(back).ok());
    EXPECT_EQ(back, ToBytes("answer"));
  }
  // Each round moves one record each way, so every counter stands at 3. A counter shared by both
  // directions would show 6.
  EXPECT_EQ(p.sender->SendCount(), 3u);
  EXPECT_EQ(p.sender->RecvCount(), 3u);
  EXPECT_EQ(p.receiver->SendCount(), 3u);
  EXPECT_EQ(p.receiver->RecvCount(), 3u);
}

TEST(Cipher, DirectionsHaveTheirOwnKeys) {
  Pair p = handshake(kSession, kSession);
  ASSERT_TRUE(p.sender && p.receiver);
  // The same plaintext at the same counter seals differently per direction,
  // and a side cannot open its own record.
  Bytes a = ToBytes("same"), b = ToBytes("same");
  p.sender->Seal(a);
  p.receiver->Seal(b);
  EXPECT_NE(a, b);
  Bytes own = a;
  // The record was sealed at counter 0 and the sender's receive counter is also 0, so the nonce
  // matches and the refusal comes from the key.
  EXPECT_TRUE(p.sender->Open(own).Is(ErrRecordAuth));
}

TEST(Cipher, DifferentSessionsFinishButFailFirstOpen) {
  // Nothing in a hello tells the peer which session key is in use, so both Finish calls succeed
  // and the mismatch first shows when a record is opened.
  Pair p = handshake(kSession, Bytes(32, 0xa5));
  ASSERT_TRUE(p.sender && p.receiver);
  Bytes toReceiver = ToBytes("x"), toSender = ToBytes("y");
  p.sender->Seal(toReceiver);
  p.receiver->Seal(toSender);
  EXPECT_TRUE(p.receiver->Open(toReceiver).Is(ErrRecordAuth));
  EXPECT_TRUE(p.sender->Open(toSender).Is(ErrRecordAuth));
  EXPECT_EQ(p.receiver->RecvCount(), 0u);
  EXPECT_EQ(p.sender->RecvCount(), 0u);
}

TEST(Cipher, ReplayReorderAndLoss) {
  Pair p = handshake(kSession, kSession);
  ASSERT_TRUE(p.sender && p.receiver);
  std::vector<Bytes> recs;
  for (int i = 0; i < 4; i++) {
    recs.push_back(ToBytes("r" + std::to_string(i)));
    p.sender->Seal(recs.back());
  }
  // Open works in place, so every attempt gets a copy and recs keeps the sealed bytes for later
  // use.
  Bytes first = recs[0], replay = recs[0];
  ASSERT_TRUE(p.receiver->Open(first).ok());
  // The receive counter is now 1 while the replayed record was sealed with 0, so authentication
  // fails.
  EXPECT_TRUE(p.receiver->Open(replay).Is(ErrRecordAuth)) << "replay";
  Bytes third = recs[2];
  // Record 2 is tried with counter 1. The failure must not move the counter, or record 1 could no
  // longer be opened below.
  EXPECT_TRUE(p.receiver->Open(third).Is(ErrRecordAuth)) << "reorder";
  EXPECT_EQ(p.receiver->RecvCount(), 1u);
  Bytes second = recs[1];
  ASSERT_TRUE(p.receiver->Open(second).ok());
  EXPECT_EQ(second, ToBytes("r1"));
  // Record 2 is lost: every later one fails.
  Bytes fourth = recs[3];
  // After record 1 the counter is 2, but this record was sealed with 3. A failure does not advance
  // the counter, so the stream cannot skip the gap.
  EXPECT_TRUE(p.receiver->Open(fourth).Is(ErrRecordAuth)) << "after a loss";
}

TEST(Cipher, FailedOpenLeavesCounter) {
  Pair p = handshake(kSession, kSession);
  ASSERT_TRUE(p.sender && p.receiver);
  Bytes r0 = ToBytes("zero"), r1 = ToBytes("one");
  p.sender->Seal(r0);
  p.sender->Seal(r1);

  struct Damage {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  // An intact r0 is 4 + 16 = 20 bytes; the cases give it 19, 21, 15 and 0 bytes, or keep the
  // length and change the content. With fewer than 16 bytes there is no whole tag, and len - 16
  // would wrap around in a size_t. The last case is a genuine record sealed with counter 1 and
  // offered at counter 0.
  const Damage damages[] = {
      {"flipped ciphertext", [](Bytes& b) { b[0] ^= 1; }},
      {"flipped tag", [](Bytes& b) { b.back() ^= 0x80; }},
      {"cut tag", [](Bytes& b) { b.pop_back(); }},
      {"extra byte", [](Bytes& b) { b.push_back(0); }},
      {"shorter than a tag", [](Bytes& b) { b.resize(kTagSize - 1); }},
      {"empty", [](Bytes& b) { b.clear(); }},
      {"next record", [&](Bytes& b) { b = r1; }},
  };
  for (const auto& d : damages) {
    Bytes bad = r0;
    d.change(bad);
    size_t len = bad.size();
    EXPECT_TRUE(p.receiver->Open(bad).Is(ErrRecordAuth)) << d.name;
    // The wrapper returns before its resize when the pointer form fails, so the caller still has
    // the length it passed in.
    EXPECT_EQ(bad.size(), len) << d.name << ": a failed open keeps the buffer's length";
    EXPECT_EQ(p.receiver->RecvCount(), 0u) << d.name;
  }
  // The intact record still opens at its place, then the next one.
  ASSERT_TRUE(p.receiver->Open(r0).ok());
  EXPECT_EQ(r0, ToBytes("zero"));
  ASSERT_TRUE(p.receiver->Open(r1).ok());
  EXPECT_EQ(r1, ToBytes("one"));
}

TEST(Cipher, EmptyPlaintext) {
  Pair p = handshake(kSession, kSession);
  ASSERT_TRUE(p.sender && p.receiver);
  Bytes rec;
  p.sender->Seal(rec);
  // No ciphertext, just the tag: an empty record still uses up a counter value and is still
  // authenticated.
  EXPECT_EQ(rec.size(), kTagSize);
  ASSERT_TRUE(p.receiver->Open(rec).ok());
  EXPECT_TRUE(rec.empty());
}

TEST(Cipher, SealsInPlaceWithoutReallocating) {
  Pair p = handshake(kSession, kSession);
  ASSERT_TRUE(p.sender && p.receiver);
  const size_t n = 262144;
  Bytes rec;
  // The room for the tag is reserved before the data goes in; the resize inside Seal then stays
  // within the capacity and the data pointer holds.
  rec.reserve(n + kTagSize);
  rec.resize(n, 0x33);
  const uint8_t* where = rec.data();
  p.sender->Seal(rec);
  EXPECT_EQ(rec.data(), where);
  EXPECT_EQ(rec.size(), n + kTagSize);

  // The pointer form returns the sealed length and opens in the same place.
  uint8_t raw[5 + kTagSize] = {1, 2, 3, 4, 5};
  // raw has 21 bytes, the 5 of plaintext and the 16 spare ones that the pointer form requires
  // behind them.
  EXPECT_EQ(p.sender->Seal(raw, 5), 5 + kTagSize);
  // rec was sealed first and is record 0, raw is record 1, so they have to be opened in this
  // order.
  ASSERT_TRUE(p.receiver->Open(rec).ok());
  EXPECT_EQ(rec, Bytes(n, 0x33));
  auto m = p.receiver->Open(raw, sizeof raw);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 5u);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[4], 5);
}

TEST(Cipher, NonceIsTheCounter) {
  uint8_t n[internal::kNonceSize];
  internal::Nonce(1, n);
  // The counter fills the last 8 of the 12 bytes with its highest byte first; the second value has
  // eight different bytes, so a wrong byte order would show.
  EXPECT_EQ(ToHex(ByteView(n, sizeof n)), "000000000000000000000001");
  internal::Nonce(0x0102030405060708, n);
  EXPECT_EQ(ToHex(ByteView(n, sizeof n)), "000000000102030405060708");

  // A Cipher seals record k with nonce k and opens with its own counter.
  Bytes k1(32, 1), k2(32, 2);
  // k1 is the send key, hence the bare Aead below opens under k1. k2 differs so that a swap of the
  // two keys would fail the test.
  auto c = internal::NewCipher(k1, k2);
  auto plain = internal::Aead::New(k1, internal::Aead::Mode::kOpen);
  ASSERT_TRUE(c && plain);
  for (uint64_t i = 0; i < 3; i++) {
    Bytes rec = ToBytes("abc");
    (*c)->Seal(rec);
    internal::Nonce(i, n);
    // Opens with empty associated data, so this also fixes that a record binds nothing beyond its
    // key, nonce and content.
    EXPECT_TRUE((*plain)->Open(n, {}, rec.data(), rec.size())) << i;
  }
}

// Both hellos, the key schedule and the first records from fixed private
// keys, computed independently of this code.
TEST(Finish, KnownAnswer) {
  Bytes session;
  // Bytes 0 to 31, all different, so that a reordered or shortened session key would change the
  // result.
  for (int i = 0; i < 32; i++) session.push_back(static_cast<uint8_t>(i));
  auto s = internal::NewHandshakeWithKey(RoleSender, Bytes(32, 0x11));
  auto r = internal::NewHandshakeWithKey(RoleReceiver, Bytes(32, 0x22));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ToHex((*s)->Hello()),
            "544b0101040217e617f0b6443928278f96999e69a23a4f2c152bdf6d6cdf66e5b80282d4ed194a7debcb"
            "97712d2dda3ca85aa8765a56f45fc758599652f2897c65306e5794");
  EXPECT_EQ(ToHex((*r)->Hello()),
            "544b010204d65a93977caa3d1b081852ff57a79e465f1660577304baead505dd3a48589cf350185e8953"
            "72df6221ea3a137557e473fddb6755f05bd507c3c533fce9c91285");
  auto cs = (*s)->Finish(session, (*r)->Hello());
  auto cr = (*r)->Finish(session, (*s)->Hello());
  ASSERT_TRUE(cs && cr);
  // The lengths 5, 0 and 1 give records of 21, 16 and 17 bytes. a and b are the sender's records 0
  // and 1, and c is the receiver's record 0, which covers both keys and a counter step.
  Bytes a = ToBytes("hello"), b, c = {6};
  (*cs)->Seal(a);
  (*cs)->Seal(b);
  (*cr)->Seal(c);
  EXPECT_EQ(ToHex(a), "70561650e6cff9f8a85899b94fd9c3f37cdbfd6343");
  EXPECT_EQ(ToHex(b), "5c56e03bf49aa0c949580f76fda2d4ab");
  EXPECT_EQ(ToHex(c), "307ce713468d5770f3e8559c2185c0d7de");
}

TEST(CipherDeath, CounterWrapStops) {
  Bytes k(32, 9);
  // The send side has one usable value left, UINT64_MAX - 1, and the receive side has none.
  // UINT64_MAX itself is refused, so the counter cannot wrap to 0 and repeat a nonce under the
  // same key.
  auto c = internal::NewCipher(k, k, UINT64_MAX - 1, UINT64_MAX);
  ASSERT_TRUE(c);
  Bytes rec = ToBytes("last");
  (*c)->Seal(rec);  // the last counter value below the wrap
  EXPECT_EQ((*c)->SendCount(), UINT64_MAX);
  // EXPECT_DEATH runs the statement in a child process, so the Cipher here stays usable for the
  // receive check.
  EXPECT_DEATH((*c)->Seal(rec), "send record counter exhausted");
  // Longer than a tag, so the length is no reason to refuse it. Were the counter checked after
  // authentication, this all-zero record would come back as an error instead of stopping the
  // program.
  Bytes in(kTagSize + 1, 0);
  EXPECT_DEATH((void)(*c)->Open(in), "receive record counter exhausted");
}

TEST(ECDH, Wycheproof) {
  auto doc = testing::LoadVectors("ecdh_secp256r1_ecpoint_test.json");
  ASSERT_TRUE(doc.is_object());
  int valid = 0, refused = 0;
  for (const auto& g : doc.at("testGroups").as_array()) {
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      std::string id = "tcId " + std::to_string(testing::Int(t, "tcId")) + " " +
                       testing::Str(t, "comment");
      Bytes pub = Hex(testing::Str(t, "public"));
      auto z = internal::SharedSecret(Hex(testing::Str(t, "private")), pub);
      // SharedSecret takes the uncompressed form only, so a vector marked valid with a compressed
      // point is still expected to be refused.
      bool uncompressed = pub.size() == 65 && pub[0] == 0x04;
      if (testing::Str(t, "result") == "valid" && uncompressed) {
        ASSERT_TRUE(z) << id << ": " << z.error().Message();
        EXPECT_EQ(ToHex(*z), testing::Str(t, "shared")) << id;
        valid++;
      } else {
        // Off the curve, compressed, or no point at all.
        ASSERT_FALSE(z) << id;
        EXPECT_TRUE(z.error().Is(ErrInvalidHandshake)) << id << ": " << z.error().Message();
        refused++;
      }
    }
  }
  // The totals guard against a vector file that is cut short or a loop that skips cases: 355
  // vectors, of which 25 are refused and 330 agree on a secret.
  EXPECT_EQ(valid + refused, 355);
  EXPECT_EQ(refused, 25);
}

TEST(AEAD, Wycheproof) {
  auto doc = testing::LoadVectors("aes_gcm_test.json");
  ASSERT_TRUE(doc.is_object());
  int ran = 0, refused = 0;
  for (const auto& g : doc.at("testGroups").as_array()) {
    const auto& go = g.as_object();
    // Sizes are in bits: a 32-byte key, a 12-byte nonce and a 16-byte tag are the one combination
    // Aead handles, so other groups are passed over.
    if (testing::Int(go, "keySize") != 256 || testing::Int(go, "ivSize") != 96 ||
        testing::Int(go, "tagSize") != 128) {
      continue;
    }
    for (const auto& tv : go.at("tests").as_array()) {
      const auto& t = tv.as_object();
      std::string id = "tcId " + std::to_string(testing::Int(t, "tcId"));
      Bytes key = Hex(testing::Str(t, "key")), iv = Hex(testing::Str(t, "iv"));
      Bytes aad = Hex(testing::Str(t, "aad")), msg = Hex(testing::Str(t, "msg"));
      Bytes sealed = Hex(testing::Str(t, "ct"));
      Bytes tag = Hex(testing::Str(t, "tag"));
      // The vectors keep ciphertext and tag apart, while Open expects the tag as the last 16 bytes
      // of one buffer.
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      // The nonce is passed as a bare pointer without a length, so its size has to be checked
      // before the calls.
      ASSERT_EQ(iv.size(), internal::kNonceSize) << id;
      auto opener = internal::Aead::New(key, internal::Aead::Mode::kOpen);
      auto sealer = internal::Aead::New(key, internal::Aead::Mode::kSeal);
      ASSERT_TRUE(opener && sealer) << id;
      Bytes opened = sealed;
      bool ok = (*opener)->Open(iv.data(), aad, opened.data(), opened.size());
      if (testing::Str(t, "result") == "invalid") {
        EXPECT_FALSE(ok) << id;
        refused++;
      } else {
        ASSERT_TRUE(ok) << id;
        // Open leaves the vector at its sealed size, so only the first msg.size() bytes are
        // plaintext.
        EXPECT_EQ(ToHex(ByteView(opened.data(), msg.size())), ToHex(msg)) << id;
        // Seal writes the tag behind the plaintext, so the buffer is enlarged by 16 bytes while
        // the length passed on stays that of msg.
        Bytes buf = msg;
        buf.resize(msg.size() + kTagSize);
        (*sealer)->Seal(iv.data(), aad, buf.data(), msg.size());
        EXPECT_EQ(ToHex(buf), ToHex(sealed)) << id;
      }
      ran++;
    }
  }
  EXPECT_EQ(ran, 66);
  EXPECT_GT(refused, 0);
}

TEST(AEAD, OneKeyManyRecords) {
  // The context keeps its key across records: the same nonce again gives the
  // same bytes, and a failed open does not disturb the next one.
  Bytes key(32, 0x77);
  auto seal = internal::Aead::New(key, internal::Aead::Mode::kSeal);
  auto open = internal::Aead::New(key, internal::Aead::Mode::kOpen);
  ASSERT_TRUE(seal && open);
  uint8_t n[internal::kNonceSize] = {};
  // 40 bytes are 24 of plaintext and 16 of room for the tag, which is why Seal is given 24 and
  // Open 40.
  Bytes a(40, 1), b(40, 1);
  (*seal)->Seal(n, {}, a.data(), 24);
  (*seal)->Seal(n, {}, b.data(), 24);
  EXPECT_EQ(a, b);
  Bytes bad = a;
  bad[3] ^= 1;
  EXPECT_FALSE((*open)->Open(n, {}, bad.data(), 40));
  // The 24 bytes that could have held decrypted data must be zero after a refusal.
  EXPECT_EQ(Bytes(bad.begin(), bad.begin() + 24), Bytes(24, 0)) << "no unauthenticated bytes left";
  EXPECT_TRUE((*open)->Open(n, {}, a.data(), 40));
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 24), Bytes(24, 1));
  // 16 bytes is a valid AES key length, but for AES-128; it must be refused and not select the
  // weaker cipher.
  EXPECT_FALSE(internal::Aead::New(Bytes(16, 0), internal::Aead::Mode::kSeal));
}

}  // namespace
}  // namespace tolvek::protocol

namespace tolvek::protocol {
namespace {

// One Seal and one Open may run at the same time on one Cipher: each side
// streams to the other while reading the other's stream.
TEST(Cipher, SealAndOpenRunTogether) {
  Pair p = handshake(kSession, kSession);
  ASSERT_TRUE(p.sender && p.receiver);
  constexpr int kRecords = 200;
  // Sized in advance, so the threads assign to existing elements and the vectors do not grow while
  // both are running.
  std::vector<Bytes> toReceiver(kRecords), toSender(kRecords);
  for (int i = 0; i < kRecords; i++) {
    toReceiver[i] = ToBytes("s" + std::to_string(i));
    // Sealed before the threads start, so that the opening thread has its whole input ready and
    // needs no signalling.
    p.sender->Seal(toReceiver[i]);
  }
  // The receiver opens the sender's records while the sender seals answers
  // on its own Cipher, and vice versa.
  std::thread a([&] {
    // Both threads work on p.receiver, this one opening and the other sealing, so state shared
    // between the two directions would show up as failed records. Records are opened by rising
    // index because each must meet its own counter.
    for (int i = 0; i < kRecords; i++) EXPECT_TRUE(p.receiver->Open(toReceiver[i]).ok());
  });
  std::thread b([&] {
    for (int i = 0; i < kRecords; i++) {
      toSender[i] = ToBytes("r" + std::to_string(i));
      p.receiver->Seal(toSender[i]);
    }
  });
  // Both joins come before toSender and toReceiver are read here; they make the threads' writes
  // visible to this one.
  a.join();
  b.join();
  for (int i = 0; i < kRecords; i++) {
    // The sender has opened nothing yet, so its receive counter starts at 0 and matches the order
    // in which the answers were sealed.
    ASSERT_TRUE(p.sender->Open(toSender[i]).ok()) << i;
    EXPECT_EQ(toSender[i], ToBytes("r" + std::to_string(i)));
    EXPECT_EQ(toReceiver[i], ToBytes("s" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace tolvek::protocol
