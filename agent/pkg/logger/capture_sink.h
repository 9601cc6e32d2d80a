#pragma once
// A sink that keeps every line in memory, for tests that check what was logged.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/pkg/logger/sink.h"

namespace agent::logger {

class CaptureSink : public Sink {
 public:
  runtime::Status Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    return runtime::Ok();
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Everything written, byte for byte.
  std::string Text() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  // Every line parsed (a line that is not JSON gives a discarded value).
  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : Lines()) out.push_back(nlohmann::json::parse(l, nullptr, false));
    return out;
  }
  // The messages of the lines with this level, in order.
  std::vector<std::string> Messages(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      if (e.is_object() && e.value("level", "") == level) out.push_back(e.value("msg", ""));
    }
    return out;
  }
  // Lines whose text contains `needle`.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Has(std::string_view needle) const { return !Matching(needle).empty(); }
  // The number of lines with this level and message.
  int Count(std::string_view level, std::string_view msg) const {
    int n = 0;
    for (const auto& m : Messages(level)) n += m == msg;
    return n;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace agent::logger
