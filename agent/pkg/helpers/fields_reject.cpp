// Tables that must not compile; built by the fields_reject_* tests with one FIELDS_CASE each,
// which expect the compiler's error to name the fault.
#include <string>

#include "agent/pkg/helpers/fields.h"

using namespace agent;

struct Inner {
  std::string A{};
  static constexpr auto Fields() { return helpers::Table<Inner>("t.Inner", helpers::Plain("A", "a", &Inner::A)); }
  bool operator==(const Inner&) const = default;
};

struct Record {
  std::string A{};
  int B = 0;
  Inner In{};
  static constexpr auto Fields() {
    return helpers::Table<Record>("t.Record",
#if FIELDS_CASE == 1  // a member left out
        helpers::Plain("A", "a", &Record::A), helpers::Plain("B", "b", &Record::B));
#elif FIELDS_CASE == 2  // a member listed twice
        helpers::Plain("A", "a", &Record::A), helpers::Plain("B", "b", &Record::A), helpers::Plain("In", "in", &Record::In));
#elif FIELDS_CASE == 3  // a key written twice
        helpers::Plain("A", "a", &Record::A), helpers::Plain("B", "a", &Record::B), helpers::Plain("In", "in", &Record::In));
#elif FIELDS_CASE == 4  // a flattened record's key clashes with one of this level
        helpers::Plain("A", "a", &Record::A), helpers::Plain("B", "b", &Record::B), helpers::Flattened("In", &Record::In));
#endif
  }
};

int main() {
  nlohmann::ordered_json j = Record{};
  return static_cast<int>(j.size());
}
