/*
 * Builds errors as shared immutable nodes linked by cause, and turns errno values into text.
 * Copying an error copies only the pointer, and its identity is what Is compares, so two errors
 * with equal text but built separately do not match.
 */
#include "agent/pkg/runtime/error.h"

#include <cstring>

namespace agent::runtime {

std::string StrError(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* t = strerror_r(err, buf, sizeof buf);
  return t != nullptr ? std::string(t) : fmt::format("errno {}", err);
}

std::string ErrnoText(int err) {
  std::string text = StrError(err);
  // Lowers only a leading ASCII capital: "Permission denied" becomes "permission denied".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), nullptr, nullptr})) {}

Error::Error(std::string text, Error cause)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), nullptr, std::move(cause.impl_)})) {}

Error::Error(std::string text, std::shared_ptr<const Payload> payload)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), std::move(payload), nullptr})) {}

Error::Error(std::string text, std::shared_ptr<const Payload> payload, Error cause)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), std::move(payload), std::move(cause.impl_)})) {}

Error Error::Wrap(std::string_view format, const Error& cause) {
  // The cause's text is formatted in and the cause is also linked, so Is and As still find it
  // behind the new text.
  return Error(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

Error Error::Cause() const { return impl_->cause ? Error(impl_->cause) : *this; }

bool Error::Is(const Error& target) const {
  // The walk starts at this error itself, so a sentinel matches its own copies as well as errors
  // wrapping it.
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

}  // namespace agent::runtime
