#pragma once
// Shared fixture of the settings tests: a temporary working directory, a fixed time zone and
// the settings' environment variables cleared and restored around every test.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/config/atomic_config.h"

namespace agent::config::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qor-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);  // ".env" is read from the working directory
    for (const auto& f : envFields()) saveAndUnset(std::string(f.name));
    saveAndUnset("TZ");
    ::setenv("TZ", "MSK-3", 1);  // a fixed +03:00 offset without needing zone files
    ::tzset();
  }
  void TearDown() override {
    std::filesystem::current_path(oldCwd_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::tzset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  void saveAndUnset(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(name.c_str());
  }

  std::string dir_;
  std::filesystem::path oldCwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace agent::config::testing
