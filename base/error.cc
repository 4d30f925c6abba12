/*
 * Builds errors as shared nodes that are not changed once made. Wrapping adds a node pointing at
 * the old one, so Is() can compare addresses along the chain, and the kind constructors add a
 * typed payload through Error::Of.
 */
#include "base/error.h"

namespace tolvek {

namespace {
// Message() returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  auto rep = std::make_shared<detail::ErrorRep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::Wrapping(std::string message, const Error& cause) {
  auto rep = std::make_shared<detail::ErrorRep>();
  rep->message = std::move(message);
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string_view prefix) const {
  if (ok()) return Error();
  // The full text is stored in the new node: wrapping "b" with "a: " stores "a: b", so Message()
  // need not walk the chain.
  return Wrapping(std::string(prefix) + rep_->message, *this);
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

bool Error::Is(const Error& target) const {
  if (target.rep_ == nullptr) return rep_ == nullptr;
  for (const detail::ErrorRep* r = rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error NewServerError(std::string code) {
  // Built first, because code is moved into the payload next.
  std::string msg = "server refused: " + code;
  return Error::Of(ServerError{std::move(code)}, std::move(msg));
}

Error NewCancelError(std::string code) {
  std::string msg = "transfer cancelled by peer: " + code;
  return Error::Of(CancelError{std::move(code)}, std::move(msg));
}

Error NewLocalError(const Error& err) {
  return Error::Of(LocalError{}, err.Message(), err);
}

Error NewUsageError(std::string msg) {
  std::string text = msg;
  return Error::Of(UsageError{std::move(msg)}, std::move(text));
}

}  // namespace tolvek
