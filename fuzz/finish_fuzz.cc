// Finish on an arbitrary peer hello, for both roles. Finish accepts a hello
// exactly when it is 69 bytes of "TK", version 1, the peer's role and an
// uncompressed point on P-256, as checked here independently with OpenSSL's
// low-level point functions.
#include <cstdint>
#include <memory>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "fuzz/fuzz_check.h"
#include "protocol/handshake.h"

using namespace tolvek;
using namespace tolvek::protocol;

namespace {

bool onCurve(const uint8_t* point, size_t len) {
  static EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (len != 65 || point[0] != 0x04) return false;
  EC_POINT* p = EC_POINT_new(group);
  bool ok = EC_POINT_oct2point(group, p, point, len, nullptr) == 1 &&
            EC_POINT_is_on_curve(group, p, nullptr) == 1 && !EC_POINT_is_at_infinity(group, p);
  EC_POINT_free(p);
  return ok;
}

bool wellFormed(const uint8_t* data, size_t size, Role local) {
  return size == kHelloSize && data[0] == 'T' && data[1] == 'K' && data[2] == 1 &&
         data[3] == 3 - local && onCurve(data + 4, size - 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One handshake per role for the whole run: key generation would dominate.
  static const std::unique_ptr<Handshake> sides[2] = {std::move(*NewHandshake(RoleSender)),
                                                      std::move(*NewHandshake(RoleReceiver))};
  static const Bytes session(32, 0x42);
  for (const auto& hs : sides) {
    Role local = hs->Hello()[3];
    auto c = hs->Finish(session, ByteView(data, size));
    bool expected = wellFormed(data, size, local);
    if (c) {
      FUZZ_CHECK(expected);
      Bytes rec = {1, 2, 3};
      (*c)->Seal(rec);
      FUZZ_CHECK(rec.size() == 3 + kTagSize);
      FUZZ_CHECK((*c)->SendCount() == 1);
    } else {
      FUZZ_CHECK(!expected);
      FUZZ_CHECK(c.error().Is(ErrInvalidHandshake));
    }
  }
  return 0;
}
