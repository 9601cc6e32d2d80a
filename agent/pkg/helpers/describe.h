#pragma once
// Go's %+v of any value. Records are described through their field table (fields.h) or, for
// records that are only logged, through one member template that lists their fields in
// declaration order:
//
//   struct Key {
//     static constexpr std::string_view kTypeName = "Key";
//     std::string Bucket; std::string Key;
//     template <class V> void VisitFields(V&& v) const { v("Bucket", Bucket); v("Key", Key); }
//   };
//
// From that one list come the masked log text (MaskSensitiveFields) and Go's %+v form
// (Describe): "Session{ID: *****, Expire: 5}" and "{ID:abc Expire:5}".

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/pkg/helpers/fields.h"
#include "agent/pkg/runtime/error.h"
#include "agent/pkg/runtime/text.h"

namespace agent::helpers {

namespace detail {
struct FieldProbe {
  template <class T>
  void operator()(std::string_view, const T&) const {}
};
}  // namespace detail

template <class T>
concept Describable = HasFieldTable<T> || requires(const T& t, detail::FieldProbe& p) {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  t.VisitFields(p);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// The natural text of a value (Go's %v) for values that are not records.
template <class T>
std::string NaturalText(const T& v);

// Go's %+v of any value: records as {Field:value ...}, lists as [a b], maps as map[k:v].
template <class T>
std::string Describe(const T& v) {
  if constexpr (Describable<T>) {
    std::string out = "{";
    bool first = true;
    VisitFieldsOf(v, [&](std::string_view name, const auto& field) {
      if (!first) out += ' ';
      first = false;
      out += name;
      out += ':';
      out += Describe(field);
    });
    out += '}';
    return out;
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      out += Describe(v[i]);
    }
    return out + "]";
  } else if constexpr (IsMap<T>::value) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      out += Describe(k) + ":" + Describe(val);
    }
    return out + "]";
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    return v ? Describe(*v) : std::string("<nil>");
  } else {
    return NaturalText(v);
  }
}

template <class T>
std::string NaturalText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return runtime::FormatFloat(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return "<nil>";
    }
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, runtime::Error>) {
    return v.Text();
  } else if constexpr (IsDuration<T>::value) {
    return runtime::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    return runtime::FormatRFC3339Local(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return v.is_string() ? v.template get<std::string>() : runtime::MarshalJSON(v);
  } else if constexpr (Describable<T> || IsVector<T>::value || IsMap<T>::value || IsOptional<T>::value ||
                       IsSmartPtr<T>::value) {
    return Describe(v);
  } else {
    static_assert(sizeof(T) == 0, "no natural text form for this type");
  }
}

}  // namespace agent::helpers
