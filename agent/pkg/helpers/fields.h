#pragma once
// One field table per record. The log texts (Describe's %+v and MaskSensitiveFields), the JSON
// writer and the JSON reader all walk the same table, so a field is in all three or in none.
//
// A record (an aggregate) lists every member once, in declaration order, in a static constexpr
// Fields():
//
//   struct Report {
//     std::string SID{};
//     std::string ID{};
//     bus::CommonRequest CommonRequest{};
//     Bytes Data{};
//     RawJSON Result{};
//     std::string Secret{};
//
//     static constexpr auto Fields() {
//       return helpers::Table<Report>("bus.Report",  // package.Type: Type names it in logs
//           helpers::Plain("SID", "session_id", &Report::SID).OmitEmpty(),  // name in logs, JSON key
//           helpers::Plain("ID", &Report::ID),                     // JSON key = name
//           helpers::Flattened("CommonRequest", &Report::CommonRequest),  // its keys at this level
//           helpers::Base64("Data", &Report::Data),                 // "<base64>", null when empty
//           helpers::RawJSON("Result", "result", &Report::Result).OmitEmpty(),  // embedded as is
//           helpers::Skipped("Secret", &Report::Secret));          // logs only, never JSON
//     }
//   };
//
// Rules, writing / reading:
//   Plain      the value's JSON (records through their own table; an empty list is null) /
//              a missing key or null leaves the zero value, a wrong kind is an error.
//   Base64     standard Base64 of a byte list, null when empty / Base64 text or null.
//   RawJSON    a byte list holding a JSON document, embedded as it is (null when empty) /
//              the value's compact text, whatever its kind.
//   Flattened  a member record whose keys are written and read at this record's level.
//   Skipped    in log texts only.
//   .OmitEmpty() on Plain, Base64 and RawJSON: the key is left out when the value is empty
//              (empty text or list, false, zero, null).
// The table is checked at compile time: every member of the record is listed (the count of
// members), no member, name or JSON key twice. A record with a table gets its nlohmann
// to_json/from_json from it (any basic_json; ordered_json keeps the table's key order).
// Records that are only logged may keep kTypeName and VisitFields instead (describe.h).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/helpers/base64.h"
#include "agent/pkg/runtime/error.h"
#include "agent/pkg/runtime/text.h"

namespace agent::helpers {

enum class Rule : uint8_t { Plain, Base64, RawJSON, Flattened, Skipped };

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;  // in log texts: the member's name
  std::string_view key;   // in JSON; empty for Flattened and Skipped
  M R::*member;
  Rule rule = Rule::Plain;
  bool omitEmpty = false;

  constexpr Field OmitEmpty() const {
    Field f = *this;
    f.omitEmpty = true;
    return f;
  }
};

namespace detail {
template <class M>
inline constexpr bool kIsBytes = std::is_same_v<M, std::vector<uint8_t>>;
}  // namespace detail

// Plain, Base64 and RawJSON take (name, key, &R::member), or (name, &R::member) when the JSON
// key is the name.
template <Rule kRule>
struct KeyedField {
  template <class R, class M>
  constexpr Field<R, M> operator()(std::string_view name, std::string_view key, M R::*member) const {
    if constexpr (kRule == Rule::Plain) {
      static_assert(!detail::kIsBytes<M>, "byte lists are Base64 or RawJSON fields");
    } else {
      static_assert(detail::kIsBytes<M>, "Base64 and raw JSON fields are byte lists");
    }
    return {name, key, member, kRule};
  }
  template <class R, class M>
  constexpr Field<R, M> operator()(std::string_view name, M R::*member) const {
    return (*this)(name, name, member);
  }
};
inline constexpr KeyedField<Rule::Plain> Plain{};
inline constexpr KeyedField<Rule::Base64> Base64{};
inline constexpr KeyedField<Rule::RawJSON> RawJSON{};

template <class R, class M>
constexpr Field<R, M> Flattened(std::string_view name, M R::*member) {
  static_assert(requires { M::Fields(); }, "a flattened member is a record with a table");
  return {name, {}, member, Rule::Flattened};
}
template <class R, class M>
constexpr Field<R, M> Skipped(std::string_view name, M R::*member) {
  return {name, {}, member, Rule::Skipped};
}

