#pragma once
// Test helpers for the software collector: captured log lines and a bin directory of stand-in
// package tools for the fixture device.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pkg/logger/capture_sink.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/logger/sink.h"
#include "tests/support/test_support.h"

namespace agent::softstats::testing {

namespace fs = std::filesystem;

inline const std::string kTestdata = std::string(QOR_SOURCE_DIR) + "/agent/internal/softstats/testdata";
inline const std::string kDevice = kTestdata + "/device";

// The shared temporary directory, writing fixture files (executable ones for stand-in tools).
struct TempDir : tests::support::TempDir {
  TempDir() : tests::support::TempDir("softstats") {}
  const fs::path& path = Path();
  std::string write(const std::string& rel, const std::string& content, bool executable = false) const {
    fs::path p = path / rel;
    tests::support::WriteFile(p, content);
    if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return p.string();
  }
  std::string str() const { return Str(); }
};

// A bin directory holding copies of the named stand-in tools (copied so that their modes do not
// depend on the checkout).
struct ToolBin {
  TempDir dir;
  explicit ToolBin(std::initializer_list<std::string> tools) {
    for (const auto& t : tools) {
      std::string content = tests::support::ReadFile(kTestdata + "/bin/" + t);
      // The stand-ins find the fixture listing through their own location; point it back.
      std::string fixed;
      for (size_t pos = 0;;) {
        size_t at = content.find("$dir/../device", pos);
        if (at == std::string::npos) {
          fixed += content.substr(pos);
          break;
        }
        fixed += content.substr(pos, at - pos) + kDevice;
        pos = at + std::string("$dir/../device").size();
      }
      dir.write(t, fixed, true);
    }
  }
  std::string path() const { return dir.str(); }
};

using CaptureSink = logger::CaptureSink;

inline std::pair<logger::LoggerPtr, std::shared_ptr<CaptureSink>> CaptureLogger() {
  auto sink = std::make_shared<CaptureSink>();
  auto log = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink)});
  return {log, sink};
}

}  // namespace agent::softstats::testing
