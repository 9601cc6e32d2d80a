#pragma once
// The program's logger: one JSON object per line with "level", attached fields, "time" and
// "msg" in that order. Entries below the level cost one comparison and allocate nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/pkg/logger/sink.h"
#include "agent/pkg/runtime/error.h"

namespace agent::logger {

// The program's level number: 0 debug, 1 info, 2 warn, 3 error (the updater knows no error).
using LogLevel = int8_t;

// Levels of single entries.
enum class Level : int8_t { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, Panic = 5, None = 6 };

// Maps a settings text to a level number; compared exactly: "info" 1, "warn" 2, "error" 3
// (agent only), anything else 0.
LogLevel ParseLevel(std::string_view text, bool updater = false);

// "2026.12.20 21:30:57.12": local time, fraction truncated to milliseconds, zeros dropped.
std::string FormatTime(std::chrono::system_clock::time_point t);

class Logger;
using Option = std::function<void(Logger&)>;

// The sink and level in force; replaced as a whole on reconfiguration.
struct Core {
  std::shared_ptr<Sink> sink;
  Level minLevel = Level::Info;
};

class Entry {
 public:
  Entry(Entry&&) = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  bool Enabled() const { return core_ != nullptr; }
  // Attaches "error": the error's text.
  Entry& Err(const runtime::Error& e);
  Entry& Err(std::string_view text);
  // Attaches any string field.
  Entry& Str(std::string_view key, std::string_view value);

  // Finishes the entry. An entry started by Fatal ends the process with status 1 and one
  // started by Panic throws runtime::Panic with the message, both after it is written
  // (WithLevel entries of those levels only write).
  void Msg(std::string_view msg);
  template <class... A>
  void Msgf(fmt::format_string<A...> f, A&&... args) {
    if (!core_) return;
    Msg(fmt::format(f, std::forward<A>(args)...));
  }
  void Send() { Msg(""); }

 private:
  friend class Logger;
  Entry(std::shared_ptr<const Core> core, Level level, Logger* owner, bool terminate)
      : core_(std::move(core)), level_(level), owner_(owner), terminate_(terminate) {}
  Entry() = default;

  std::shared_ptr<const Core> core_;
  Level level_ = Level::Debug;
  Logger* owner_ = nullptr;
  bool terminate_ = false;  // exit after a fatal entry, throw after a panic entry
  std::string fields_;
};

class Logger {
 public:
  // Builds a logger: level info, no file (standard error), default limits, then the options.
  static std::shared_ptr<Logger> New(std::vector<Option> options = {});

  // Options (applied by New in order).
  static Option WithLevel(LogLevel level);
  static Option WithFile(std::string path);
  // The updater's reduced copy: levels debug/info/warn only, 10 backups, fixed file.
  static Option UpdaterFlavor();
  // Another sink instead of standard error when there is no file (tests).
  static Option WithSink(std::shared_ptr<Sink> sink);
  // Without a file, drop every entry instead of writing to standard error.
  static Option WithDisablePrint(bool disable);
  // Clock of entry times and of the rotating writer (tests).
  static Option WithClock(std::shared_ptr<const runtime::TimeSource> clock);

  Entry Debug() { return start(Level::Debug); }
  Entry Info() { return start(Level::Info); }
  Entry Warn() { return start(Level::Warn); }
  Entry Error() { return start(Level::Error); }
  Entry Fatal() { return start(Level::Fatal, true); }
  Entry Panic() { return start(Level::Panic, true); }
  Entry WithLevel(Level level) { return start(level); }
  // An entry without a level key.
  Entry Log() { return start(Level::None); }

  // One debug entry.
  void Print(std::string_view text) { Debug().Msg(text); }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) {
    Debug().Msgf(f, std::forward<A>(args)...);
  }
  // Writes "FATAL: <text>\n" as a debug entry (if the level lets it through) and exits with 1.
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... args) {
    fatalText(fmt::format(f, std::forward<A>(args)...));
  }

  void SetLevel(LogLevel level);
  LogLevel GetLevel() const;
  void SetSize(int mb);
  int GetSize() const;
  void SetMaxAge(int days);
  int GetMaxAge() const;
  void SetMaxBackups(int n);
  int GetMaxBackups() const;
  void SetFile(std::string path);
  std::string GetFile() const;
  runtime::Status Close();

  // The sink now in use (tests and the crash handler's flush).
  std::shared_ptr<Sink> Output() const;

  // Writes a finished line; failures are reported on standard error and the line is lost.
  void write(const Core& core, std::string_view line);

 private:
  Logger() = default;
  Entry start(Level level, bool terminate = false) {
    // The gate is a fast pre-check; the core's own level decides, so an entry never reaches a
    // sink under a level that core does not have (the gate trails the core on reconfiguration).
    if (level != Level::None && static_cast<int8_t>(level) < minLevel_.load(std::memory_order_relaxed)) {
      return Entry();
    }
    auto core = currentCore();
    if (level != Level::None && level < core->minLevel) return Entry();
    return Entry(std::move(core), level, this, terminate);
  }
  std::shared_ptr<const Core> currentCore() const {
    std::lock_guard lk(coreMu_);
    return core_;
  }
  std::chrono::system_clock::time_point now() const { return clock_->Wall(); }
  [[noreturn]] void fatalText(const std::string& text);
  void reconfigureOutput();  // caller holds mu_
  Level mappedLevel() const;

  friend class Entry;
  // Set by options only, before the logger is shared.
  std::shared_ptr<const runtime::TimeSource> clock_ = runtime::SystemTime();
  std::atomic<int8_t> minLevel_{static_cast<int8_t>(Level::Info)};
  // Held only to copy or replace the pointer. (libstdc++'s atomic<shared_ptr> is not
  // ThreadSanitizer-clean: its load releases the internal lock with relaxed order.)
  mutable std::mutex coreMu_;
  std::shared_ptr<const Core> core_;

  mutable std::mutex mu_;  // configuration below
  std::string logFile_;
  bool disablePrint_ = false;
  LogLevel logLevel_ = 1;
  int maxBackups_ = 0;
  int maxSize_ = 0;
  int maxAge_ = 0;
  bool updater_ = false;
  std::shared_ptr<Sink> fallback_;  // when there is no file; standard error unless a test says
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace agent::logger
