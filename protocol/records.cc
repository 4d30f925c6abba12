#include "protocol/records.h"

namespace tolvek::protocol {

const Error ErrMalformedRecord = Error::New("protocol: malformed record");

}  // namespace tolvek::protocol
