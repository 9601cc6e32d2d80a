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
//   Embedded   a base record (Embedded<Record, Base>("Base")) whose fields are this record's own:
//              in the log texts as in JSON, at the place the table lists it.
//   Skipped    in log texts only.
//   Internal   neither in log texts nor in JSON: state the decoder derives itself.
//   .OmitEmpty() on Plain, Base64 and RawJSON: the key is left out when the value is empty
//              (empty text or list, false, zero, null).
// The table is checked at compile time: every member of the record is listed (the count of
// members), no member, name or JSON key twice. A record with a table gets its nlohmann
// to_json/from_json from it (any basic_json; ordered_json keeps the table's key order).
// Records that are only logged may keep kTypeName and VisitFields instead (describe.h).
// ReadTypedJSON reads like ReadJSON but checks every value's kind as Go's decoder does and
// returns the first mismatch, for decoders that report Go's texts.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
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

enum class Rule : uint8_t { Plain, Base64, RawJSON, Flattened, Embedded, Skipped, Internal };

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
  const M& Of(const R& v) const { return v.*member; }
  M& Of(R& v) const { return v.*member; }
};

// A base record of R, listed in R's table in place of a member.
template <class R, class B>
struct EmbeddedField {
  using Record = R;
  using Member = B;
  std::string_view name;
  std::string_view key{};
  Rule rule = Rule::Embedded;
  bool omitEmpty = false;

