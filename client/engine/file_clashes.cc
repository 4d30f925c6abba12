// The clash checks of the offer, the same on every system.
#include <unordered_map>

#include "base/text.h"
#include "client/engine/files.h"

namespace tolvek::client {

NameClashes FindClashes(const protocol::Manifest& m, const std::vector<std::string>& paths) {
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

Error RefuseClashingNames(const protocol::Manifest& m, const NameFold& fold) {
  // Folding maps one character to one character and leaves "/" alone, so
  // the folded form of a name's folder is a prefix of the folded name.
  std::vector<std::string> folded;
  folded.reserve(m.Files.size());
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(m.Files.size());
  for (size_t i = 0; i < m.Files.size(); i++) {
    folded.push_back(fold ? fold(m.Files[i].Name) : m.Files[i].Name);
  }
  for (size_t i = 0; i < m.Files.size(); i++) {
    auto [it, fresh] = first.emplace(folded[i], i);
    if (!fresh) {
      return Error::New("client: refusing the offer: " + Quote(m.Files[it->second].Name) + " and " +
                        Quote(m.Files[i].Name) + " would be the same file in this folder");
    }
  }
  for (size_t i = 0; i < m.Files.size(); i++) {
    const std::string& name = folded[i];
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      auto f = first.find(std::string_view(name).substr(0, slash));
      if (f != first.end()) {
        return Error::New("client: refusing the offer: " + Quote(m.Files[f->second].Name) +
                          " would be both a file and the folder that holds " + Quote(m.Files[i].Name));
      }
    }
  }
  return Error();
}

}  // namespace tolvek::client
