#pragma once
// A value of any type as it travels through the hub: immutable, shared between the handlers of
// one publish, and checked against an exact type on the way out.

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace agent::bus {

class Any {
 public:
  Any() = default;

  template <class T, class D = std::decay_t<T>>
    requires(!std::is_same_v<D, Any>)
  static Any Of(T&& v) {
    Any a;
    a.value_ = std::make_shared<const D>(std::forward<T>(v));
    a.type_ = &typeid(D);
    return a;
  }

  // Wraps an existing immutable value without copying it.
  template <class T>
  static Any Share(std::shared_ptr<const T> v) {
    Any a;
    if (v) {
      a.value_ = std::move(v);
      a.type_ = &typeid(T);
    }
    return a;
  }

  bool HasValue() const { return value_ != nullptr; }
  const std::type_info& Type() const { return type_ ? *type_ : typeid(void); }

  template <class T>
  bool Is() const {
    return type_ != nullptr && *type_ == typeid(T);
  }
  // The held value when its type is exactly T, otherwise nullptr.
  template <class T>
  const T* Get() const {
    return Is<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

}  // namespace agent::bus
