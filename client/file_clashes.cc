// The clash checks of the offer, the same on every system.
#include <unordered_map>

#include "client/files.h"

namespace tolvek::client {

NameClashes findClashes(const protocol::Manifest& m, const std::vector<std::string>& paths) {
  NameClashes out;
  std::unordered_map<std::string, size_t> byName;  // name -> index of its clash entry, or of the file
  std::unordered_map<std::string, size_t> first;   // name -> first file with it
  for (size_t i = 0; i < m.Files.size(); i++) {
    auto [it, fresh] = first.emplace(m.Files[i].Name, i);
    if (fresh) continue;
    auto c = byName.find(m.Files[i].Name);
    if (c == byName.end()) {
      byName.emplace(m.Files[i].Name, out.clashes.size());
      out.clashes.push_back({m.Files[i].Name, {paths[it->second], paths[i]}, false});
    } else {
      out.clashes[c->second].paths.push_back(paths[i]);
    }
  }
  for (size_t i = 0; i < m.Files.size(); i++) {
    const std::string& name = m.Files[i].Name;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      auto f = first.find(name.substr(0, slash));
      if (f != first.end()) {
        out.clashes.push_back({f->first, {paths[f->second], paths[i]}, true});
        break;
      }
    }
  }
  return out;
}

}  // namespace tolvek::client