template <class R, class... Fs>
struct FieldTable {
  std::string_view goType;  // "bus.Session", as decoding errors name it
  std::tuple<Fs...> fields;

  constexpr std::string_view TypeName() const {
    auto dot = goType.rfind('.');
    return dot == std::string_view::npos ? goType : goType.substr(dot + 1);
  }
  template <class F>
  constexpr void ForEach(F&& f) const {
    std::apply([&](const Fs&... field) { (f(field), ...); }, fields);
  }
};

namespace detail {
// Converts to any member type: counts the members of an aggregate by how many it accepts.
struct AnyMember {
  template <class U>
  operator U() const;
};
template <class T, class... A>
constexpr size_t memberCount() {
  if constexpr (requires { T{std::declval<A>()..., std::declval<AnyMember>()}; }) {
    return memberCount<T, A..., AnyMember>();
  } else {
    return sizeof...(A);
  }
}
}  // namespace detail

template <class R, class... Fs>
constexpr FieldTable<R, Fs...> Table(std::string_view goType, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Record, R> && ...), "a table lists members of its own record");
  static_assert(std::is_aggregate_v<R>, "records with tables are aggregates");
  static_assert(detail::memberCount<R>() == sizeof...(Fs), "every member of the record is in its table");
  return {goType, std::tuple<Fs...>(fields...)};
}

template <class T>
concept HasFieldTable = requires { T::Fields(); };

namespace detail {
// A table that lists a member, a name or a key twice does not compile: kFieldsOf is a constant
// and a throw reached while computing it is not. Keys of flattened members count at the level they are written.
template <class T>
constexpr void collectKeys(std::string_view* keys, size_t& n) {
  T::Fields().ForEach([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if constexpr (requires { M::Fields(); }) {
      if (f.rule == Rule::Flattened) {
        collectKeys<M>(keys, n);
        return;
      }
    }
    if (f.key.empty()) return;
    for (size_t i = 0; i < n; ++i) {
      if (keys[i] == f.key) throw "a JSON key is written twice";
    }
    if (n == 64) throw "too many JSON keys for the table check";
    keys[n++] = f.key;
  });
}

template <class T>
constexpr auto checkedTable() {
  constexpr auto table = T::Fields();
  table.ForEach([&](const auto& a) {
    table.ForEach([&](const auto& b) {
      if (static_cast<const void*>(&a) == static_cast<const void*>(&b)) return;
      if (a.name == b.name) throw "a field name is listed twice";
      if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>) {
        if (a.member == b.member) throw "a member is listed twice";
      }
    });
  });
  std::string_view keys[64];
  size_t n = 0;
  collectKeys<T>(keys, n);
  return table;
}
}  // namespace detail

// The checked table of a record.
template <HasFieldTable T>
inline constexpr auto kFieldsOf = detail::checkedTable<T>();

// ---- Log texts ----

// Calls visit(name, value) for every field in table order (also Skipped and Flattened ones);
// records without a table provide their own VisitFields.
template <class T, class V>
void VisitFieldsOf(const T& v, V&& visit) {
  if constexpr (HasFieldTable<T>) {
    kFieldsOf<T>.ForEach([&](const auto& f) { visit(f.name, v.*f.member); });
  } else {
    v.VisitFields(visit);
  }
}

template <class T>
constexpr std::string_view TypeNameOf() {
  if constexpr (HasFieldTable<T>) {
    return kFieldsOf<T>.TypeName();
  } else {
    return T::kTypeName;
  }
}

// ---- JSON ----

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

