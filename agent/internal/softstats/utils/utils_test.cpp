/*
 * Checks the host inspection helpers (file hashing, line splitting, command running, process
 * lookup, path joining) and the time text used in logs. Inputs are either files written into a
 * temporary directory per test or the prepared device tree at kDevice, reached by passing its path
 * as the Host root. Failures come back in the result object, so error cases compare the exact
 * error text. The file line reader is judged against the in-memory one, whose own expectations are
 * written out literally.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/softstats/utils/command.h"
#include "agent/internal/softstats/utils/hash.h"
#include "agent/internal/softstats/utils/host.h"
#include "agent/internal/softstats/utils/process.h"
#include "agent/internal/softstats/testdata/fixture.h"
#include "agent/pkg/runtime/text.h"

namespace fs = std::filesystem;
using namespace agent::softstats::utils;
using agent::softstats::testing::kDevice;
using agent::softstats::testing::TempDir;

TEST(CalculateFileHash, HashesContentAcrossBufferBoundaries) {
  TempDir dir;
  // The digests of "abc" and of empty input are the well-known SHA-256 values, in lower-case hex.
  EXPECT_EQ(*CalculateFileHash(dir.write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*CalculateFileHash(dir.write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 200 000 bytes of 'a': several buffers and a short last read.
  std::string big(200000, 'a');
  std::string path = dir.write("big", big);
  std::string ref;
  {
    // The system's sha256sum serves as an independent reference for the large file.
    FILE* p = popen(("sha256sum " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[65];
    // sha256sum prints 64 hex digits before the file name. Only those are read, and the explicit
    // length below makes a terminator unnecessary.
    ASSERT_EQ(fread(buf, 1, 64, p), 64u);
    ref.assign(buf, 64);
    pclose(p);
  }
  EXPECT_EQ(*CalculateFileHash(path), ref);
}

TEST(CalculateFileHash, ReportsOpenAndReadErrors) {
  TempDir dir;
  const std::string missing = (dir.path / "missing").string();
  auto r = CalculateFileHash(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + missing + ": no such file or directory");

  // On Linux a directory can be opened read-only and fails only when read, so the error must start
  // with "read" where the missing file gave "open".
  auto d = CalculateFileHash(dir.path.string());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "read " + dir.path.string() + ": is a directory");
}

TEST(ScanLines, SplitsLikeALineReader) {
  std::vector<std::string> got;
  auto collect = [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  };
  // "\r\n" and "\n" both end a line, an empty line is kept, and the unterminated "c" is still
  // delivered.
  EXPECT_TRUE(ScanLines("a\r\nb\n\nc", collect));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));

  got.clear();
  // A final line feed ends the last line and does not add an empty one after it.
  EXPECT_TRUE(ScanLines("x\n", collect));
  EXPECT_EQ(got, (std::vector<std::string>{"x"}));

  // The largest line that fits has room for its line feed; one byte more stops the reader
  // after the lines before it.
  got.clear();
  std::string fits(kMaxLineSize - 1, 'f');
  EXPECT_TRUE(ScanLines("a\n" + fits + "\nb\n", collect));
  EXPECT_EQ(got.size(), 3u);
  got.clear();
  // collect never asks to stop, so false here can only mean that the line was too long.
  EXPECT_FALSE(ScanLines("a\n" + std::string(kMaxLineSize, 'f') + "\nb\n", collect));
  EXPECT_EQ(got, (std::vector<std::string>{"a"}));
}

// The file reader must split exactly as the in-memory one, also where lines and "\r\n" straddle
// the pieces it reads, and stop where the callback stops it.
TEST(ScanFileLines, MatchesScanLinesAcrossReadBoundaries) {
  TempDir dir;
  // The "\r\n" cases place their bytes around offset k. In "cr last in a read", k-3 bytes of 'p',
  // a line feed and 'q' put '\r' at offset k-1 and its '\n' at offset k, so a piece of k bytes
  // ends between the two.
  const size_t k = kMaxLineSize;
  const std::string fits(k - 1, 'f');
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"small", "a\r\nb\n\nc"},
      {"final feed", "x\n"},
      {"largest line", "a\n" + fits + "\nb\n"},
      {"largest unterminated", "a\n" + fits},
      {"too long", "a\n" + std::string(k, 'f') + "\nb\n"},
      {"too long unterminated", "a\n" + std::string(k, 'f')},
      {"crlf split by a read", std::string(k - 2, 'p') + "\n" + "q\r\nr"},
      {"cr last in a read", std::string(k - 3, 'p') + "\n" + "q\r" + "\nend\n"},
      {"many pieces", [] {
         std::string s;
         // Adds up to 858,890 bytes in lines of 25 to 29 bytes.
         for (int i = 0; i < 30000; ++i) s += "/usr/share/doc/pkg/file" + std::to_string(i) + "\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    // Stops after the first line, after the third, or not at all, since no case has 2^30 lines.
    for (size_t stopAfter : {size_t{1}, size_t{3}, size_t{1} << 30}) {
      std::vector<std::string> want, got;
      auto collect = [stopAfter](std::vector<std::string>& into) {
        // Returning false ends the scan, and the line that reached the limit has already been
        // stored.
        return [&into, stopAfter](std::string_view l) {
          into.emplace_back(l);
          return into.size() < stopAfter;
        };
      };
      const bool wantOk = ScanLines(c.content, collect(want));
      auto r = ScanFileLines(dir.write("f", c.content), collect(got));
      // A too long line or an early stop is not an error of the file reader: the result holds a
      // value, and that bool must equal what ScanLines returned.
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, wantOk) << c.name << " stop " << stopAfter;
      EXPECT_EQ(got, want) << c.name << " stop " << stopAfter;
    }
  }
  auto missing = ScanFileLines((dir.path / "none").string(), [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir.path / "none").string() + ": no such file or directory");
}

TEST(RunCommand, CapturesOutputAndReportsFailures) {
  TempDir dir;
  // Prints each argument followed by '|', which shows where one ends. The text sent to stderr must
  // not appear in the captured output.
  dir.write("bin/talk", "#!/bin/sh\nprintf '%s|' \"$@\"\necho err >&2\n", true);
  dir.write("bin/fail", "#!/bin/sh\necho partial\nexit 3\n", true);
  dir.write("bin/die", "#!/bin/sh\nkill -9 $$\n", true);
  dir.write("bin/plain", "not executable");
  // A directory usually has execute bits too, so the lookup must also check the file type.
  fs::create_directories(dir.path / "bin/subdir");
  Host host;
  // The first entry is never created; the search has to go on to the second.
  host.SearchPath = (dir.path / "empty").string() + ":" + (dir.path / "bin").string();

  // "${Package}" and the line feed must arrive unchanged and "two words" as one argument, so no
  // shell may interpret them.
  auto out = RunCommand(host, "talk", {"-f=${Package}|\n", "two words"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "-f=${Package}|\n|two words|");

  struct Case {
    std::string name, error;
  } cases[] = {
      {"fail", "exit status 3"},
      {"die", "signal: killed"},
      {"plain", "exec: \"plain\": executable file not found in $PATH"},
      {"subdir", "exec: \"subdir\": executable file not found in $PATH"},
      {"nowhere", "exec: \"nowhere\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    // "fail" writes "partial" before exiting with 3, yet the result is an error.
    auto r = RunCommand(host, c.name, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST(ListProcesses, FollowsPidOrderAndSkipsUnreadableNames) {
  Host host{kDevice, ""};
  auto procs = ListProcesses(host);
  ASSERT_TRUE(procs) << procs.error().Text();
  std::vector<std::pair<int, std::string>> got;
  for (const auto& p : *procs) got.emplace_back(p.Pid, p.Name);
  // Numeric order (9 before 10 before 100); 300 has no status; a name cut at 15 bytes is
  // completed from its command line.
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{1, "systemd"},
                                                          {2, "kthreadd"},
                                                          {9, "sshd"},
                                                          {10, "ssh-agent"},
                                                          {100, "Foo-Daemon"},
                                                          {200, "pos-cash-register-service"}}));
}

TEST(FindProcessByName, FirstContainingMatchIgnoringCase) {
  Host host{kDevice, ""};
  struct Case {
    std::string name, pid;
  } cases[] = {
      {"ssh", "9"},            // sshd comes before ssh-agent
      {"ssh-agent", "10"},
      {"FOO", "100"},          // compared in lower case
      {"pos-cash-register-service", "200"},
      {"libbar", ""},
  };
  for (const auto& c : cases) {
    auto r = FindProcessByName(c.name, host);
    // Finding no match is a success with an empty pid, as for "libbar".
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.pid) << c.name;
  }

  TempDir empty;
  // This root has no /proc, so listing fails and the error gains a prefix.
  auto r = FindProcessByName("ssh", Host{empty.path.string(), ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ошибка при поиске процессов: open " + empty.path.string() +
                                  "/proc: no such file or directory");
}

// The cache log lines show times this way.
TEST(FormatGoTime, NaturalTimeText) {
  using namespace std::chrono;
  // "YYYY-MM-DD hh:mm:ss[.frac] +hhmm ZONE m=+s.nnnnnnnnn"
  auto parse = [](const std::string& text, std::string& frac, std::string& mono) {
    int y, mo, d, h, mi, s, off;
    char zone[32], monoBuf[64], fracBuf[16] = "";
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return false;
    // The zero-padded date and time take 19 characters, as in "2024-03-05 07:08:09"; the optional
    // fraction starts right after.
    const char* rest = text.c_str() + 19;
    if (*rest == '.') {
      // The widths 15, 31 and 63 leave room for the terminating NUL in each buffer.
      if (std::sscanf(rest, ".%15[0-9] %d %31s m=%63s", fracBuf, &off, zone, monoBuf) != 4) return false;
    } else if (std::sscanf(rest, " %d %31s m=%63s", &off, zone, monoBuf) != 3) {
      return false;
    }
    frac = fracBuf;
    mono = monoBuf;
    return true;
  };
  std::string frac, mono;
  const auto wall = system_clock::time_point(seconds(1709622489)) + nanoseconds(120000000);
  const std::string text = agent::runtime::FormatGoTime(wall, steady_clock::now());
  ASSERT_TRUE(parse(text, frac, mono)) << text;
  EXPECT_EQ(frac, "12");  // trailing zeros dropped
  // The shortest valid text is 12 characters: sign, one digit, point and nine digits. This also
  // keeps the index size - 10 below in range.
  ASSERT_EQ(mono.size() > 11, true) << mono;
  EXPECT_EQ(mono[0], '+');
  EXPECT_EQ(mono[mono.size() - 10], '.');  // nine fractional digits

  const std::string whole = agent::runtime::FormatGoTime(system_clock::time_point(seconds(1709622489)), steady_clock::now());
  ASSERT_TRUE(parse(whole, frac, mono)) << whole;
  // A whole second has neither a point nor digits, so fracBuf keeps its initial empty string.
  EXPECT_EQ(frac, "");
}

TEST(Host, JoinKeepsSystemPathsAtTheRealRoot) {
  EXPECT_EQ(Host{}.Join("/etc/os-release"), "/etc/os-release");
  // The root's trailing slash must not be doubled in the joined path.
  EXPECT_EQ((Host{"/tmp/dev/", ""}.Join("/proc")), "/tmp/dev/proc");
}
