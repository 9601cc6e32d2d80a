/*
 * Checks log lines, level gating, output switching and rate limiting from the outside. Tests of
 * line content build a logger over an in-memory sink and a hand-set clock, so a whole line can be
 * compared byte for byte. Tests of files, standard error and process exit use real descriptors
 * under a temporary directory and read the files back once the logger is closed, standard error is
 * restored or the child process has ended. The last test drives the rate limiter alone, moving its
 * clock by hand from window to window.
 */
#include "agent/pkg/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/pkg/logger/capture_sink.h"
#include "agent/pkg/logger/rate_limit.h"
#include "agent/pkg/logger/rotating_writer.h"
#include "agent/pkg/runtime/task.h"
#include "tests/support/test_support.h"

namespace agent::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using tests::support::TempDir;
using tests::support::ReadFile;

// A local wall-clock time, whatever the test machine's zone.
system_clock::time_point localTime(int ms) {
  // Built from calendar fields through mktime because log times are printed in local time: the
  // expected texts then hold in any zone. Years count from 1900 and months from 0, so 11 is
  // December.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 20;
  tm.tm_hour = 21;
  tm.tm_min = 30;
  tm.tm_sec = 57;
  // A negative value lets mktime work out whether daylight saving applies; a fixed 0 or 1 could
  // shift the hour in some zones.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm)) + milliseconds(ms);
}

// A logger wired to a sink the test can read and a clock it can move. Both are shared with the
// logger, so changes made through the fixture take effect on the next entry.
struct Fixture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<runtime::ManualTime> now = std::make_shared<runtime::ManualTime>(localTime(120));
  LoggerPtr log;

  explicit Fixture(LogLevel level = 0, std::vector<Option> extra = {}) {
    std::vector<Option> opts = {Logger::WithLevel(level), Logger::WithSink(sink), Logger::WithClock(now)};
    // Options are applied in order, so the extra ones come last and act on a logger that already
    // has its level, sink and clock.
    opts.insert(opts.end(), extra.begin(), extra.end());
    log = Logger::New(std::move(opts));
  }
  void At(int ms) { now->SetWall(localTime(ms)); }
};

// Trailing zeros go, leading ones stay: 120 ms prints ".12" but 5 ms prints ".005", and a zero
// fraction loses its dot too.
TEST(LoggerTest, FormatTimeTruncatesAndDropsZeros) {
  struct Case {
    int ms;
    // Added below the millisecond to prove truncation: 0 ms plus 999 µs still prints no fraction.
    int extraMicros;
    std::string want;
  } cases[] = {
      {0, 0, "2026.12.20 21:30:57"},      {5, 0, "2026.12.20 21:30:57.005"},
      {120, 0, "2026.12.20 21:30:57.12"}, {100, 0, "2026.12.20 21:30:57.1"},
      {999, 999, "2026.12.20 21:30:57.999"},  // truncated, never rounded up to the next second
      {0, 999, "2026.12.20 21:30:57"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(localTime(c.ms) + microseconds(c.extraMicros)), c.want) << c.ms << "ms";
  }
}

