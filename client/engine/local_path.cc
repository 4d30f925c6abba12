// The lexical rules of local paths, the same on every system; each system
// gives them its own roots and separators.
#include <vector>

#include "client/engine/file_walk.h"

namespace tolvek::client::detail {

// Both functions work on the text of a path alone, splitting it at any of the given separators
// without asking the disk. CleanPath copies the root and resolves the elements after it;
// StaysBelow only counts depth.
std::string CleanPath(std::string_view p, size_t rootLength, std::string_view separators, char sep) {
  std::string head(p.substr(0, rootLength));
  for (char& c : head) {
    if (separators.find(c) != std::string_view::npos) c = sep;
  }
  // A root without a final separator, such as "C:", is not rooted, so a leading ".." after it is
  // kept.
  const bool rooted = !head.empty() && head.back() == sep;
  std::vector<std::string_view> out;
  size_t i = head.size();
  while (i <= p.size()) {
    size_t j = p.find_first_of(separators, i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Without a root, "a/../../b" becomes "../b": the first ".." removes a, the second has
      // nothing to remove and stays.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string r = std::move(head);
  for (size_t k = 0; k < out.size(); k++) {
    if (k) r += sep;
    r += out[k];
  }
  return r.empty() ? "." : r;
}

bool StaysBelow(std::string_view p, std::string_view separators, bool (*elementOK)(std::string_view)) {
  if (p.empty()) return false;
  long depth = 0;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of(separators, i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      // Checked at every step: "x/../../y" runs 1, 0, -1 and fails, although y would bring it back
      // to 0.
      if (--depth < 0) return false;
    } else if (!e.empty() && e != ".") {
      if (elementOK && !elementOK(e)) return false;
      depth++;
    }
    i = j + 1;
  }
  return true;
}

}  // namespace tolvek::client::detail
