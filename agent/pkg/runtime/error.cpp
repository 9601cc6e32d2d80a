#include "agent/pkg/runtime/error.h"

namespace agent::runtime {

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), nullptr, nullptr})) {}

Error::Error(std::string text, Error cause)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), nullptr, std::move(cause.impl_)})) {}

Error::Error(std::string text, std::shared_ptr<const Payload> payload)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), std::move(payload), nullptr})) {}

Error::Error(std::string text, std::shared_ptr<const Payload> payload, Error cause)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), std::move(payload), std::move(cause.impl_)})) {}

Error Error::Wrap(std::string_view format, const Error& cause) {
  return Error(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

Error Error::Cause() const { return impl_->cause ? Error(impl_->cause) : *this; }

bool Error::Is(const Error& target) const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

}  // namespace agent::runtime