TEST(LoggerTest, LineBytes) {
  struct Case {
    std::string name;
    int ms;
    std::function<void(Logger&)> write;
    std::string want;
  } cases[] = {
      {"info", 120, [](Logger& l) { l.Info().Msgf("Старт агента {}", "0.2.2.0"); },
       R"({"level":"info","time":"2026.12.20 21:30:57.12","msg":"Старт агента 0.2.2.0"})"
       "\n"},
      {"debug at 0 ms", 0, [](Logger& l) { l.Debug().Msg("d"); },
       R"({"level":"debug","time":"2026.12.20 21:30:57","msg":"d"})"
       "\n"},
      {"warn at 5 ms", 5, [](Logger& l) { l.Warn().Msg("w"); },
       R"({"level":"warn","time":"2026.12.20 21:30:57.005","msg":"w"})"
       "\n"},
      {"error field", 120,
       [](Logger& l) { l.Error().Err(runtime::Error::Wrap("open: {}", runtime::Error("нет файла"))).Msg("Ошибка"); },
       R"({"level":"error","error":"open: нет файла","time":"2026.12.20 21:30:57.12","msg":"Ошибка"})"
       "\n"},
      {"fields in attach order", 120, [](Logger& l) { l.Info().Str("topic", "a/b").Err("e").Msg("m"); },
       R"({"level":"info","topic":"a/b","error":"e","time":"2026.12.20 21:30:57.12","msg":"m"})"
       "\n"},
      {"no level", 120, [](Logger& l) { l.Log().Msg("m"); },
       R"({"time":"2026.12.20 21:30:57.12","msg":"m"})"
       "\n"},
      {"no level with field", 120, [](Logger& l) { l.Log().Err("e").Send(); },
       R"({"error":"e","time":"2026.12.20 21:30:57.12"})"
       "\n"},
      {"empty message", 120, [](Logger& l) { l.Info().Msg(""); },
       R"({"level":"info","time":"2026.12.20 21:30:57.12"})"
       "\n"},
      {"escaping", 120, [](Logger& l) { l.Info().Msg("a\"b\\c\nd\te\x01</>&"); },
       R"({"level":"info","time":"2026.12.20 21:30:57.12","msg":"a\"b\\c\nd\te\u0001</>&"})"
       "\n"},
      {"invalid UTF-8", 120, [](Logger& l) { l.Info().Msg("a\xff\xd0z\xed\xa0\x80я"); },
       R"({"level":"info","time":"2026.12.20 21:30:57.12","msg":"a\ufffd\ufffdz\ufffd\ufffd\ufffdя"})"
       "\n"},
      {"print", 120, [](Logger& l) { l.Printf("{} {}", 1, "два"); },
       R"({"level":"debug","time":"2026.12.20 21:30:57.12","msg":"1 два"})"
       "\n"},
      {"with level fatal only writes", 120, [](Logger& l) { l.WithLevel(Level::Fatal).Msg("f"); },
       R"({"level":"fatal","time":"2026.12.20 21:30:57.12","msg":"f"})"
       "\n"},
  };
  Fixture fx;
  for (const auto& c : cases) {
    // One logger serves every case and Text joins all lines kept so far, so without this the
    // second case would be compared with two lines.
    fx.sink->Clear();
    fx.At(c.ms);
    c.write(*fx.log);
    EXPECT_EQ(fx.sink->Text(), c.want) << c.name;
  }
}

TEST(LoggerTest, PanicWritesThenThrows) {
  Fixture fx;
  try {
    fx.log->Panic().Msgf("сбой {}", 7);
    // Reached when Msgf returns normally, which an entry started by Panic must not do.
    FAIL() << "no panic";
  } catch (const runtime::Panic& p) {
    EXPECT_STREQ(p.what(), "сбой 7");
  }
  // The line must already be in the sink when the exception arrives, since nothing after the throw
  // could write it.
  EXPECT_EQ(fx.sink->Text(), R"({"level":"panic","time":"2026.12.20 21:30:57.12","msg":"сбой 7"})"
                             "\n");
}

