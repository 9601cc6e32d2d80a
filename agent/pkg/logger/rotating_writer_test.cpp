/*
 * Runs RotatingWriter against real files in temporary directories and compares the names and
 * contents left on disk. Where a backup name or an age matters, a fixed ManualTime clock is passed
 * in, so the expected names can be written out literally. Rotation happens inside Write or Rotate,
 * while compression and clean-up run in the background, so tests that inspect backups call
 * WaitIdle first. Small size limits make a few bytes enough to trigger a rotation.
 */
#include "agent/pkg/logger/rotating_writer.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace agent::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using std::chrono::system_clock;
using tests::support::TempDir;
using tests::support::ReadFile;

// std::tm counts years from 1900 and months from 0, so 2026 and 12 become 126 and 11. timegm reads
// the fields as UTC; mktime would apply the machine's time zone and shift the expected names.
// std::tm has no milliseconds, so they are added afterwards.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm)) + milliseconds(ms);
}

// The tests never advance this clock, so all rotations of one writer see the same instant.
std::shared_ptr<const runtime::ManualTime> clockAt(system_clock::time_point t) {
  return std::make_shared<const runtime::ManualTime>(t);
}

// The stream closes on return, so the content is on disk before a writer opens the file. The
// parent directory must already exist.
void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// An open failure returns marker text, so the caller's comparison fails with a readable message.
// gzread gives 0 at the end and a negative value on error; both stop the loop, so a damaged file
// yields only what was decoded before the error.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// A set makes the unspecified order of directory iteration irrelevant, and comparing whole sets
// also catches files that should not be there.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The cases cover zero padding (7 ms becomes 007), a name without an extension, a name with two
// dots where only the last part is the extension, and a path without a directory.
TEST(RotatingWriterTest, BackupNames) {
  struct Case {
    std::string file;
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {"/var/log/qor/agent/qora.log", utc(2026, 12, 20, 18, 30, 57, 123),
       "/var/log/qor/agent/qora-2026-12-20T18-30-57.123.log"},
      {"/d/qora.log", utc(2026, 1, 2, 3, 4, 5, 0), "/d/qora-2026-01-02T03-04-05.000.log"},
      {"/d/qoru", utc(2026, 1, 2, 3, 4, 5, 7), "/d/qoru-2026-01-02T03-04-05.007"},
      {"/d/a.b.log", utc(2026, 1, 2, 3, 4, 5, 7), "/d/a.b-2026-01-02T03-04-05.007.log"},
      {"rel.log", utc(2026, 1, 2, 3, 4, 5, 999), "rel-2026-01-02T03-04-05.999.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(RotatingWriter::BackupName(c.file, c.t), c.want) << c.file;
}

TEST(RotatingWriterTest, CreatesDirectoriesThenAppendsAndCountsExistingSize) {
  TempDir dir;
  fs::path file = dir / "a/b/app.log";
  {
    RotatingWriter w({.fileName = file.string(), .maxSizeBytes = 10, .compress = false});
    ASSERT_TRUE(w.Write("12345\n"));
  }
  // The inner scope has destroyed the first writer by now, so the second one has to learn the size
  // from the file itself.
  EXPECT_EQ(ReadFile(file), "12345\n");

  // A new writer appends to the existing file and counts its 6 bytes against the limit.
  auto clock = clockAt(utc(2026, 12, 20, 18, 30, 57, 123));
  RotatingWriter w({.fileName = file.string(), .maxSizeBytes = 10, .compress = false, .time = clock});
  ASSERT_TRUE(w.Write("abc\n"));  // 10 bytes: at the limit, not past it
  // The writer is still open here, so the bytes must have reached the file by the time Write
  // returned.
  EXPECT_EQ(ReadFile(file), "12345\nabc\n");
  ASSERT_TRUE(w.Write("x\n"));  // would pass it: rotate first
  w.WaitIdle();
  EXPECT_EQ(ReadFile(file), "x\n");
  EXPECT_EQ(ReadFile(dir / "a/b/app-2026-12-20T18-30-57.123.log"), "12345\nabc\n");
}

// The file already holds 10 bytes, exactly the limit, and the first write would make it 14. The
// old content must therefore move to a backup before anything is appended.
TEST(RotatingWriterTest, RotatesOnOpenWhenExistingFileIsFull) {
  TempDir dir;
  fs::path file = dir / "app.log";
  writeFile(file, "123456789\n");
  auto clock = clockAt(utc(2026, 12, 20, 18, 30, 57, 5));
  RotatingWriter w({.fileName = file.string(), .maxSizeBytes = 10, .compress = false, .time = clock});
  ASSERT_TRUE(w.Write("new\n"));
  w.WaitIdle();
  EXPECT_EQ(ReadFile(file), "new\n");
  EXPECT_EQ(ReadFile(dir / "app-2026-12-20T18-30-57.005.log"), "123456789\n");
}

// The missing file after the refusal shows that the length is checked before the file is created.
// The 10-byte write then shows that the limit itself is allowed and that a refusal leaves the
// writer usable.
TEST(RotatingWriterTest, RefusesEntryLongerThanLimit) {
  TempDir dir;
  fs::path file = dir / "app.log";
  RotatingWriter w({.fileName = file.string(), .maxSizeBytes = 10, .compress = false});
  auto st = w.Write("0123456789A");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write length 11 exceeds maximum file size 10");
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(w.Write("0123456789"));
  EXPECT_EQ(ReadFile(file), "0123456789");
}

// With the clock standing still, the second and third backups would get the name of the first. The
// writer must move on to the next free millisecond, giving .123, .124 and .125, instead of
// overwriting. Both retention limits are off so that clean-up removes nothing.
TEST(RotatingWriterTest, RotationsInOneMillisecondKeepEveryBackup) {
  TempDir dir;
  fs::path file = dir / "app.log";
  auto clock = clockAt(utc(2026, 12, 20, 18, 30, 57, 123));
  RotatingWriter w({.fileName = file.string(), .maxSizeBytes = 4, .maxBackups = 0, .maxAgeDays = 0,
                    .compress = false, .time = clock});
  // Each write is 3 bytes, such as "a\na". Two would make 6, past the limit of 4, so every write
  // after the first rotates: four writes, three backups.
  for (std::string line : {"a\n", "b\n", "c\n", "d\n"}) ASSERT_TRUE(w.Write(line + line.substr(0, 1)));
  w.WaitIdle();
  EXPECT_EQ(names(dir.Path()), (std::set<std::string>{"app.log", "app-2026-12-20T18-30-57.123.log",
                                                      "app-2026-12-20T18-30-57.124.log",
                                                      "app-2026-12-20T18-30-57.125.log"}));
  EXPECT_EQ(ReadFile(dir / "app-2026-12-20T18-30-57.123.log"), "a\na");
  EXPECT_EQ(ReadFile(dir / "app-2026-12-20T18-30-57.125.log"), "c\nc");
  EXPECT_EQ(ReadFile(file), "d\nd");
}

TEST(RotatingWriterTest, CompressesBackupsAndLeftoversInBackground) {
  TempDir dir;
  fs::path file = dir / "app.log";
  // A plain backup left by a process that ended before compressing it.
  std::string leftover = "left over\n";
  writeFile(dir / "app-2026-12-19T10-00-00.000.log", leftover);

  std::string content;
  // Lines are at most 43 bytes, so the total stays under 90 KB, far below the 1 MiB limit; only
  // the explicit Rotate makes a backup. It is still large enough to need many rounds of the
  // 4096-byte buffer in gunzip.
  for (int i = 0; i < 2000; ++i) content += "{\"level\":\"info\",\"msg\":\"строка " + std::to_string(i) + "\"}\n";
  auto clock = clockAt(utc(2026, 12, 20, 18, 30, 57, 123));
  RotatingWriter w({.fileName = file.string(), .maxSizeBytes = 1 << 20, .time = clock});
  ASSERT_TRUE(w.Write(content));
  ASSERT_TRUE(w.Rotate());
  ASSERT_TRUE(w.Write("after\n"));
  w.WaitIdle();

  // The exact set also proves that the plain backups are gone once their .gz files exist.
  EXPECT_EQ(names(dir.Path()), (std::set<std::string>{"app.log", "app-2026-12-19T10-00-00.000.log.gz",
                                                      "app-2026-12-20T18-30-57.123.log.gz"}));
  EXPECT_EQ(gunzip(dir / "app-2026-12-20T18-30-57.123.log.gz"), content);
  EXPECT_EQ(gunzip(dir / "app-2026-12-19T10-00-00.000.log.gz"), leftover);
  EXPECT_EQ(ReadFile(file), "after\n");
}

// The 30-day limit falls at 2026-11-20T18:30:57.123, between the premade backups of 21 and 19
// November. In "both", the count of 3 keeps the new backup, the 19 December pair and 21 November,
// and the age limit removes none of these.
TEST(RotatingWriterTest, RetentionByCountAndAge) {
  auto now = utc(2026, 12, 20, 18, 30, 57, 123);
  struct Case {
    std::string name;
    int maxBackups;
    int maxAgeDays;
    std::set<std::string> want;  // backups left besides app.log and the unrelated files
  } cases[] = {
      // The rotation's own backup plus the newest premade one; a plain file and its .gz count once.
      {"count", 2, 0, {"app-2026-12-20T18-30-57.123.log", "app-2026-12-19T00-00-00.000.log",
                       "app-2026-12-19T00-00-00.000.log.gz"}},
      {"age", 0, 30, {"app-2026-12-20T18-30-57.123.log", "app-2026-12-19T00-00-00.000.log",
                      "app-2026-12-19T00-00-00.000.log.gz", "app-2026-11-21T00-00-00.000.log.gz"}},
      {"both", 3, 30, {"app-2026-12-20T18-30-57.123.log", "app-2026-12-19T00-00-00.000.log",
                       "app-2026-12-19T00-00-00.000.log.gz", "app-2026-11-21T00-00-00.000.log.gz"}},
      {"neither", 0, 0, {"app-2026-12-20T18-30-57.123.log", "app-2026-12-19T00-00-00.000.log",
                         "app-2026-12-19T00-00-00.000.log.gz", "app-2026-11-21T00-00-00.000.log.gz",
                         "app-2026-11-19T00-00-00.000.log", "app-2025-01-01T00-00-00.000.log.gz"}},
  };
  // These share the directory but do not parse as backups: a different base, no timestamp, and
  // month 13. Clean-up must leave them alone under every setting.
  const std::set<std::string> unrelated = {"other.txt", "app-notatime.log", "app-2026-13-01T00-00-00.000.log"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* n : {"app-2026-12-19T00-00-00.000.log", "app-2026-12-19T00-00-00.000.log.gz",
                          "app-2026-11-21T00-00-00.000.log.gz",  // 29.8 days old
                          "app-2026-11-19T00-00-00.000.log",     // 31.8 days old
                          "app-2025-01-01T00-00-00.000.log.gz"}) {
      // All of these files are created just now, so the ages in the table can come only from the
      // timestamps in their names, not from modification times.
      writeFile(dir / n, "old\n");
    }
    for (const auto& n : unrelated) writeFile(dir / n, "keep\n");
    auto clock = clockAt(now);
    RotatingWriter w({.fileName = (dir / "app.log").string(), .maxSizeBytes = 1 << 20, .maxBackups = c.maxBackups,
                      .maxAgeDays = c.maxAgeDays, .compress = false, .time = clock});
    ASSERT_TRUE(w.Write("current\n"));
    // The limit is far above the 8 bytes written, so this call makes the only rotation. It also
    // leaves a new app.log, which the expected set includes although nothing is written
    // afterwards.
    ASSERT_TRUE(w.Rotate());
    w.WaitIdle();
    std::set<std::string> want = c.want;
    want.insert("app.log");
    want.insert(unrelated.begin(), unrelated.end());
    EXPECT_EQ(names(dir.Path()), want);
  }
}

TEST(RotatingWriterTest, WriteAfterCloseReopensAndAppends) {
  TempDir dir;
  fs::path file = dir / "app.log";
  RotatingWriter w({.fileName = file.string(), .compress = false});
  ASSERT_TRUE(w.Write("one\n"));
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Close());  // a second close is harmless
  ASSERT_TRUE(w.Write("two\n"));
  EXPECT_EQ(ReadFile(file), "one\ntwo\n");
}

// The parent path is a regular file, so the directory cannot be created. The second pass checks
// that a failed open is tried and reported again, not remembered as an open file.
TEST(RotatingWriterTest, ReportsOpenFailure) {
  TempDir dir;
  writeFile(dir / "blocker", "a file where a directory should be");
  RotatingWriter w({.fileName = (dir / "blocker/app.log").string(), .compress = false});
  for (int i = 0; i < 2; ++i) {
    auto st = w.Write("x\n");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("Not a directory"), std::string::npos) << st.error().Text();
  }
}

}  // namespace
}  // namespace agent::logger
