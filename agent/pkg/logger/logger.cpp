/*
 * Builds JSON log lines and sends them to a sink chosen from the configuration. An entry that
 * passes the level check holds a shared core, collects its fields as ready JSON text, and on Msg
 * becomes one line for that core's sink. Setters change the configuration under mu_ and call
 * reconfigureOutput, which swaps in a new core, so entries already started finish on the old one.
 */
#include "agent/pkg/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "agent/pkg/logger/rotating_writer.h"
#include "agent/pkg/runtime/task.h"
#include "agent/pkg/runtime/text.h"

namespace agent::logger {

namespace {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  runtime::Status Write(std::string_view line) override {
    // write may accept only part of the line, so the rest is offered again until nothing is left.
    // An interrupted call is simply repeated.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return runtime::Fail(fmt::format("write error: {}", runtime::StrError(errno)));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return runtime::Ok();
  }

 private:
  int fd_;
};

class NullSink : public Sink {
 public:
  runtime::Status Write(std::string_view) override { return runtime::Ok(); }
};

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
    case Level::None: return "";
  }
  return "";
}

// Standard JSON string escaping; non-ASCII passes as UTF-8 and invalid bytes become U+FFFD,
// so a line stays valid JSON whatever text reached the log.
void appendJSONString(std::string& out, std::string_view s) { runtime::AppendJSONString(out, s, false); }

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static const auto s = std::make_shared<FdSink>(STDERR_FILENO);
  return s;
}

std::shared_ptr<Sink> DiscardSink() {
  static const auto s = std::make_shared<NullSink>();
  return s;
}

