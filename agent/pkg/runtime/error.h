#pragma once
// Errors as values: a text, an optional cause and an optional typed payload that callers can
// look for anywhere in the cause chain (the way coded errors and status errors are matched).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace agent::runtime {

class Error {
 public:
  // Typed details carried by an error (for example a coded error or an RPC status).
  struct Payload {
    virtual ~Payload() = default;
  };

  Error() : Error(std::string()) {}
  explicit Error(std::string text);
  Error(std::string text, Error cause);
  Error(std::string text, std::shared_ptr<const Payload> payload);
  Error(std::string text, std::shared_ptr<const Payload> payload, Error cause);

  // Formats `format` with the cause's text as its single argument: Wrap("open: {}", e).
  static Error Wrap(std::string_view format, const Error& cause);

  const std::string& Text() const { return impl_->text; }
  const char* what() const { return impl_->text.c_str(); }
  bool HasCause() const { return impl_->cause != nullptr; }
  // The wrapped cause; an error without one returns itself.
  Error Cause() const;

  // True when this error or any cause is the very same error value as `target`
  // (sentinels are shared objects; copies compare equal).
  bool Is(const Error& target) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
      if (auto* t = dynamic_cast<const T*>(p->payload.get())) return t;
    }
    return nullptr;
  }

  const Payload* payload() const { return impl_->payload.get(); }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Payload> payload;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline Status Ok() { return {}; }

// An errno's text as Go writes it ("no such file or directory").
std::string ErrnoText(int err);
// An errno's text as the C library writes it ("No such file or directory"), for the messages
// that have always carried that form. Safe for concurrent use, unlike std::strerror.
std::string StrError(int err);
// Go's path error form: "<op> <path>: <errno text>".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

// The text of a status: empty when it holds no error.
inline std::string ErrorText(const Status& s) { return s ? std::string() : s.error().Text(); }

}  // namespace agent::runtime

template <>
struct fmt::formatter<agent::runtime::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const agent::runtime::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
