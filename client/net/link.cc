#include "client/net/link.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.h"
#include "protocol/wire.h"

namespace tolvek::client {

const Error errNotALink = Error::New("client: not a valid share link");

std::string FormatLink(std::string_view baseURL, std::string_view id, ByteView secret) {
  std::string out;
  out.reserve(baseURL.size() + id.size() + 48);
  out.append(baseURL).append(protocol::kLinkPathPrefix).append(id);
  out.append("#").append(Base64URLEncode(secret));
  return out;
}

Result<LinkParts> ParseLink(std::string_view link) {
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(link.data(), link.size()));
  if (!parsed) return Error::New("parse " + Quote(link) + ": " + parsed.error().message());
  boost::urls::url_view u = *parsed;

  std::string path = u.path();
  if (!std::string_view(path).starts_with(protocol::kLinkPathPrefix)) return errNotALink;
  std::string id = path.substr(protocol::kLinkPathPrefix.size());
  if (id.empty() || id.find('/') != std::string::npos) return errNotALink;
  if (!u.has_fragment()) return errNotALink;
  auto secret = Base64URLDecode(std::string(u.fragment()));
  if (!secret || secret->size() != 32) return errNotALink;

  LinkParts parts;
  parts.baseURL = std::string(u.scheme()) + "://" + std::string(u.encoded_host_and_port());
  parts.id = std::move(id);
  parts.secret = std::move(*secret);
  return parts;
}

}  // namespace tolvek::client
