// The list decoder, with the rules of the server's reference decoder: keys without regard to
// case (the last of two spellings wins), unknown keys ignored, null leaves the zero value, and a
// value of the wrong kind fails the answer with "json: cannot unmarshal ...".

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/runtime/text.h"
#include "updater/internal/client/rest/otaclient/client.h"

namespace updater::otaclient {

using agent::runtime::Fail;
using nlohmann::json;

namespace {

// Thrown by the readers at the first value that does not fit and caught in DecodeOtaInstances,
// which turns the text into a failed Result. It has no std::exception base, so a catch of that
// type would let it through.
struct TypeError {
  std::string text;
};

// Where a value sits: the innermost record's type and the key path from the top.
struct Path {
  std::string record;
  std::string keys;
  // Makes a new Path and leaves the current one alone, so sibling keys start from the same place.
  // The record is replaced while the keys grow: going down through data, meta, media and size ends
  // with record "Media" and keys "data.meta.media.size". List items add no index.
  Path At(const char* rec, const std::string& key) const {
    return {rec, keys.empty() ? key : keys + "." + key};
  }
};

std::string kindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "null";
  }
}

// Empty keys mean that the top value itself is wrong, so there is no field to name. Otherwise a
// text in place of a size reads "json: cannot unmarshal string into Go struct field
// Media.data.meta.media.size of type int64".
[[noreturn]] void mismatch(const std::string& value, const Path& at, const char* type) {
  if (at.keys.empty()) throw TypeError{fmt::format("json: cannot unmarshal {} into Go value of type {}", value, type)};
  throw TypeError{fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value, at.record,
                              at.keys, type)};
}

bool equalFold(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    // The casts matter: tolower is undefined for a negative char, which a non-ASCII byte can be
    // where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  // Both texts must end together, or "name" would match a longer key such as "names".
  return i == a.size() && b[i] == '\0';
}

void read(const json& j, const Path& at, std::string& out) {
  if (j.is_null()) return;
  if (!j.is_string()) mismatch(kindOf(j), at, "string");
  out = j.get<std::string>();
}

void read(const json& j, const Path& at, bool& out) {
  if (j.is_null()) return;
  if (!j.is_boolean()) mismatch(kindOf(j), at, "bool");
  out = j.get<bool>();
}

void read(const json& j, const Path& at, int64_t& out) {
  if (j.is_null()) return;
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
  } else if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(j.get<uint64_t>());
  } else if (j.is_number()) {
    // A number written with a fraction comes here even when it is whole: 5.0 is held as floating
    // point and fails as "number 5.0".
    mismatch("number " + j.dump(), at, "int64");
  } else {
    mismatch(kindOf(j), at, "int64");
  }
}

// Null and an absent key both leave a fresh record's field without a value, while an explicit
// false sets it. The plain bool reader does the kind check and throws before out is touched.
void read(const json& j, const Path& at, std::optional<bool>& out) {
  if (j.is_null()) return;
  bool v = false;
  read(j, at, v);
  out = v;
}

void read(const json& j, const Path& at, std::chrono::system_clock::time_point& out) {
  if (j.is_null()) return;
  if (!j.is_string()) throw TypeError{"Time.UnmarshalJSON: input is not a JSON string"};
  const std::string text = j.get<std::string>();
  if (!agent::runtime::ParseRFC3339(text, out)) {
    throw TypeError{fmt::format("parsing time {:?} as \"2006-01-02T15:04:05Z07:00\": cannot parse {:?} (field {})",
                                text, text, at.keys)};
  }
}

// Takes a value of whatever kind and stores null as a value too, so free-form lists keep their
// null items.
void read(const json& j, const Path&, json& out) { out = j; }

// Declared ahead for the list reader below, with no general body: each record type needs its own
// specialisation. These run from the innermost record outwards, because a specialisation must be
// declared before the first use that would instantiate it.
template <class T>
void readRecord(const json& j, const Path& at, T& out);

template <class T>
void read(const json& j, const Path& at, std::vector<T>& out) {
  // Null empties the list here, whereas the scalar readers leave their target as it was.
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) mismatch(kindOf(j), at, "[]T");
  // Clearing first makes a second spelling of the same key replace the list instead of adding to
  // it.
  out.clear();
  out.reserve(j.size());
  for (const auto& item : j) {
    // A fresh value for each item means that a null record or string still adds a zero element, so
    // the list stays as long as the array.
    T v{};
    // Strings and raw json are classes too, but they have read overloads; the other class types
    // are records and go to readRecord.
    if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string> && !std::is_same_v<T, json>) {
      readRecord(item, at, v);
    } else {
      read(item, at, v);
    }
    out.push_back(std::move(v));
  }
}

// Calls f(key, value) for every member, after checking the kind.
template <class F>
void members(const json& j, const Path& at, const char* type, F&& f) {
  if (!j.is_object()) mismatch(kindOf(j), at, type);
  for (const auto& [k, v] : j.items()) f(k, v);
}

// Expects k, v, at, out and kType under these names where it is used. The return leaves the lambda
// for this one key, so the loop in members goes on; a key that matches no line falls off the end
// and is ignored.
#define QOR_FIELD(KEY, MEMBER)                 \
  if (equalFold(k, KEY)) {                     \
    read(v, at.At(kType, KEY), out.MEMBER);    \
    return;                                    \
  }
