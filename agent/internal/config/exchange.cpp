// The JSON documents in which the settings and their template are exchanged with the platform.

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "agent/internal/common/paths.h"
#include "agent/internal/config/atomic_config.h"
#include "agent/pkg/helpers/fields.h"
#include "agent/pkg/runtime/text.h"

namespace agent::config {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// Writes RFC 3339 text in local time, with a fraction only when there is one. A default TimePoint
// is the 1970 epoch, yet it is written as year 1 in UTC, the form the peers use for a time that is
// not set. Under a +03:00 offset, half a second past 21:30:57 gives nanos 500000000, then the
// fraction "5", and ends as "21:30:57.5+03:00".
std::string FormatTime(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  // Floor rounds down even before the epoch, so nanos stays within 0 to 999999999 and never turns
  // negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string base = runtime::FormatRFC3339Local(std::chrono::time_point_cast<TimePoint::duration>(secs));
  if (nanos == 0) return base;
  // Padding to nine digits keeps the place value: 5 ms is 5000000 ns, which becomes "005000000"
  // and then "005". Since nanos is not zero here, some digit stops the trimming loop.
  std::string frac = fmt::format("{:09}", nanos);
  while (frac.back() == '0') frac.pop_back();
  return base.insert(19, "." + frac);  // after "YYYY-MM-DDTHH:MM:SS"
}

namespace {

// J decides the key order: ordered_json keeps the order of exchangedSettings(), while plain json
// sorts by key. A null intField marks a string setting, so strField must then be set.
template <class J>
J settingsObject(const AgentConfig& cfg) {
  J j = J::object();
  for (const auto& f : exchangedSettings()) {
    if (f.intField != nullptr) {
      j[std::string(f.key)] = cfg.*f.intField;
    } else {
      j[std::string(f.key)] = cfg.*f.strField;
    }
  }
  return j;
}

// An object with its keys sorted: the platform's side keeps these parts as maps.
OJson sortedObject(std::map<std::string, OJson> items) {
  OJson out = OJson::object();
  // ordered_json keeps insertion order and std::map iterates by key, so this loop is what sorts.
  // The map was passed by value, so its values can be moved out.
  for (auto& [k, v] : items) out[k] = std::move(v);
  return out;
}

// Both settings documents share this head. The insertion order here is the order in the output
// text.
OJson headOf(const AgentConfig& cfg) {
  OJson source = OJson::object();
  source["product"] = cfg.Info.Product.Name;
  source["name"] = "some_name";
  source["version"] = "some_version";
  OJson head = OJson::object();
  head["source"] = std::move(source);
  head["meta_version"] = cfg.Info.Version;
  head["modified"] = FormatTime(cfg.Info.Modified);
  return head;
}

// The decoder's text for a document that is not JSON, in the wording the platform knows.
// Besides syntax errors the parser also rejects numbers beyond the double range (1e400).
std::string parseErrorText(const Json::exception& e) {
  std::string text = e.what();
  if (text.find("unexpected end of input") != std::string::npos) return "unexpected end of JSON input";
  // Strips the library's prefix only when the text starts with it:
  // "[json.exception.out_of_range.406] number overflow parsing '1e400'" keeps the part from
  // "number" on.
  if (auto p = text.find("] "); p != std::string::npos && text.rfind("[json.exception", 0) == 0) {
    text.erase(0, p + 2);
  }
  return text;
}

// Decodes one JSON value into a setting. `where` names the destination in the error text.
// Null leaves the field as it is; numbers must be whole and fit into 32 bits.
template <class J>
runtime::Status decodeInto(const SettingField& f, const J& v, AgentConfig& out, const std::string& where) {
  if (v.is_null()) return runtime::Ok();
  if (f.intField != nullptr) {
    if (!v.is_number()) return runtime::Fail(fmt::format("json: cannot unmarshal {} into {} of type int32", helpers::JSONKind(v), where));
    // Stays empty for a fraction such as 5.5 and for a whole number out of range such as
    // 3000000000, so both end in the same error below.
    std::optional<int32_t> n;
    if (v.is_number_integer()) {
      // The parser stores non-negative integers as uint64 and negative ones as int64. Reading a
      // huge unsigned value as signed could wrap it into range, 18446744073709551615 into -1, so
      // each kind has its own check.
      if (v.is_number_unsigned()) {
        auto u = v.template get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) n = static_cast<int32_t>(u);
      } else {
        auto s = v.template get<int64_t>();
        if (s >= std::numeric_limits<int32_t>::min() && s <= std::numeric_limits<int32_t>::max()) {
          n = static_cast<int32_t>(s);
        }
      }
    }
    if (!n) {
      return runtime::Fail(
          fmt::format("json: cannot unmarshal number {} into {} of type int32", runtime::MarshalJSON(v), where));
    }
    out.*f.intField = *n;
    return runtime::Ok();
  }
  if (!v.is_string()) return runtime::Fail(fmt::format("json: cannot unmarshal {} into {} of type string", helpers::JSONKind(v), where));
  out.*f.strField = v.template get<std::string>();
  return runtime::Ok();
}

// Walks the known settings rather than the document, so unknown keys are ignored and names must
// match exactly. A missing entry, one that is not an object, or one without "value" leaves the
// field untouched. An error can leave `out` partly filled, so the caller has to discard it.
runtime::Status unwrapSettings(const Json& doc, AgentConfig& out) {
  auto it = doc.find("settings");
  if (it == doc.end()) return runtime::Fail("поле 'settings' отсутствует в структуре");
  if (!it->is_object()) return runtime::Fail("поле 'settings' должно быть объектом");
  for (const auto& f : exchangedSettings()) {
    auto e = it->find(std::string(f.key));
    if (e == it->end() || !e->is_object()) continue;
    auto v = e->find("value");
    if (v == e->end()) continue;
    // The value travels through its own JSON text, so a number written as 5050.0 reads as 5050.
    Json value = Json::parse(runtime::MarshalJSON(*v));
    if (auto st = decodeInto(f, value, out, "Go value"); !st) {
      return runtime::Fail(fmt::format("unmarshal в поле {}: {}", f.key, st.error().Text()));
    }
  }
  return runtime::Ok();
}

// Folds ASCII letters only; other bytes must be identical. The size check comes first because
// std::equal would otherwise read past the end of a shorter b.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Record decoding as the platform's side does it: a key matches its field exactly or, failing
// that, ignoring case; keys are applied in document order.
runtime::Status decodeLite(const OJson& doc, AgentConfig& out) {
  // A null document counts as an empty record, so here it succeeds and every setting keeps its
  // initial value.
  if (doc.is_null()) return runtime::Ok();
  if (!doc.is_object()) {
    return runtime::Fail(fmt::format("json: cannot unmarshal {} into Go value of type config.configOutput", helpers::JSONKind(doc)));
  }
  const auto& fields = exchangedSettings();
  // Goes through all keys instead of looking one up, so "Settings" and "settings" in one document
  // are both applied, the later over the earlier.
  for (const auto& [name, settings] : doc.items()) {
    if (name != "settings" && !equalFold(name, "settings")) continue;
    if (settings.is_null()) continue;
    if (!settings.is_object()) {
      return runtime::Fail(fmt::format(
          "json: cannot unmarshal {} into Go struct field configOutput.settings of type config.AgentConfig",
          helpers::JSONKind(settings)));
    }
    for (const auto& item : settings.items()) {
      // Not a structured binding: clang 14 (the fuzz build) cannot capture one in a lambda.
      const std::string& key = item.key();
      const auto& value = item.value();
      // The exact search covers all fields before case is ignored, so a key spelled exactly like
      // one field cannot land in another.
      auto f = std::find_if(fields.begin(), fields.end(), [&](const SettingField& s) { return s.key == key; });
      if (f == fields.end()) {
        f = std::find_if(fields.begin(), fields.end(), [&](const SettingField& s) { return equalFold(s.key, key); });
      }
      if (f == fields.end()) continue;
      // The value is decoded as parsed, without the detour through text that unwrapSettings takes,
      // so 5051.0 is still a floating-point number here and is refused.
      auto st = decodeInto(*f, value, out, fmt::format("Go struct field configOutput.settings.{}", f->key));
      if (!st) return st;
    }
  }
  return runtime::Ok();
}

// The platform never decides where the agent keeps its files, and the environment-only keys
// never travel.
void copyLocalSettings(const AgentConfig& from, AgentConfig& to) {
  // An import starts from an empty AgentConfig, so a local field not copied here would be lost. A
  // new field that stays out of exchangedSettings() has to be considered here too.
  to.Storage.FileName = from.Storage.FileName;
  to.LogFileName = from.LogFileName;
  to.Storage.Secret = from.Storage.Secret;
  to.SentryDSN = from.SentryDSN;
}

// The broker's address and port and the registration address are the device's only way back to
// the platform: an import that leaves one of them empty (absent, null, without "value", or
// given so) would cut the device off for good, so it is refused and nothing is saved.
runtime::Status checkPlatformLink(const AgentConfig& cfg) {
  std::string missing;
  int count = 0;
  for (const auto& f : exchangedSettings()) {
    const bool link = f.intField == &AgentConfig::QORMqqtPort || f.strField == &AgentConfig::QORMqqtHost ||
                      f.strField == &AgentConfig::QORRegHost;
    if (!link) continue;
    const bool empty = f.intField != nullptr ? cfg.*f.intField == 0 : (cfg.*f.strField).empty();
    if (!empty) continue;
    missing += (count++ ? ", " : "") + std::string(f.key);
  }
  if (count == 0) return runtime::Ok();
  return runtime::Fail(fmt::format("{} связи с платформой: {}",
                                   count == 1 ? "не задан параметр" : "не заданы параметры", missing));
}

}  // namespace

