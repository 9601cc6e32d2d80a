/*
 * Exercises the agent runtime library through its public calls: text forms of durations, floats,
 * times and JSON, chained errors, contexts, channels, wait groups, guarded threads, child
 * processes, clocks, files and memory release. Table-driven cases compare exact strings, so a
 * change of one character in a text shows up here. Concurrency tests pair a short pause with a
 * much longer limit, which keeps the outcome from depending on scheduling. Some tests change state
 * shared by the process or thread, such as the TZ variable and the signal mask, and have to clear
 * it again for the tests that follow.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include "agent/pkg/runtime/chan.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/process.h"
#include "agent/pkg/runtime/error.h"
#include "agent/pkg/runtime/files.h"
#include "agent/pkg/runtime/memory.h"
#include "agent/pkg/runtime/task.h"
#include "agent/pkg/runtime/text.h"
#include "agent/pkg/runtime/wait_group.h"
#include "tests/support/test_support.h"

using namespace agent::runtime;
using namespace std::chrono_literals;

// Units below the largest one stay even when zero, so 3600s gives "1h0m0s", while trailing zeros
// of a fraction are dropped: 120500ms is two minutes and half a second, hence "2m0.5s".
TEST(Duration, GoTextForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {5s, "5s"},
      {18639596365ns, "18.639596365s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {120500ms, "2m0.5s"},
      {-5s, "-5s"},
      {100h + 1s, "100h0m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// The rows around INT64_MAX fix both ends of the range: 9223372036854775807ns is the largest
// accepted value and one more is refused, yet the same digits pass with a minus sign because
// INT64_MIN reaches one further.
TEST(Duration, ParsesGoTextsAndRoundTrips) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"5m0s", 5min},
      {"0", 0ns},
      {"0s", 0ns},
      {"1.5h", 90min},
      {"-300ms", -300ms},
      {"+2h45m", 165min},
      {"1.5\xC2\xB5s", 1500ns},
      {"10us", 10us},
      {"2m0.5s", 120500ms},
      {".5s", 500ms},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"9223372036854775808ns", std::nullopt},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"5 m", std::nullopt},
      {"m", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"3000000h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  for (std::chrono::nanoseconds d : std::initializer_list<std::chrono::nanoseconds>{1ns, 1500us, 18639596365ns, 90s, 3600s, -5s, 100h + 1s}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
  }
}

// The choice of form depends on the decimal exponent: 100000 (exponent 5) and 0.0001 (exponent -4)
// stay plain, while 1e6 and 0.00001 fall just outside and are written with one.
TEST(Float, GoValueForm) {
  EXPECT_EQ(FormatFloat(3.5), "3.5");
  EXPECT_EQ(FormatFloat(100000), "100000");
  EXPECT_EQ(FormatFloat(1e6), "1e+06");
  EXPECT_EQ(FormatFloat(1234567), "1.234567e+06");
  EXPECT_EQ(FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001), "1e-05");
  EXPECT_EQ(FormatFloat(0), "0");
}

TEST(Json, EscapesLikeOurPeers) {
  // An ordered_json keeps insertion order, so "b" comes out before "a"; the plain json further
  // down sorts its keys and puts "a" first.
  nlohmann::ordered_json j;
  j["b"] = "<a&b>\xE2\x80\xA8";
  j["a"] = 1;
  EXPECT_EQ(MarshalJSON(j), R"({"b":"\u003ca\u0026b\u003e\u2028","a":1})");
  nlohmann::json bad = std::string("a\xff\n");
  EXPECT_EQ(MarshalJSON(bad), R"("a\ufffd\n")");
  // 3.0 loses its fraction and 1e6 is written out in full; 1e21 and 1e-7 lie outside the plain
  // range of the JSON writer and take an exponent.
  nlohmann::json nums = {3.0, 2.5, 1e6, 1e21, 1e-7, -0.25, 7};
  EXPECT_EQ(MarshalJSON(nums), "[3,2.5,1000000,1e+21,1e-07,-0.25,7]");
  nlohmann::json sorted = {{"b", 1}, {"a", "\xD0\x9F"}};
  EXPECT_EQ(MarshalJSON(sorted), "{\"a\":\"\xD0\x9F\",\"b\":1}");
}

TEST(Time, Rfc3339RoundTrip) {
  // POSIX TZ strings count hours west of Greenwich, so "UTC-3" is three hours ahead, +03:00. tzset
  // makes the C library take up the change, since localtime_r need not reread the variable itself.
  setenv("TZ", "UTC-3", 1);
  tzset();
  std::chrono::system_clock::time_point t;
  ASSERT_TRUE(ParseRFC3339("2026-12-20T21:30:57+03:00", t));
  EXPECT_EQ(FormatRFC3339Local(t), "2026-12-20T21:30:57+03:00");
  ASSERT_TRUE(ParseRFC3339("2026-12-20T18:30:57.25Z", t));
  EXPECT_EQ(FormatRFC3339Local(t), "2026-12-20T21:30:57+03:00");
  // A space in place of T and a missing zone are both refused, and t keeps its earlier value,
  // which the UTC check below relies on.
  EXPECT_FALSE(ParseRFC3339("2026-12-20 18:30:57Z", t));
  EXPECT_FALSE(ParseRFC3339("2026-12-20T18:30:57", t));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Local(t), "2026-12-20T18:30:57Z");
  unsetenv("TZ");
  tzset();
}

// Past 2038 and before 1901, where a 32-bit time_t (the terminals') ends.
TEST(Time, DatesBeyondThirtyTwoBitTimeT) {
  using namespace std::chrono;
  setenv("TZ", "UTC-3", 1);
  tzset();
  system_clock::time_point t;
  ASSERT_TRUE(ParseRFC3339("2100-01-01T00:00:00.5Z", t));
  EXPECT_EQ(t.time_since_epoch(), seconds(4102444800) + milliseconds(500));
  EXPECT_EQ(FormatRFC3339Local(t), "2100-01-01T03:00:00+03:00");
  // The first 34 characters end at "m="; what follows is the monotonic reading, which differs from
  // run to run.
  EXPECT_EQ(FormatGoTime(t, steady_clock::now()).substr(0, 34), "2100-01-01 03:00:00.5 +0300 UTC m=");
  ASSERT_TRUE(ParseRFC3339("1900-01-01T00:00:00+03:00", t));
  EXPECT_EQ(t.time_since_epoch(), seconds(-2208999600));
  EXPECT_EQ(FormatRFC3339Local(t), "1900-01-01T00:00:00+03:00");
  // February 2038 has 28 days, so day 30 is 2 March, and 23:59:60 rolls on to midnight of 3 March
  // UTC, shown as 03:00 local time.
  ASSERT_TRUE(ParseRFC3339("2038-02-30T23:59:60Z", t)) << "days and seconds carry over";
  EXPECT_EQ(FormatRFC3339Local(t), "2038-03-03T03:00:00+03:00");
  EXPECT_FALSE(ParseRFC3339("2262-04-12T00:00:00Z", t)) << "beyond the clock's range";
  EXPECT_FALSE(ParseRFC3339("1677-09-21T00:00:00Z", t));
  unsetenv("TZ");
  tzset();
}

TEST(Error, WrapAndMatchThroughChain) {
  struct Code : Error::Payload {
    int code = 7;
  };
  Error root("root", std::make_shared<Code>());
  Error mid = Error::Wrap("mid: {}", root);
  Error top = Error::Wrap("top: {}", mid);
  EXPECT_EQ(top.Text(), "top: mid: root");
  EXPECT_TRUE(top.Is(root));
  EXPECT_FALSE(root.Is(top));
  ASSERT_NE(top.As<Code>(), nullptr);
  EXPECT_EQ(top.As<Code>()->code, 7);
  EXPECT_FALSE(Error("root").Is(root)) << "equal text is not the same error";
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  std::atomic<int> fired{0};
  auto reg = child.OnCancel([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err().has_value());
  // The init-capture copies the cancel function, since a structured binding cannot be captured by
  // its plain name before C++20.
  std::thread t([c = cancel] { std::this_thread::sleep_for(20ms); c(); });
  child.Wait();
  t.join();
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_EQ(fired.load(), 1);
  // Children of a finished context are finished at birth.
  auto [late, c3] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  (void)cancelChild;
  (void)c3;
}

TEST(Context, DeadlineIsInheritedAndReported) {
  // Long enough that a test thread held off the CPU on a loaded machine still looks before it.
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 500ms);
  auto [child, cc] = Context::WithCancel(parent);
  EXPECT_FALSE(child.WaitFor(1ms));
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  auto st = child.Sleep(1s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded()));
  (void)cancel;
  (void)cc;
}

TEST(WaitGroup, WaitsForAllAndTimesOut) {
  WaitGroup wg;
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(10ms));
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(5s));
  // The threads hold wg by reference, so they must finish before it leaves scope, even though the
  // wait has already succeeded.
  a.join();
  b.join();
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread s([&] {
    EXPECT_EQ(ch.Send(42), ChanStatus::Ok);
    // Set after Send returns, so the flag shows when the sender was released and not when it
    // began.
    sent = true;
  });
  // A sender that starts late leaves the flag false as well, so a slow machine cannot make the
  // next check fail.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load()) << "no receiver yet";
  auto [v, st] = ch.Recv();
  s.join();
  EXPECT_EQ(st, ChanStatus::Ok);
  EXPECT_EQ(*v, 42);
  EXPECT_TRUE(sent.load());
}

TEST(Chan, GivingUpWithdrawsTheValue) {
  Chan<int> ch(0);
  // With no buffer and no receiver the send times out. The next receive must find nothing, or the
  // value would be delivered after its sender was told that it had not gone through.
  EXPECT_EQ(ch.Send(1, Context::Background(), 20ms), ChanStatus::Timeout);
  EXPECT_FALSE(ch.TryRecv().has_value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] { std::this_thread::sleep_for(20ms); c(); });
  auto [v, st] = ch.Recv(ctx);
  t.join();
  EXPECT_EQ(st, ChanStatus::Canceled);
  EXPECT_FALSE(v.has_value());
}

TEST(Chan, BufferedCloseDrainsThenReportsClosed) {
  // With room for two, "a" and "b" fit and "c" is turned away, both at once and after a 10ms wait.
  // Closing keeps the stored values readable in order and reports Closed once they are gone.
  Chan<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Send("c", Context::Background(), 10ms), ChanStatus::Timeout);
  ch.Close();
  EXPECT_EQ(*ch.Recv().first, "a");
  EXPECT_EQ(*ch.Recv().first, "b");
  EXPECT_EQ(ch.Recv().second, ChanStatus::Closed);
  EXPECT_EQ(ch.Send("d"), ChanStatus::Closed);
}

TEST(Task, CrashReachesHandlerWithText) {
  std::string seen;
  std::thread t = Spawn([] { throw Panic("boom"); },
                        [&](const std::exception_ptr& e) { seen = CrashText(e) + "|" + (CrashStack(e).empty() ? "" : "stack"); });
  t.join();
  EXPECT_EQ(seen, "boom|stack");
}

TEST(Task, ThrownErrorValueKeepsItsText) {
  std::string seen;
  RunGuarded([] { throw Error("disk full"); }, [&](const std::exception_ptr& e) { seen = CrashText(e); });
  EXPECT_EQ(seen, "disk full");
}

TEST(Process, ChildStartsWithStopSignalsUnblockedAndOutputCaptured) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A child inherits the signal mask through fork and exec, so blocking both signals here shows
  // whether RunProcess clears the mask: grep, started by the shell, reports its own SigBlk, which
  // must be zero.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto res = RunProcess({"sh", "-c", "grep SigBlk /proc/self/status; exit 3"});
  // Restored before the first ASSERT, which could leave the function early with the signals still
  // blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(res->exited);
  EXPECT_EQ(res->exitCode, 3);
  EXPECT_EQ(res->out, "SigBlk:\t0000000000000000\n");
  // A program that cannot be started is an error with a SpawnError payload, not a result with an
  // exit code.
  auto missing = RunProcess({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().As<SpawnError>(), nullptr);
  EXPECT_EQ(missing.error().Text(), "fork/exec /nonexistent/program: no such file or directory");
}

TEST(Process, CapturesBothOutputsAndRunsInTheGivenDirectory) {
  ProcessOptions opts;
  opts.captureStderr = true;
  opts.dir = "/";
  auto res = RunProcess({"sh", "-c", "pwd; echo oops >&2; exit 4"}, opts);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->out, "/\n");
  EXPECT_EQ(res->err, "oops\n");
  EXPECT_TRUE(res->exited);
  EXPECT_EQ(res->exitCode, 4);
  EXPECT_FALSE(res->canceled);
}

TEST(Process, CancelKillsTheWholeGroupEvenWhenADescendantHoldsTheOutput) {
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ProcessOptions opts;
    opts.ctx = ctx;
    opts.captureStdout = capture;
    std::thread canceler([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // The background sleep keeps standard output open after its parent is gone.
    auto res = RunProcess({"sh", "-c", "sleep 30 & echo started; wait"}, opts);
    canceler.join();
    ASSERT_TRUE(res) << res.error().Text();
    // The sleep would hold captured output open for 30s, so a run that waited for it would miss
    // this limit by far.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(res->canceled);
    EXPECT_FALSE(res->exited);
    EXPECT_EQ(res->signal, SIGKILL);
    if (capture) {
      EXPECT_EQ(res->out, "started\n");
    }
  }
  // A deadline ends the run as a cancel does.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  ProcessOptions opts;
  opts.ctx = ctx;
  auto res = RunProcess({"sleep", "30"}, opts);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->canceled);
  cancel();
}

TEST(Clock, ManualTimeMovesBothReadingsTogether) {
  ManualTime t;
  auto w0 = t.Wall();
  auto m0 = t.Mono();
  t.Advance(90s);
  EXPECT_EQ(t.Wall() - w0, 90s);
  EXPECT_EQ(t.Mono() - m0, 90s);
  t.SetWall(w0);
  EXPECT_EQ(t.Wall(), w0);
  EXPECT_EQ(t.Mono() - m0, 90s);  // a wall-clock step does not move the monotonic clock
}

TEST(Clock, RandomSourcesStayInRange) {
  FixedRandom fixed({0.0, 0.5, 1.0});
  EXPECT_EQ(fixed.Below(10), 0);
  EXPECT_EQ(fixed.Below(10), 5);
  EXPECT_EQ(fixed.Below(10), 9);  // 1.0 is clamped below the range's end
  EXPECT_EQ(fixed.Below(10), 0);  // cycles
  EXPECT_EQ(fixed.Below(0), 0);
  auto sys = SystemRandom();
  for (int i = 0; i < 1000; ++i) {
    auto v = sys->Below(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    auto u = sys->Unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  EXPECT_LT(SystemTime()->Wall() - std::chrono::system_clock::now(), 1s);
}

TEST(Files, UnderRootJoinsWithoutDoubledSeparators) {
  struct Case {
    const char *root, *path, *want;
  };
  // A root of "/", "//" or "" leaves the absolute path as it is; otherwise trailing slashes of the
  // root are dropped and a relative path such as "dev" gets one separator.
  for (const Case& c : std::initializer_list<Case>{{"/", "/proc/stat", "/proc/stat"},
                                                   {"", "/proc/stat", "/proc/stat"},
                                                   {"/fixture", "/proc/stat", "/fixture/proc/stat"},
                                                   {"/fixture//", "/proc/stat", "/fixture/proc/stat"},
                                                   {"/fixture", "dev", "/fixture/dev"},
                                                   {"//", "/etc/hosts", "/etc/hosts"}}) {
    EXPECT_EQ(UnderRoot(c.root, c.path), c.want) << c.root << " + " << c.path;
  }
}

TEST(Files, WholeFileReadsAndErrorTexts) {
  tests::support::TempDir tmp("qor-files");
  const std::string dir = tmp.Str(), file = dir + "/f";
  std::string big(100000, 'x');
  big[99999] = '\n';
  ASSERT_TRUE(tests::support::WriteFile(file, big));
  auto got = ReadWholeFile(file);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big) << "longer than one read";
  EXPECT_EQ(ReadWholeFile(dir + "/none").error().Text(), "open " + dir + "/none: no such file or directory");
  // Linux lets a directory be opened for reading and then fails the read with EISDIR, hence "read"
  // and not "open" in the text.
  EXPECT_EQ(ReadWholeFile(dir).error().Text(), "read " + dir + ": is a directory");
  EXPECT_EQ(StrError(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

TEST(Chan, RecvAnyTakesFromWhicheverChannelIsReady) {
  Chan<int> a(1), b(1);
  int got = 0;
  ASSERT_TRUE(b.TrySend(7));
  EXPECT_EQ(RecvAny<int>(Context::Background(), {&a, &b}, &got), 1u);
  EXPECT_EQ(got, 7);

  // A value sent later wakes the wait; an unbuffered sender is released by the take.
  Chan<int> handoff(0);
  std::thread t([&] { EXPECT_EQ(handoff.Send(3), ChanStatus::Ok); });
  EXPECT_EQ(RecvAny<int>(Context::Background(), {&a, &handoff}, &got), 1u);
  EXPECT_EQ(got, 3);
  t.join();

  // Earlier channels win when both are ready.
  ASSERT_TRUE(a.TrySend(1));
  ASSERT_TRUE(b.TrySend(2));
  EXPECT_EQ(RecvAny<int>(Context::Background(), {&a, &b}, &got), 0u);
  EXPECT_EQ(got, 1);

  // Nothing when the context ends or the time-out passes first.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread c([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  EXPECT_FALSE(RecvAny<int>(ctx, {&a}).has_value());
  c.join();
  EXPECT_FALSE(RecvAny<int>(Context::Background(), {&a}, nullptr, 20ms).has_value());
  EXPECT_EQ(b.TryRecv(), 2);  // untouched by the failed waits
}

namespace {
// Scans the rollup word by word for "Anonymous:" and reads the number after it; -1 means the entry
// was not found. A sanitizer build leaves out the test body that calls this, hence maybe_unused.
[[maybe_unused]] long anonymousKiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long kib = -1;
  while (in >> key) {
    if (key == "Anonymous:") {
      in >> kib;
      break;
    }
  }
  return kib;
}
}  // namespace

TEST(Memory, ReleaseFreedMemoryReturnsThePagesOfFreedSmallBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed blocks";
#else
  // 32 MiB in small blocks, with one block after them that stays: the heap cannot shrink from
  // its top, so freeing them leaves their pages with the process.
  constexpr size_t kBlock = 256, kCount = (32u << 20) / kBlock;
  std::vector<void*> blocks(kCount);
  for (auto& b : blocks) {
    b = std::malloc(kBlock);
    // Writing to the blocks makes the kernel back them with real pages, which is what the
    // Anonymous figure counts.
    std::memset(b, 1, kBlock);
    asm volatile("" : : "r"(b) : "memory");  // the blocks are really made and written
  }
  void* pin = std::malloc(kBlock);
  asm volatile("" : : "r"(pin) : "memory");
  for (void* b : blocks) std::free(b);
  // The pointer table is released before the first reading, so the difference measured comes from
  // the small blocks.
  std::vector<void*>().swap(blocks);
  const long held = anonymousKiB();
  ASSERT_GT(held, 0);
  EXPECT_TRUE(ReleaseFreedMemory());
  const long after = anonymousKiB();
  // 16 * 1024 KiB is 16 MiB, half of what was freed, which leaves a margin for pages that are
  // still partly in use.
  EXPECT_GT(held - after, 16 * 1024) << "held " << held << " KiB, after " << after << " KiB";
  std::free(pin);
#endif
}

TEST(Memory, FixedThresholdsGiveBackTheFreedTopAfterALargeBlock) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed blocks";
#else
  if (!FixMallocThresholds()) GTEST_SKIP() << "the environment sets the allocator's thresholds";
  // A large block, mapped and freed: left to itself glibc would now keep a freed heap top of up
  // to twice its size.
  void* big = std::malloc(8u << 20);
  std::memset(big, 1, 8u << 20);
  asm volatile("" : : "r"(big) : "memory");
  std::free(big);

  const size_t before = mallinfo2().arena;
  std::vector<void*> blocks(64);
  // 64 blocks of 32 KiB make 2 MiB, and one block is small enough to come from the heap instead of
  // a mapping of its own.
  for (auto& b : blocks) {
    b = std::malloc(32 * 1024);
    std::memset(b, 1, 32 * 1024);
    asm volatile("" : : "r"(b) : "memory");
  }
  const size_t grown = mallinfo2().arena;
  // Freed from last to first, so that the free space grows downward from the top of the heap, the
  // part that can be handed back.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  const size_t after = mallinfo2().arena;
  // Half of the 2 MiB is enough here, as free chunks already in the heap may serve some of the
  // requests.
  ASSERT_GE(grown, before + (1u << 20));  // the blocks came from the heap
  EXPECT_LT(after, before + (256u << 10)) << "heap " << before << " -> " << grown << " -> " << after;
#endif
}

