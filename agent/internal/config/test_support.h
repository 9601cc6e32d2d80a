#pragma once
// Shared fixture of the settings tests: a temporary working directory, a fixed time zone and
// the settings' environment variables cleared and restored around every test.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/config/atomic_config.h"
#include "tests/support/test_support.h"

namespace agent::config::testing {

using tests::support::ReadFile;
using tests::support::WriteFile;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  void saveAndUnset(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(name.c_str());
  }

  tests::support::TempDir tmp_{"qor-config-test"};
  std::string dir_ = tmp_.Str();
  std::filesystem::path oldCwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace agent::config::testing