nlohmann::ordered_json SettingsJSON(const AgentConfig& cfg) { return settingsObject<OJson>(cfg); }
// The JSON library finds these overloads by argument type, which lets an AgentConfig be assigned
// straight to a JSON value.
void to_json(nlohmann::ordered_json& j, const AgentConfig& cfg) { j = settingsObject<OJson>(cfg); }
void to_json(nlohmann::json& j, const AgentConfig& cfg) { j = settingsObject<Json>(cfg); }

runtime::Result<std::string> atomicConfig::GetScheme() {
  const AgentConfig cfg = GetSettings();
  OJson info = OJson::object();  // a map on the platform's side: keys sorted
  info["modified"] = FormatTime(cfg.Info.Modified);
  info["product"] = OJson{{"name", cfg.Info.Product.Name}};
  info["version"] = cfg.Info.Version;

  std::map<std::string, OJson> items;
  // Only the declarations are read in this loop; the current settings contribute nothing but the
  // info part.
  for (const auto& f : exchangedSettings()) {
    OJson item = OJson::object();
    if (!f.title.empty()) item["title"] = f.title;
    // A list of allowed values takes precedence over the plain types, and such an item carries no
    // default.
    if (!f.allowed.empty()) {
      OJson values = OJson::array();
      std::string_view rest = f.allowed;
      while (true) {
        // For "debug,warn,info" the comma is at 5, so "debug" is stored and six characters are
        // dropped. At "info" no comma is found, substr takes the whole rest and the loop ends.
        auto comma = rest.find(',');
        values.push_back(std::string(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      item["type"] = OJson{{"base", "enum"}, {"values", std::move(values)}};
    } else if (f.intField != nullptr) {
      item["type"] = "int";
      // A declared default that does not parse as a 32-bit integer is left out of the item.
      if (auto n = parseInt32(f.declaredDefault)) item["default"] = *n;
    } else {
      item["type"] = "string";
      item["default"] = f.declaredDefault;
    }
    items[std::string(f.key)] = std::move(item);
  }
  OJson doc = OJson::object();
  doc["info"] = std::move(info);
  doc["items"] = sortedObject(std::move(items));
  return runtime::MarshalJSON(doc);
}

runtime::Result<std::string> atomicConfig::AsByteArray() {
  const AgentConfig cfg = GetSettings();
  std::map<std::string, OJson> wrapped;
  // Kept in a named variable because items() only refers to its object; a temporary would be gone
  // before the loop body ran.
  const OJson plain = settingsObject<OJson>(cfg);
  for (const auto& [k, v] : plain.items()) wrapped[k] = OJson{{"value", v}};
  OJson doc = OJson::object();
  doc["head"] = headOf(cfg);
  doc["settings"] = sortedObject(std::move(wrapped));
  return runtime::MarshalJSON(doc);
}

runtime::Result<std::string> atomicConfig::AsByteArrayLite() {
  const AgentConfig cfg = GetSettings();
  OJson doc = OJson::object();
  doc["head"] = headOf(cfg);
  // Unlike the full document, the settings stay in declaration order.
  doc["settings"] = settingsObject<OJson>(cfg);
  return runtime::MarshalJSON(doc);
}

runtime::Status atomicConfig::FromByteArray(std::string_view bytes) {
  Json doc;
  try {
    doc = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return runtime::Fail(fmt::format("не удалось распарсить json: {}", parseErrorText(e)));
  }
  // The empty map then fails in unwrapSettings for want of "settings", so "null" and "{}" give the
  // same error.
  if (doc.is_null()) doc = Json::object();  // "null" decodes to an empty map
  if (!doc.is_object()) {
    return runtime::Fail(fmt::format(
        "не удалось распарсить json: json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
        helpers::JSONKind(doc)));
  }
  // Decoding goes into a separate object, so a bad document changes nothing. It starts empty, not
  // from the current settings: what the document omits is reset, not kept.
  AgentConfig fresh;
  if (auto st = unwrapSettings(doc, fresh); !st) {
    return runtime::Fail(runtime::Error::Wrap("ошибка в unwrapSettings: {}", st.error()));
  }
  return applyImported(std::move(fresh));
}

runtime::Status atomicConfig::FromByteArrayLite(std::string_view bytes) {
  // Must be the ordered type: decodeLite lets the later of two matching keys win, and sorted keys
  // would lose the document order.
  OJson doc;
  try {
    doc = OJson::parse(bytes.begin(), bytes.end());
  } catch (const OJson::exception& e) {
    return runtime::Fail(fmt::format("не удалось распарсить json: {}", parseErrorText(e)));
  }
  AgentConfig fresh;
  if (auto st = decodeLite(doc, fresh); !st) {
    return runtime::Fail(runtime::Error::Wrap("не удалось распарсить json: {}", st.error()));
  }
  return applyImported(std::move(fresh));
}

runtime::Status atomicConfig::applyImported(AgentConfig cfg) {
  if (auto st = checkPlatformLink(cfg); !st) return st;
  copyLocalSettings(GetSettings(), cfg);
  cfg.Info.Modified = common::GetCurrentTimeSec(*opts.time);
  cfg.Info.fillInfo();
  store(std::move(cfg));
  return Save();
}

}  // namespace agent::config