  const B& Of(const R& v) const { return v; }
  B& Of(R& v) const { return v; }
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
template <class R, class B>
constexpr EmbeddedField<R, B> Embedded(std::string_view name) {
  static_assert(std::is_base_of_v<B, R> && !std::is_same_v<B, R>, "an embedded record is a base of the record");
  static_assert(requires { B::Fields(); }, "an embedded record is a record with a table");
  return {name};
}
template <class R, class M>
constexpr Field<R, M> Skipped(std::string_view name, M R::*member) {
  return {name, {}, member, Rule::Skipped};
}
template <class R, class M>
constexpr Field<R, M> Internal(std::string_view name, M R::*member) {
  return {name, {}, member, Rule::Internal};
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
      if (f.rule == Rule::Flattened || f.rule == Rule::Embedded) {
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
      if constexpr (requires { a.member; b.member; }) {
        if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>) {
          if (a.member == b.member) throw "a member is listed twice";
        }
      } else if constexpr (std::is_same_v<std::decay_t<decltype(a)>, std::decay_t<decltype(b)>>) {
        throw "a member is listed twice";  // the same base twice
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

// Calls visit(name, value) for every field in table order (also Skipped and Flattened ones,
// an embedded record's fields in its place, no Internal ones); records without a table provide
// their own VisitFields.
template <class T, class V>
void VisitFieldsOf(const T& v, V&& visit) {
  if constexpr (HasFieldTable<T>) {
    kFieldsOf<T>.ForEach([&](const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      if constexpr (std::is_same_v<std::decay_t<decltype(f)>, EmbeddedField<T, M>>) {
        VisitFieldsOf(f.Of(v), visit);
      } else if (f.rule != Rule::Internal) {
        visit(f.name, f.Of(v));
      }
    });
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
    const auto& m = f.Of(v);
    using M = std::decay_t<decltype(m)>;
    switch (f.rule) {
      case Rule::Skipped:
      case Rule::Internal:
        return;
      case Rule::Flattened:
      case Rule::Embedded:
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
    auto& m = f.Of(v);
    using M = std::decay_t<decltype(m)>;
    switch (f.rule) {
      case Rule::Skipped:
      case Rule::Internal:
        return;
      case Rule::Flattened:
      case Rule::Embedded:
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

// A value of the wrong kind, named as Go's decoder names it:
// "json: cannot unmarshal <Kind> into Go struct field <Record>.<Key> of type <Want>".
struct TypeError {
  std::string Kind;    // "string", "bool", "array", "object", "number"; "number 1.5" when a number
                       // is not a value of the member's integer type
  std::string Record;  // the record whose level the key is written at (its table's type name)
  std::string Key;
  std::string Want;    // the member's Go type: "string", "int64", "models.RegResult"
};

// The kind of a JSON value as Go's decoder names it in its texts.
template <class J>
std::string JSONKind(const J& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

namespace detail {

template <class M>
std::string goTypeOf() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<M>) {
    return fmt::format("{}int{}", std::is_signed_v<M> ? "" : "u", sizeof(M) * 8);
  } else if constexpr (std::is_floating_point_v<M>) {
    return fmt::format("float{}", sizeof(M) * 8);
  } else if constexpr (IsVector<M>::value) {
    return "[]" + goTypeOf<typename M::value_type>();
  } else if constexpr (HasFieldTable<M>) {
    return std::string(kFieldsOf<M>.goType);
  } else {
    return "interface {}";
  }
}

template <class T, class J>
std::optional<TypeError> readTypedFields(const J& o, T& v, std::string_view record);

// One value that is present and not null into m; a mismatch is reported at record.key.
template <class J, class M>
std::optional<TypeError> readTypedValue(const J& j, M& m, std::string_view record, std::string_view key) {
  auto mismatch = [&](std::string kind) {
    return TypeError{std::move(kind), std::string(record), std::string(key), goTypeOf<M>()};
  };
  if constexpr (kIsJSONValue<M>) {
    m = M(j);
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) return mismatch(JSONKind(j));
    m = j.template get<std::string>();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) return mismatch(JSONKind(j));
    m = j.template get<bool>();
  } else if constexpr (std::is_integral_v<M>) {
    // A whole number written with a fraction or an exponent is not an integer to Go either.
    if (j.is_number_float()) return mismatch("number " + runtime::FormatFloat(j.template get<double>()));
    if (!j.is_number_integer()) return mismatch(JSONKind(j));
    if (j.is_number_unsigned()) {
      const auto u = j.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<M>::max())) return mismatch("number " + j.dump());
      m = static_cast<M>(u);
    } else {
      const auto i = j.template get<int64_t>();
      if constexpr (std::is_signed_v<M>) {
        if (i < std::numeric_limits<M>::min() || i > std::numeric_limits<M>::max()) return mismatch("number " + j.dump());
      } else {
        if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<M>::max()) return mismatch("number " + j.dump());
      }
      m = static_cast<M>(i);
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!j.is_number()) return mismatch(JSONKind(j));
    m = j.template get<M>();
  } else if constexpr (IsVector<M>::value) {
    if (!j.is_array()) return mismatch(JSONKind(j));
    M list;
    for (const auto& e : j) {
      typename M::value_type element{};
      if (!e.is_null()) {
        if (auto err = readTypedValue(e, element, record, key)) return err;  // names the element's type
      }
      list.push_back(std::move(element));
    }
    m = std::move(list);
  } else if constexpr (HasFieldTable<M>) {
    if (!j.is_object()) return mismatch(JSONKind(j));
    return readTypedFields(j, m, kFieldsOf<M>.TypeName());
  } else {
    static_assert(sizeof(M) == 0, "no typed reading for this member type");
  }
  return std::nullopt;
}

template <class T, class J>
std::optional<TypeError> readTypedFields(const J& o, T& v, std::string_view record) {
  std::optional<TypeError> err;
  kFieldsOf<T>.ForEach([&](const auto& f) {
    if (err) return;
    auto& m = f.Of(v);
    using M = std::decay_t<decltype(m)>;
    static_assert(!kIsBytes<M>, "typed reading is for records without byte fields");
    switch (f.rule) {
      case Rule::Skipped:
      case Rule::Internal:
        return;
      case Rule::Flattened:
      case Rule::Embedded:
        if constexpr (HasFieldTable<M>) err = readTypedFields(o, m, record);
        return;
      default:
        break;
    }
    auto it = o.find(std::string(f.key));
    if (it == o.end() || it->is_null()) return;
    err = readTypedValue(*it, m, record, f.key);
  });
  return err;
}
}  // namespace detail

// Reads an object into v like ReadJSON (unknown keys ignored, missing keys and nulls leave the
// zero value; a null element of a list is a zero element), but a value must be of its member's
// kind as for Go's decoder: an integer member takes only whole numbers in its range, a text only
// a JSON string. The first mismatch in table order is returned; v is then partly read. A
// document that is not an object reads as nothing: callers name that with their own texts.
template <class J, HasFieldTable T>
std::optional<TypeError> ReadTypedJSON(const J& j, T& v) {
  if (!j.is_object()) return std::nullopt;
  return detail::readTypedFields(j, v, kFieldsOf<T>.TypeName());
}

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