namespace detail {

template <class M>
inline constexpr bool kIsJSONValue = std::is_same_v<M, nlohmann::json> || std::is_same_v<M, nlohmann::ordered_json>;

template <class M>
bool isEmpty(const M& m) {
  if constexpr (kIsJSONValue<M>) {
    return m.is_null();
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else if constexpr (requires { m == m; }) {
    return m == M{};
  } else {
    return false;
  }
}

template <class J, class M>
J valueOf(const M& m) {
  if constexpr (IsVector<M>::value) {
    if (m.empty()) return J(nullptr);  // a list never filled, as our peers write it
    J list = J::array();
    for (const auto& e : m) list.push_back(valueOf<J>(e));
    return list;
  } else {
    return J(m);
  }
}

template <class J, class T>
void writeFields(J& o, const T& v) {
  kFieldsOf<T>.ForEach([&](const auto& f) {
    const auto& m = v.*f.member;
    using M = std::decay_t<decltype(m)>;
    switch (f.rule) {
      case Rule::Skipped:
        return;
      case Rule::Flattened:
        if constexpr (HasFieldTable<M>) writeFields(o, m);
        return;
      default:
        break;
    }
    if (f.omitEmpty && isEmpty(m)) return;
    J& slot = o[std::string(f.key)];
    if constexpr (kIsBytes<M>) {
      if (m.empty()) {
        slot = nullptr;
      } else if (f.rule == Rule::Base64) {
        slot = EncodeBase64(m);
      } else {
        slot = J::parse(m.begin(), m.end());
      }
    } else {
      slot = valueOf<J>(m);
    }
  });
}

template <class J, class T>
void readFields(const J& o, T& v) {
  kFieldsOf<T>.ForEach([&](const auto& f) {
    auto& m = v.*f.member;
    using M = std::decay_t<decltype(m)>;
    switch (f.rule) {
      case Rule::Skipped:
        return;
      case Rule::Flattened:
        if constexpr (HasFieldTable<M>) readFields(o, m);
        return;
      default:
        break;
    }
    auto it = o.find(std::string(f.key));
    if (it == o.end()) return;
    if constexpr (kIsBytes<M>) {
      if (f.rule == Rule::RawJSON) {
        const std::string text = runtime::MarshalJSON(*it);
        m.assign(text.begin(), text.end());
        return;
      }
      if (it->is_null()) return;
      auto decoded = DecodeBase64Bytes(it->template get_ref<const std::string&>());
      if (!decoded) throw std::runtime_error(decoded.error().Text());
      m = std::move(*decoded);
    } else if constexpr (kIsJSONValue<M>) {
      m = M(*it);
    } else {
      if (!it->is_null()) it->get_to(m);
    }
  });
}
}  // namespace detail

// A record as a JSON object. Built aside and moved in last: a raw JSON field that is not JSON
// throws, and a value under construction that throws is never left half-written in j.
template <class J, HasFieldTable T>
void WriteJSON(J& j, const T& v) {
  J o = J::object();
  detail::writeFields(o, v);
  j = std::move(o);
}

// Lenient like our peers' decoders: missing keys and nulls leave the zero value, unknown keys
// are ignored; a value of the wrong kind or bad Base64 throws.
template <class J, HasFieldTable T>
void ReadJSON(const J& j, T& v) {
  if (!j.is_object() && !j.is_null()) {
    throw std::runtime_error(
        fmt::format("json: cannot unmarshal {} into Go value of type {}", j.type_name(), kFieldsOf<T>.goType));
  }
  detail::readFields(j, v);
}

// The compact JSON text of a value as it is stored and sent (ordered keys, our peers'
// escapes). Fails only when a raw JSON field does not hold valid JSON.
template <class T>
runtime::Result<std::string> EncodeJSON(const T& v) {
  try {
    nlohmann::ordered_json j = v;
    return runtime::MarshalJSON(j);
  } catch (const std::exception& e) {
    return runtime::Fail(std::string(e.what()));
  }
}

template <class T>
runtime::Result<T> DecodeJSON(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text).template get<T>();
  } catch (const std::exception& e) {
    return runtime::Fail(std::string(e.what()));
  }
}
template <class T>
runtime::Result<T> DecodeJSON(const std::vector<uint8_t>& data) {
  return DecodeJSON<T>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace agent::helpers

namespace nlohmann {
template <class T>
struct adl_serializer<T, std::enable_if_t<agent::helpers::HasFieldTable<T>>> {
  template <class J>
  static void to_json(J& j, const T& v) {
    agent::helpers::WriteJSON(j, v);
  }
  template <class J>
  static void from_json(const J& j, T& v) {
    agent::helpers::ReadJSON(j, v);
  }
};
}  // namespace nlohmann
