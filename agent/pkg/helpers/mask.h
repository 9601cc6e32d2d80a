#pragma once
// Masking of secrets before a record, topic or identifier reaches a log line.

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent/pkg/helpers/describe.h"

namespace agent::helpers {

// Field names whose values never reach a log. Compared exactly: "token" is not "Token".
inline constexpr std::array<std::string_view, 6> kSensitiveFields = {"ID",    "AUID",  "AppUID",
                                                                     "Secret", "Token", "TemporaryID"};
inline constexpr std::string_view kFieldMask = "*****";
inline constexpr std::string_view kTextMask = "******";

bool IsSensitiveField(std::string_view name);

namespace detail {
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
std::string maskValue(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return "<nil>";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return "<nil>";
    }
    return std::string(std::string_view(v));
  } else if constexpr (Describable<T>) {
    std::string out(TypeNameOf<T>());
    out += '{';
    bool first = true;
    VisitFieldsOf(v, [&](std::string_view name, const auto& field) {
      if (!first) out += ", ";
      first = false;
      out += name;
      out += ": ";
      if (IsSensitiveField(name)) {
        out += kFieldMask;
      } else {
        out += maskValue(field);
      }
    });
    out += '}';
    return out;
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      out += maskValue(e);
    }
    return out + "]";
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value || std::is_pointer_v<T>) {
    return v ? maskValue(*v) : std::string("<nil>");
  } else {
    // Maps, numbers, texts and "any" values: their natural form, nothing masked inside.
    return NaturalText(v);
  }
}
}  // namespace detail

// The masked text of any value: records as Name{Field: value, ...} with sensitive fields as
// "*****" at every depth, lists as [a, b], empty references as <nil>.
template <class T>
std::string MaskSensitiveFields(const T& v) {
  return detail::maskValue(v);
}

// "a/b/c" -> "****/c", "a/" -> "****/", "abc" -> "****".
std::string MaskTopic(std::string_view topic);

// The most of one caller's text that a log line carries.
inline constexpr size_t kLogTextLimit = 1024;

// text itself when it has at most limit bytes; otherwise its longest head of at most limit bytes
// that ends on a character boundary, followed by "…[обрезано, всего N байт]" (N: the whole size),
// so that a reader sees the line was cut and by how much.
std::string CutText(std::string_view text, size_t limit = kLogTextLimit);

// "******", whatever the value (client identifiers, broker addresses).
template <class T>
std::string MaskText(const T&) {
  return std::string(kTextMask);
}

}  // namespace agent::helpers
