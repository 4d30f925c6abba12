// Error values: failures are returned, never thrown across layers.
//
// An empty Error means success. Otherwise it carries a message, an optional
// kind payload (ServerError, CancelError, LocalError, UsageError, ...), and an
// optional wrapped cause. Shared error values (ErrMalformedRecord, ...) are
// compared by identity: Is() walks the wrapping chain and compares the
// underlying representation, never the text. As<T>() finds the first error of
// kind T anywhere in the chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>

namespace tolvek {

class Error;

namespace detail {
struct ErrorRep {
  std::string message;
  std::shared_ptr<const ErrorRep> cause;
  std::shared_ptr<const void> payload;
  const std::type_info* payloadType = nullptr;
};
}  // namespace detail

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A plain error with the given message.
  static Error New(std::string message);
  // An error whose message is the given one and whose cause is `cause`
  // (identity and kind tests look through it).
  static Error Wrapping(std::string message, const Error& cause);
  // An error of kind T: As<T>() finds `payload`. `cause` may be empty.
  template <class T>
  static Error Of(T payload, std::string message, const Error& cause = Error()) {
    auto rep = std::make_shared<detail::ErrorRep>();
    rep->message = std::move(message);
    rep->cause = cause.rep_;
    rep->payload = std::make_shared<const T>(std::move(payload));
    rep->payloadType = &typeid(T);
    return Error(std::move(rep));
  }

  // prefix + Message(), wrapping this error. Wrapping success gives success.
  Error Wrap(std::string_view prefix) const;

  bool ok() const { return rep_ == nullptr; }
  const std::string& Message() const;
  // The wrapped cause, or success when there is none.
  Error Cause() const { return Error(rep_ ? rep_->cause : nullptr); }
  // Whether this error is `target` or wraps it (identity, not text).
  bool Is(const Error& target) const;
  // The first payload of type T along the wrapping chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const detail::ErrorRep* r = rep_.get(); r; r = r->cause.get()) {
      if (r->payloadType && *r->payloadType == typeid(T)) {
        return static_cast<const T*>(r->payload.get());
      }
    }
    return nullptr;
  }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorRep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const detail::ErrorRep> rep_;
};

// Result<T>: a value or an Error (never a success Error).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // The error; success when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Error kinds shared by the layers. Each is found with As<T>().

// The server refused; Code is the refusal code. Message: "server refused: " + Code.
struct ServerError {
  std::string Code;
};
Error NewServerError(std::string code);

// The other peer cancelled a transfer. Message: "transfer cancelled by peer: " + Code.
struct CancelError {
  std::string Code;
};
Error NewCancelError(std::string code);

// A failure of the local side's own files; its message is that of the wrapped
// error, unchanged.
struct LocalError {};
Error NewLocalError(const Error& err);

// The command line itself is wrong; the message is shown as it is.
struct UsageError {
  std::string msg;
};
Error NewUsageError(std::string msg);

}  // namespace tolvek