// For a single nested record, which has no read overload. A list of records goes through
// QOR_FIELD, since the vector reader calls readRecord for its items.
#define QOR_RECORD(KEY, MEMBER)                   \
  if (equalFold(k, KEY)) {                        \
    readRecord(v, at.At(kType, KEY), out.MEMBER); \
    return;                                       \
  }

template <>
void readRecord(const json& j, const Path& at, SupportedPlatform& out) {
  if (j.is_null()) return;
  static constexpr const char* kType = "SupportedPlatform";
  members(j, at, "otaclient.SupportedPlatform", [&](const std::string& k, const json& v) {
    QOR_FIELD("types", Types)
    QOR_FIELD("versions", Versions)
    QOR_FIELD("architectures", Architectures)
  });
}

template <>
void readRecord(const json& j, const Path& at, Media& out) {
  if (j.is_null()) return;
  static constexpr const char* kType = "Media";
  members(j, at, "otaclient.Media", [&](const std::string& k, const json& v) {
    QOR_FIELD("name", Name)
    QOR_FIELD("size", Size)
    QOR_FIELD("md5Hash", Md5Hash)
    QOR_FIELD("selfLink", SelfLink)
    QOR_FIELD("mediaLink", MediaLink)
    QOR_FIELD("required", Required)
    QOR_FIELD("supportedPlatforms", SupportedPlatforms)
  });
}

template <>
void readRecord(const json& j, const Path& at, Meta& out) {
  if (j.is_null()) return;
  static constexpr const char* kType = "Meta";
  members(j, at, "otaclient.Meta", [&](const std::string& k, const json& v) {
    QOR_RECORD("media", Media_)
    QOR_FIELD("supportedPlatforms", SupportedPlatforms)
    QOR_FIELD("type", Type)
  });
}

template <>
void readRecord(const json& j, const Path& at, AndroidModel& out) {
  if (j.is_null()) return;
  static constexpr const char* kType = "AndroidModel";
  members(j, at, "otaclient.AndroidModel", [&](const std::string& k, const json& v) {
    QOR_FIELD("id", ID)
    QOR_FIELD("name", Name)
  });
}

template <>
void readRecord(const json& j, const Path& at, OtaInstance& out) {
  if (j.is_null()) return;
  static constexpr const char* kType = "OtaInstance";
  members(j, at, "otaclient.OtaInstance", [&](const std::string& k, const json& v) {
    QOR_FIELD("id", ID)
    QOR_FIELD("status", Status)
    QOR_FIELD("packageName", PackageName)
    QOR_FIELD("versionCode", VersionCode)
    QOR_FIELD("privUpd", PrivUpd)
    QOR_FIELD("versionName", VersionName)
    QOR_FIELD("name", Name)
    QOR_RECORD("meta", Meta_)
    QOR_FIELD("changelog", Changelog)
    QOR_FIELD("createdAt", CreatedAt)
    QOR_FIELD("updatedAt", UpdatedAt)
    QOR_FIELD("androidModels", AndroidModels)
    QOR_FIELD("groups", Groups)
    QOR_FIELD("isPublic", IsPublic)
  });
}

template <>
void readRecord(const json& j, const Path& at, OtaInstances& out) {
  // A body that is just null therefore decodes to an empty list, not an error.
  if (j.is_null()) return;
  static constexpr const char* kType = "OtaInstances";
  members(j, at, "otaclient.OtaInstances", [&](const std::string& k, const json& v) {
    QOR_FIELD("data", Data)
  });
}

#undef QOR_FIELD
#undef QOR_RECORD

// The deepest nesting of arrays and objects outside strings.
size_t nesting(std::string_view body) {
  // Works on the raw text, so it can run before the parser. In {"a":["]"]} the quoted bracket is
  // skipped and the result is 2.
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : body) {
    if (inString) {
      // The flag covers just the one character after a backslash: \" stays inside the string,
      // while in \\" the quote ends it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

// A list is a few levels deep; free-form values ("groups", "versions") are copied recursively.
constexpr size_t kMaxNesting = 512;

}  // namespace

agent::runtime::Result<OtaInstances> DecodeOtaInstances(std::string_view body) {
  // Depth 512 still passes and 513 is refused, before a json tree is built.
  if (nesting(body) > kMaxNesting) return Fail(fmt::format("json: exceeded max depth of {}", kMaxNesting));
  // The last argument turns exceptions off, so a syntax error gives a discarded value; the second
  // parse below runs just to obtain the error text.
  json j = json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) {
    // Tell the position as the reference decoder does not; the parser's own text says enough.
    try {
      json again = json::parse(body.begin(), body.end());
    } catch (const json::exception& e) {
      return Fail(e.what());
    }
    return Fail("invalid JSON");
  }
  OtaInstances out;
  try {
    readRecord(j, Path{}, out);
  } catch (const TypeError& e) {
    // One misfit fails the whole answer: the records already read into out are dropped, and the
    // caller never gets a partial list.
    return Fail(e.text);
  }
  return out;
}

}  // namespace updater::otaclient
