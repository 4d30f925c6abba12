// Internal to the protocol layer and its tests.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/records.h"

namespace tolvek::protocol::internal {

// Whether two entries have exactly the same name, in time linear in the
// entries for any names: a table sized for the entry count, with a probing
// budget after which sorting decides. The hash is a parameter so that tests
// can make every name collide.
bool HasDuplicateName(const std::vector<FileEntry>& files, size_t (*hashName)(std::string_view));
size_t HashName(std::string_view name);

}  // namespace tolvek::protocol::internal
