#pragma once
// Test helpers for the software collector: temp dirs, captured log lines and a bin directory of
// stand-in package tools for the fixture device.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pkg/logger/capture_sink.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/logger/sink.h"

namespace agent::softstats::testing {

namespace fs = std::filesystem;

inline const std::string kTestdata = std::string(QOR_SOURCE_DIR) + "/agent/internal/softstats/testdata";
inline const std::string kDevice = kTestdata + "/device";

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "softstats-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string write(const std::string& rel, const std::string& content, bool executable = false) const {
    fs::path p = path / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return p.string();
  }
  std::string str() const { return path.string(); }
};

// A bin directory holding copies of the named stand-in tools (copied so that their modes do not
// depend on the checkout).
struct ToolBin {
  TempDir dir;
  explicit ToolBin(std::initializer_list<std::string> tools) {
    for (const auto& t : tools) {
      std::ifstream in(kTestdata + "/bin/" + t, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
