#pragma once
// The one-line text form in which Go's generated protobuf messages print themselves (%v, %+v),
// for log lines that show a message: fields in declaration order as `name:value`, one space
// between them, strings quoted and escaped, enums by name, nested messages as `name:{...}`.
// A field without presence is left out when it holds its zero value; one with presence (proto3
// `optional`, a oneof member, a message field) is written whenever it is set, zero or not.
//
// The lite runtime has no reflection, so each logged message lists its fields itself:
//
//   std::string TextForm(const Error& e) {
//     return prototext::Writer().Uint("code", e.code()).String("message", e.message()).Take();
//   }

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace agent::prototext {

// A string (or bytes) value in double quotes, escaped as that form escapes it: \" \\ \n \r \t;
// other control characters, DEL, the C1 controls (U+0080-U+009F) and bytes that are not part
// of valid UTF-8 as \xNN; all other UTF-8 as it is.
std::string Quote(std::string_view s);

class Writer {
 public:
  // A string field: left out when empty.
  Writer& String(std::string_view name, std::string_view value);
  // A string field with presence: written when present, also when empty.
  Writer& String(std::string_view name, bool present, std::string_view value);
  // An unsigned integer field: left out when 0.
  Writer& Uint(std::string_view name, std::uint64_t value);
  // A bool field: left out when false.
  Writer& Bool(std::string_view name, bool value);
  // An enum field: left out when 0; its value's name, or the number when the value has none
  // (a peer's newer value).
  Writer& Enum(std::string_view name, int value, std::string_view valueName);
  // A message field, written when present: `describe(Writer&)` lists its fields.
  template <class F>
  Writer& Message(std::string_view name, bool present, F&& describe) {
    if (!present) return *this;
    field(name);
    Writer inner;
    std::forward<F>(describe)(inner);
    out_ += '{';
    out_ += inner.out_;
    out_ += '}';
    return *this;
  }

  // The text written so far; the writer is empty after it.
  std::string Take() { return std::exchange(out_, {}); }

 private:
  void field(std::string_view name);
  std::string out_;
};

}  // namespace agent::prototext