// An argument that counts how often it is turned into text, which makes skipped formatting
// observable.
struct Counted {
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace agent::logger

// A specialization has to be declared in a namespace enclosing the template, so the test's
// namespaces are closed here and reopened below. It also has to precede the first entry that
// formats a Counted.
template <>
struct fmt::formatter<agent::logger::Counted> : fmt::formatter<std::string_view> {
  // Only formatting is replaced; parsing of the "{}" specification is inherited from the
  // string_view formatter.
  template <class Ctx>
  auto format(const agent::logger::Counted&, Ctx& ctx) const {
    ++agent::logger::Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace agent::logger {
namespace {

TEST(LoggerTest, EntriesBelowLevelAreNeitherFormattedNorWritten) {
  Fixture fx(2);  // warn
  // The counter is static and outlives a test run, so a repeated run in one process needs it
  // reset.
  Counted::formatted = 0;
  Counted c;
  // These three are stopped at level 2: start returns an entry without a core, and Msgf then
  // returns before it calls fmt::format. Printf takes the same path through Debug.
  fx.log->Debug().Msgf("{}", c);
  fx.log->Info().Err("e").Msgf("{}", c);
  fx.log->Printf("{}", c);
  EXPECT_EQ(Counted::formatted, 0);
  EXPECT_EQ(fx.sink->Text(), "");
  fx.log->Warn().Msgf("{}", c);
  fx.log->Log().Msgf("{}", c);  // no level: always written
  // One for the warning and one for the entry without a level.
  EXPECT_EQ(Counted::formatted, 2);
}

// Case and surrounding spaces count, and unknown text falls back to debug instead of failing. The
// updater has no error level, so "error" gives 0 there and 3 in the agent.
TEST(LoggerTest, ParseLevel) {
  struct Case {
    std::string text;
    bool updater;
    LogLevel want;
  } cases[] = {
      {"info", false, 1},  {"warn", false, 2},  {"error", false, 3}, {"debug", false, 0},
      {"", false, 0},      {"ERROR", false, 0}, {"Info", false, 0},  {" info", false, 0},
      {"error", true, 0},  {"info", true, 1},   {"warn", true, 2},   {"WARN", true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text, c.updater), c.want) << c.text << " " << c.updater;
}

// A number outside the known levels is not clamped to the nearest one but becomes debug: setting 4
// reads back as 0 and lets debug entries through. For the updater this already happens at 3.
TEST(LoggerTest, SetLevelMapsAndGates) {
  struct Case {
    bool updater;
    LogLevel set;
    LogLevel get;
    bool debugWritten;
    bool errorWritten;
  } cases[] = {
      {false, 0, 0, true, true},  {false, 1, 1, false, true}, {false, 2, 2, false, true},
      {false, 3, 3, false, true}, {false, 4, 0, true, true},  {false, -1, 0, true, true},
      {true, 1, 1, false, true},  {true, 2, 2, false, true},  {true, 3, 0, true, true},
      {true, 0, 0, true, true},
  };
  for (const auto& c : cases) {
    std::vector<Option> extra;
    if (c.updater) extra.push_back(Logger::UpdaterFlavor());
    Fixture fx(1, extra);
    fx.log->SetLevel(c.set);
    EXPECT_EQ(fx.log->GetLevel(), c.get) << c.updater << " " << int(c.set);
    fx.log->Debug().Msg("d");
    // The quotes make this match the level's value; the one-letter messages and the lack of an
    // attached error keep either search from matching another part of the line.
    EXPECT_EQ(fx.sink->Text().find("\"debug\"") != std::string::npos, c.debugWritten) << int(c.set);
    fx.log->Error().Msg("e");
    EXPECT_EQ(fx.sink->Text().find("\"error\"") != std::string::npos, c.errorWritten) << int(c.set);
  }
  // The updater's level option maps "error" (3) to debug as well.
  Fixture up(3, {Logger::UpdaterFlavor()});
  EXPECT_EQ(up.log->GetLevel(), 0);
}

// The current output as a rotating writer, or null when it is another kind of sink. Call it again
// after a setter: setters replace the output, so an earlier result still points to the old writer.
std::shared_ptr<RotatingWriter> rotating(const LoggerPtr& log) {
  return std::dynamic_pointer_cast<RotatingWriter>(log->Output());
}

TEST(LoggerTest, LimitsStoreOnlyPositiveValuesAndAlwaysRebuild) {
  TempDir dir;
  auto log = Logger::New({Logger::WithFile(dir / "qora.log")});
  // The getters return what was stored, 0 for "not set", while the writer below receives the
  // defaults that stand in for it.
  EXPECT_EQ(log->GetSize(), 0);
  EXPECT_EQ(log->GetMaxAge(), 0);
  EXPECT_EQ(log->GetMaxBackups(), 0);
  // Stops the test here, because the following lines dereference the result.
  ASSERT_NE(rotating(log), nullptr);
  EXPECT_EQ(rotating(log)->options().fileName, dir / "qora.log");
  EXPECT_EQ(rotating(log)->options().maxSizeBytes, 50LL * 1024 * 1024);
  EXPECT_EQ(rotating(log)->options().maxBackups, 10);
  EXPECT_EQ(rotating(log)->options().maxAgeDays, 30);
  EXPECT_TRUE(rotating(log)->options().compress);

  log->SetSize(5);
  log->SetMaxAge(7);
  log->SetMaxBackups(3);
  for (int n : {0, -1}) {
    // Holding the old sink keeps its address from being reused, so a different pointer below
    // really means a new object.
    auto before = log->Output();
    log->SetSize(n);
    log->SetMaxAge(n);
    log->SetMaxBackups(n);
    EXPECT_NE(log->Output(), before) << "rebuilt even when the value is not stored";
  }
  // The 0 and -1 passed above were ignored, so the last positive values remain and reach the
  // rebuilt writer.
  EXPECT_EQ(log->GetSize(), 5);
  EXPECT_EQ(log->GetMaxAge(), 7);
  EXPECT_EQ(log->GetMaxBackups(), 3);
  EXPECT_EQ(rotating(log)->options().maxSizeBytes, 5LL * 1024 * 1024);
  EXPECT_EQ(rotating(log)->options().maxAgeDays, 7);
  EXPECT_EQ(rotating(log)->options().maxBackups, 3);

  auto up = Logger::New({Logger::WithFile(dir / "qoru.log"), Logger::UpdaterFlavor()});
  up->SetMaxBackups(3);
  // The updater keeps its 10 backups even after 3 was set.
  EXPECT_EQ(rotating(up)->options().maxBackups, 10);
}

TEST(LoggerTest, WithoutFileWritesToStderrAndCloseLeavesItOpen) {
  TempDir dir;
  std::string captured = dir / "stderr.txt";
  // Kept so that the real standard error can be put back at the end. Redirecting the descriptor
  // itself catches output however it is written to it.
  int saved = ::dup(STDERR_FILENO);
  int f = ::open(captured.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(f, 0);
  ::dup2(f, STDERR_FILENO);
  ::close(f);

  // Use EXPECT, not ASSERT, while standard error is redirected: an ASSERT that fails returns at
  // once and would leave it pointing to the file.
  auto log = Logger::New({Logger::WithLevel(0)});
  EXPECT_EQ(log->Output(), StderrSink());
  log->Info().Msg("в stderr");
  EXPECT_TRUE(log->Close());
  // fcntl returns -1 for a closed descriptor, so this shows that Close did not close standard
  // error.
  EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
  log->Info().Msg("после Close");

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text = ReadFile(captured);
  EXPECT_NE(text.find("\"msg\":\"в stderr\"}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"после Close\"}\n"), std::string::npos) << text;

  auto quiet = Logger::New({Logger::WithDisablePrint(true)});
  EXPECT_EQ(quiet->Output(), DiscardSink());
}

TEST(LoggerTest, SetFileMovesOutputAndCloseReturnsWriterResult) {
  TempDir dir;
  auto log = Logger::New({Logger::WithFile(dir / "a.log")});
  log->Info().Msg("one");
  // The switch takes effect for the next entry: "one" stays in the first file and "two" goes to
  // the second.
  log->SetFile(dir / "b.log");
  EXPECT_EQ(log->GetFile(), dir / "b.log");
  log->Info().Msg("two");
  EXPECT_TRUE(log->Close());
  EXPECT_NE(ReadFile(dir / "a.log").find("\"msg\":\"one\"}\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "a.log").find("two"), std::string::npos);
  EXPECT_NE(ReadFile(dir / "b.log").find("\"msg\":\"two\"}\n"), std::string::npos);
  // An empty path means no file, and the logger can still be reconfigured after Close.
  log->SetFile("");
  EXPECT_EQ(log->Output(), StderrSink());
}

TEST(LoggerTest, OverlongEntryIsLostButLoggingGoesOn) {
  TempDir dir;
  auto log = Logger::New({Logger::WithFile(dir / "a.log")});
  // The limit becomes 1 MiB (1,048,576 bytes), so the 2 MiB message cannot fit even in an empty
  // file. That line is dropped whole, with no part of it in the file, and the next one is written
  // normally.
  log->SetSize(1);
  log->Info().Msg(std::string(2 * 1024 * 1024, 'x'));
  log->Info().Msg("short");
  EXPECT_TRUE(log->Close());
  std::string text = ReadFile(dir / "a.log");
  EXPECT_EQ(text.find("xxx"), std::string::npos);
  EXPECT_NE(text.find("\"msg\":\"short\"}\n"), std::string::npos);
}

using LoggerDeathTest = testing::Test;

// GoogleTest runs suites whose names end in "DeathTest" before the others, so the child is forked
// before other tests start threads.
TEST_F(LoggerDeathTest, FatalWritesThenExitsWithOne) {
  TempDir dir;
  std::string file = dir / "a.log";
  // The statement runs in a child process, and its file is the evidence the parent reads
  // afterwards. The child never calls Close, so the line must have reached the file before the
  // exit. The empty pattern accepts any standard error output.
  EXPECT_EXIT(
      {
        auto log = Logger::New({Logger::WithFile(file)});
        log->Fatal().Err("e").Msg("конец");
      },
      testing::ExitedWithCode(1), "");
  std::string text = ReadFile(file);
  EXPECT_NE(text.find(R"({"level":"fatal","error":"e","time":")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("msg":"конец"})"
                      "\n"),
            std::string::npos)
      << text;
}

TEST_F(LoggerDeathTest, FatalfExitsWithOneWhetherOrNotTheLevelShowsIt) {
  // Fatalf logs at debug level, so level 0 shows the text and level 1 hides it; the exit status is
  // 1 in both cases.
  for (LogLevel level : {LogLevel(0), LogLevel(1)}) {
    TempDir dir;
    std::string file = dir / "a.log";
    EXPECT_EXIT(
        {
          auto log = Logger::New({Logger::WithLevel(level), Logger::WithFile(file)});
          log->Fatalf("нет {}", 7);
        },
        testing::ExitedWithCode(1), "");
    // With the entry held back there may be no file at all, which counts as empty.
    std::string text = fs::exists(file) ? ReadFile(file) : "";
    if (level == 0) {
      EXPECT_NE(text.find(R"({"level":"debug","time":")"), std::string::npos) << text;
      // Fatalf ends its text with a newline, which appears escaped inside the message; the real
      // line end follows the closing brace.
      EXPECT_NE(text.find(R"("msg":"FATAL: нет 7\n"})"
                          "\n"),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

// Loggers keep writing while the output is rebuilt and moved between two files: every line
// arrives whole and exactly once.
TEST(LoggerTest, ConcurrentLoggingDuringReconfiguration) {
  TempDir dir;
  const std::string a = dir / "a.log", b = dir / "b.log";
  auto log = Logger::New({Logger::WithLevel(0), Logger::WithFile(a)});
  constexpr int kThreads = 4, kLines = 1500;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes; the rest can be
    // captured by reference since the threads are joined before it goes away.
    writers.push_back(runtime::Spawn(
        [&, t] {
          for (int i = 0; i < kLines; ++i) log->Info().Err("e").Msgf("{} {}", t, i);
          --running;
        },
        nullptr));
  }
  int round = 0;
  while (running > 0) {
    // Round 1 moves to the second file, round 2 back to the first, and so on until the last writer
    // has finished.
    log->SetFile(++round % 2 ? b : a);
    log->SetLevel(static_cast<LogLevel>(round % 2));  // info passes both
    // Limits cycle through 1, 2 and 3 MB. All 6000 lines, each under 100 bytes, fit even the
    // smallest, so no line is moved by size into a backup that the check below would not read.
    log->SetSize(1 + round % 3);
    log->SetMaxAge(1 + round % 5);
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(log->Close());
  // Rules out a pass in which the writers finished before any reconfiguration took place.
  EXPECT_GT(round, 0);

  std::map<std::pair<int, int>, int> seen;
  for (const auto& file : {a, b}) {
    std::istringstream in(ReadFile(file));
    std::string line;
    while (std::getline(in, line)) {
      // Parses without exceptions; two lines mixed together or one cut short would give a
      // discarded value.
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      // Exactly level, error, time and msg.
      ASSERT_EQ(j.size(), 4u) << line;
      EXPECT_EQ(j["level"], "info");
      EXPECT_EQ(j["error"], "e");
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(j["msg"].get<std::string>().c_str(), "%d %d", &t, &i), 2) << line;
      ++seen[{t, i}];
    }
  }
  // 4 x 1500 distinct pairs mean no line was lost; the counts below mean none was written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key.first << " " << key.second;
}

TEST(RateLimiter, AdmitsPerWindowAndHandsTheDroppedCountOnceToTheNextWindow) {
  auto clock = std::make_shared<runtime::ManualTime>();
  RateLimiter lim({.perWindow = 3, .window = 1s, .clock = clock});
  // Asks for n admissions at the current time and returns how many were allowed and the sum of the
  // dropped counts handed out.
  auto burst = [&](int n) {
    int logged = 0;
    uint64_t reported = 0;
    for (int i = 0; i < n; ++i) {
      auto a = lim.Admit();
      logged += a.log;
      reported += a.dropped;
    }
    return std::pair{logged, reported};
  };
  // Three pass and seven are left out, but nothing is reported yet: the count waits for the next
  // window.
  EXPECT_EQ(burst(10), std::pair(3, uint64_t{0}));
  clock->Advance(999ms);  // still the same window
  // Two more are left out, which makes nine.
  EXPECT_EQ(burst(2), std::pair(0, uint64_t{0}));
  clock->Advance(1ms);  // the next window: its first entry carries the 9 left out
  auto first = lim.Admit();
  EXPECT_TRUE(first.log);
  EXPECT_EQ(first.dropped, 9u);
  // The first admission used one of the three places, so two of these five pass and three are left
  // out.
  EXPECT_EQ(burst(5), std::pair(2, uint64_t{0}));
  clock->Advance(1h);  // quiet for long: the count is still reported, once
  EXPECT_EQ(burst(2), std::pair(2, uint64_t{3}));
  clock->Advance(1s);
  // The three were handed over in the previous window and nothing was dropped there, so the count
  // starts again from zero.
  EXPECT_EQ(burst(1), std::pair(1, uint64_t{0}));
}

}  // namespace
}  // namespace agent::logger