// For the updater "error" falls through to 0, which is debug, matching what mappedLevel makes of
// level 3 there.
LogLevel ParseLevel(std::string_view text, bool updater) {
  if (text == "info") return 1;
  if (text == "warn") return 2;
  if (text == "error" && !updater) return 3;
  return 0;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down even for times before 1970, so the millisecond remainder is never negative.
  auto secs = floor<seconds>(t);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[48];
  size_t n = std::strftime(buf, sizeof buf, "%Y.%m.%d %H:%M:%S", &tm);
  std::string out(buf, n);
  // With ms above 0 at least one digit is not zero, so dropping trailing zeros stops before the
  // dot: 120 ms gives ".120", then ".12".
  if (ms > 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

// ---- Entry ----

Entry& Entry::Err(const runtime::Error& e) { return Err(std::string_view(e.Text())); }

Entry& Entry::Err(std::string_view text) { return Str("error", text); }

Entry& Entry::Str(std::string_view key, std::string_view value) {
  if (!core_) return *this;
  // Every field starts with a comma, so fields can be appended without knowing what comes before;
  // Msg drops the first comma when no level key precedes it.
  fields_ += ',';
  appendJSONString(fields_, key);
  fields_ += ':';
  appendJSONString(fields_, value);
  return *this;
}

void Entry::Msg(std::string_view msg) {
  if (!core_) return;
  std::string line;
  line.reserve(64 + fields_.size() + msg.size());
  line += '{';
  bool first = true;
  if (level_ != Level::None) {
    line += "\"level\":";
    appendJSONString(line, levelName(level_));
    first = false;
  }
  if (!fields_.empty()) {
    // Without a level, a field a = b is stored as ,"a":"b" and loses its comma here, so the line
    // opens with {"a":"b".
    line.append(first ? fields_.substr(1) : fields_);
    first = false;
  }
  if (!first) line += ',';
  line += "\"time\":";
  appendJSONString(line, FormatTime(owner_->now()));
  if (!msg.empty()) {
    line += ",\"msg\":";
    appendJSONString(line, msg);
  }
  line += "}\n";
  // Uses the core taken when the entry was started, even if the logger has been reconfigured
  // since.
  owner_->write(*core_, line);
  if (!terminate_) return;
  // _Exit runs no destructors, so the sink is closed explicitly first. Close takes mu_, so a fatal
  // entry must not be finished while holding it.
  if (level_ == Level::Fatal) {
    (void)owner_->Close();
    std::_Exit(1);
  }
  if (level_ == Level::Panic) throw runtime::Panic(std::string(msg));
}

// ---- Logger ----

std::shared_ptr<Logger> Logger::New(std::vector<Option> options) {
  std::shared_ptr<Logger> l(new Logger());
  // Set before the options run, so that WithSink can replace it.
  l->fallback_ = StderrSink();
  for (auto& opt : options) opt(*l);
  // The options only store values; the first core is built once, after all of them, and no entry
  // can be started before it exists.
  std::lock_guard lk(l->mu_);
  l->reconfigureOutput();
  return l;
}

Option Logger::WithLevel(LogLevel level) {
  return [level](Logger& l) { l.logLevel_ = level; };
}

Option Logger::WithFile(std::string path) {
  return [path = std::move(path)](Logger& l) { l.logFile_ = path; };
}

Option Logger::UpdaterFlavor() {
  return [](Logger& l) { l.updater_ = true; };
}

Option Logger::WithSink(std::shared_ptr<Sink> sink) {
  return [sink = std::move(sink)](Logger& l) { l.fallback_ = sink; };
}

Option Logger::WithDisablePrint(bool disable) {
  return [disable](Logger& l) { l.disablePrint_ = disable; };
}

Option Logger::WithClock(std::shared_ptr<const runtime::TimeSource> clock) {
  return [clock = std::move(clock)](Logger& l) {
    // A null clock is ignored and the system clock stays, because now() uses the pointer
    // unchecked.
    if (clock) l.clock_ = clock;
  };
}

Level Logger::mappedLevel() const {
  switch (logLevel_) {
    case 1: return Level::Info;
    case 2: return Level::Warn;
    case 3: return updater_ ? Level::Debug : Level::Error;
    default: return Level::Debug;
  }
}

// A file name wins over disablePrint_, which in turn wins over the fallback sink. The file case
// creates a new writer on each call, even when only the level changed.
void Logger::reconfigureOutput() {
  std::shared_ptr<Sink> sink;
  if (!logFile_.empty()) {
    RotatingOptions o;
    o.fileName = logFile_;
    // Widened before multiplying, so a large megabyte setting does not overflow int. An unset size
    // gives 50 x 1024 x 1024 = 52428800 bytes.
    o.maxSizeBytes = static_cast<int64_t>(maxSize_ > 0 ? maxSize_ : 50) * 1024 * 1024;
    // The updater stays at 10 backups whatever SetMaxBackups stored.
    o.maxBackups = updater_ ? 10 : (maxBackups_ > 0 ? maxBackups_ : 10);
    o.maxAgeDays = maxAge_ > 0 ? maxAge_ : 30;
    o.compress = true;
    o.time = clock_;
    sink = std::make_shared<RotatingWriter>(std::move(o));
  } else if (disablePrint_) {
    sink = DiscardSink();
  } else {
    sink = fallback_;
  }
  auto core = std::make_shared<Core>();
  core->sink = std::move(sink);
  core->minLevel = mappedLevel();
  // One step for readers: the new core carries sink and level together. The gate follows; an
  // entry that passes a stale gate is still checked against the core it writes to.
  std::shared_ptr<const Core> old = core;
  {
    // coreMu_ is taken inside mu_ or alone, never the other way round, so the two cannot deadlock.
    std::lock_guard lk(coreMu_);
    core_.swap(old);
  }  // the old core (and a writer only it held) goes outside the lock
  minLevel_.store(static_cast<int8_t>(core->minLevel), std::memory_order_relaxed);
}

void Logger::write(const Core& core, std::string_view line) {
  auto st = core.sink->Write(line);
  if (!st) {
    // Goes straight to the standard error sink and not through a new entry, so a failing sink
    // cannot call itself again.
    std::string msg = st.error().Text() + "\n";
    (void)StderrSink()->Write(msg);
  }
}

void Logger::fatalText(const std::string& text) {
  Debug().Msg("FATAL: " + text + "\n");
  (void)Close();
  std::_Exit(1);
}

void Logger::SetLevel(LogLevel level) {
  std::lock_guard lk(mu_);
  logLevel_ = level;
  reconfigureOutput();
}

LogLevel Logger::GetLevel() const {
  std::lock_guard lk(mu_);
  // Reports the level in force, not the number stored: an updater set to 3 runs at debug and reads
  // back 0.
  switch (mappedLevel()) {
    case Level::Info: return 1;
    case Level::Warn: return 2;
    case Level::Error: return 3;
    default: return 0;
  }
}

void Logger::SetSize(int mb) {
  std::lock_guard lk(mu_);
  // A value of 0 or less keeps the earlier setting, though the output is still rebuilt.
  if (mb > 0) maxSize_ = mb;
  reconfigureOutput();
}
int Logger::GetSize() const {
  std::lock_guard lk(mu_);
  // Gives the stored setting, which is 0 until one is set, not the 50 MB used in its place.
  return maxSize_;
}

void Logger::SetMaxAge(int days) {
  std::lock_guard lk(mu_);
  if (days > 0) maxAge_ = days;
  reconfigureOutput();
}
int Logger::GetMaxAge() const {
  std::lock_guard lk(mu_);
  return maxAge_;
}

void Logger::SetMaxBackups(int n) {
  std::lock_guard lk(mu_);
  if (n > 0) maxBackups_ = n;
  reconfigureOutput();
}
int Logger::GetMaxBackups() const {
  std::lock_guard lk(mu_);
  return maxBackups_;
}

void Logger::SetFile(std::string path) {
  std::lock_guard lk(mu_);
  // The old output is closed once the new one is in force: an entry that still holds the old
  // core reopens its file rather than being lost.
  std::shared_ptr<Sink> old = currentCore()->sink;
  logFile_ = std::move(path);
  reconfigureOutput();
  // Standard error is shared by the whole process, so it is left out of the close here and in
  // Close.
  if (old && old != StderrSink()) (void)old->Close();
}

std::string Logger::GetFile() const {
  std::lock_guard lk(mu_);
  return logFile_;
}

runtime::Status Logger::Close() {
  // The local pointer keeps the sink alive while it is closed, since mu_ is already released and
  // another thread may replace the core.
  std::shared_ptr<Sink> out = Output();
  if (!out || out == StderrSink()) return runtime::Ok();
  return out->Close();
}

std::shared_ptr<Sink> Logger::Output() const {
  std::lock_guard lk(mu_);  // after a reconfiguration in progress, not before it
  return currentCore()->sink;
}

}  // namespace agent::logger
