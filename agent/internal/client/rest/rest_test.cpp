#include "agent/internal/client/rest/rest.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "agent/pkg/logger/capture_sink.h"
#include "tests/support/standin.h"
#include "tests/support/test_support.h"

// C linkage at global scope keeps the symbol unmangled, so that it equals the string the last test
// passes to dlsym.
extern "C" int _gnutls_global_init_skip();

namespace agent::client::rest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Context;

// One stand-in (registration server only) for the whole suite; each test scripts its answers.
class RestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tests::support::StandinOptions o;
    o.broker = false;
    platform_ = tests::support::StartTrusted(o);
  }
  static void TearDownTestSuite() { tests::support::StopTrusted(platform_); }

  void SetUp() override {
    // Tests count requests from zero, so the record of the previous test has to go first.
    platform_->Control("DELETE", "/control/requests");
    sink_ = std::make_shared<logger::CaptureSink>();
    // Level 0 keeps the debug entries, which HeadersAndTraceLines counts.
    log_ = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink_)});
  }

  // Short waits between attempts; everything else as in production.
  static Timings fast() {
    // Only the two waits change, so five retries cost milliseconds; the number of retries and the
    // time limits stay at their defaults.
    Timings t;
    t.retry.waitMin = 1ms;
    t.retry.waitMax = 5ms;
    return t;
  }

  // A new client for each call, so SkipRetry in one test cannot carry over to another. It logs to
  // the sink of the current test.
  std::shared_ptr<IRestClient> client(Timings t = fast()) { return NewRestClient(log_, std::move(t)); }

  // Posting adds to the queue and does not replace it: the redirect chain test posts an empty
  // array merely to read how many answers are left.
  static void script(const json& answers) { platform_->Control("POST", "/control/script", answers); }
  static json requests() { return platform_->Control("GET", "/control/requests"); }
  static std::string url(const std::string& path = "/x") { return platform_->RegURL() + path; }

  // Set by SetUpTestSuite and given up in TearDownTestSuite; static because both of those run
  // without a fixture object.
  static tests::support::Standin* platform_;
  std::shared_ptr<logger::CaptureSink> sink_;
  logger::LoggerPtr log_;
};

tests::support::Standin* RestTest::platform_ = nullptr;

// The index is appended to the body so that a test can tell which answer it got: answers(500, 6,
// "fail") yields fail0 to fail5.
json answers(int status, int n, const std::string& body = "") {
  json a = json::array();
  for (int i = 0; i < n; ++i) a.push_back({{"status", status}, {"body", body + std::to_string(i)}});
  return a;
}

// The request count tells a retry from an immediate answer. With the default policy a call makes
// six attempts, the first and five retries, so five 503s can still end in a 200, while six 500s
// return the body of the sixth, fail5, without an error.
TEST_F(RestTest, RetryPolicy) {
  struct Case {
    const char* name;
    json script;
    int wantStatus;
    std::string wantBody;
    size_t wantRequests;
  };
  json fiveThenOk = answers(503, 5);
  fiveThenOk.push_back({{"status", 200}, {"body", "{\"ok\":true}"}});
  json tooMany = answers(429, 1);
  tooMany.push_back({{"status", 200}, {"body", "fine"}});
  const Case cases[] = {
      {"503 five times then 200", fiveThenOk, 200, "{\"ok\":true}", 6},
      {"500 every time: the last answer, no error", answers(500, 6, "fail"), 500, "fail5", 6},
      {"422 at once", answers(422, 1, "no"), 422, "no0", 1},
      {"501 at once", answers(501, 1, "nope"), 501, "nope0", 1},
      {"404 at once", answers(404, 1, "gone"), 404, "gone0", 1},
      {"429 is retried", tooMany, 200, "fine", 2},
      {"a redirect is the answer: never followed",
       json::array({{{"status", 302}, {"headers", {{"Location", url("/elsewhere")}}}, {"body", "moved"}}}), 302,
       "moved", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case too, otherwise wantRequests would include the requests of the cases
    // before it.
    platform_->Control("DELETE", "/control/requests");
    script(c.script);
    // Sent as POST, so the table also shows that retries are not kept to idempotent methods.
    auto r = client()->Post(Context::Background(), url(), {}, "{}");
    // The text after << is evaluated only when the check fails, so Err is dereferenced only when
    // it is set. The other checks of this form rely on the same.
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(r.Status, c.wantStatus);
    EXPECT_EQ(r.Body, c.wantBody);
    EXPECT_EQ(requests().size(), c.wantRequests);
  }
}

TEST_F(RestTest, SkipRetryMakesOneAttempt) {
  auto c = client();
  c->SkipRetry();
  // Two answers are queued although one request is expected: an unwanted retry would then show as
  // a second request. The spare one is used up at the end of the test.
  script(answers(503, 2));
  auto r = c->Post(Context::Background(), url(), {}, "{}");
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(requests().size(), 1u);
  platform_->Control("DELETE", "/control/requests");
  (void)c->Post(Context::Background(), url(), {}, "{}");  // consumes the second canned 503
}

TEST_F(RestTest, RetryAfterIsFollowedUpToTheCap) {
  // The server's one second has to win over the client's own wait, which fast() limits to 5 ms.
  script(json::array({{{"status", 503}, {"headers", {{"Retry-After", "1"}}}, {"body", "wait"}},
                      {{"status", 200}, {"body", "done"}}}));
  auto r = client()->Post(Context::Background(), url(), {}, "{}");
  EXPECT_EQ(r.Status, 200);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The gap is taken from the server's timestamps. The 0.9 leaves a small margin under the
  // demanded second, and the ordinary wait of a few milliseconds could not reach it.
  EXPECT_GE(reqs[1]["time"].get<double>() - reqs[0]["time"].get<double>(), 0.9);

  // A longer demand than the cap ends the retries with that answer.
  platform_->Control("DELETE", "/control/requests");
  // A single answer is enough, because 120 s lies above the cap of 60 s and the client must not
  // come back for another.
  script(json::array({{{"status", 503}, {"headers", {{"Retry-After", "120"}}}, {"body", "later"}}}));
  r = client()->Post(Context::Background(), url(), {}, "{}");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(r.Body, "later");
  EXPECT_EQ(requests().size(), 1u);
}

TEST(RetryWaitTest, BackoffAndRetryAfterForms) {
  // Retry-After may hold a date, which is turned into a wait by subtracting the current time; a
  // manual clock makes those differences exact.
  auto clock = std::make_shared<runtime::ManualTime>();
  clock->SetWall(std::chrono::system_clock::from_time_t(1700000000));  // Tue, 14 Nov 2023 22:13:20 GMT
  RetryOptions o;
  o.time = clock;
  Response plain{.Body = "", .Status = 500, .Header = {}, .Err = std::nullopt, .Streamed = false};
  // The wait doubles from 100 ms with the attempt number, which starts at 0, and is cut at 500 ms:
  // the fourth value would be 800 ms.
  const Duration want[] = {100ms, 200ms, 400ms, 500ms, 500ms};
  for (int n = 0; n < 5; ++n) EXPECT_EQ(RetryWait(o, n, plain), want[n]) << n;

  auto with = [](int status, std::string value) {
    return Response{.Body = "", .Status = status, .Header = {{"Retry-After", std::move(value)}}, .Err = std::nullopt, .Streamed = false};
  };
  // A valid header replaces the back-off instead of adding to it: attempt 3 would wait 500 ms by
  // itself but gets 7 s. Sixty seconds is still accepted; 61 gives nullopt, which means no further
  // attempt.
  EXPECT_EQ(RetryWait(o, 3, with(503, "7")), Duration(7s));
  EXPECT_EQ(RetryWait(o, 0, with(429, "60")), Duration(60s));
  EXPECT_EQ(RetryWait(o, 0, with(503, "61")), std::nullopt);
  // Twenty nines do not fit in 64 bits. Such a number has to count as beyond the cap, neither
  // wrapping to a short wait nor being taken for garbage, which would give the ordinary back-off.
  EXPECT_EQ(RetryWait(o, 0, with(503, "99999999999999999999")), std::nullopt);
  // The three date forms HTTP permits, measured from 22:13:20: 22:13:50 is 30 s away, 22:13:30 is
  // 10 s and 22:13:25 is 5 s.
  EXPECT_EQ(RetryWait(o, 0, with(503, "Tue, 14 Nov 2023 22:13:50 GMT")), Duration(30s));
  EXPECT_EQ(RetryWait(o, 0, with(503, "Tuesday, 14-Nov-23 22:13:30 GMT")), Duration(10s));
  EXPECT_EQ(RetryWait(o, 0, with(503, "Tue Nov 14 22:13:25 2023")), Duration(5s));
  // A date already past means retry at once, with a zero wait and not a negative one. The next
  // date is a full day ahead and so exceeds the cap.
  EXPECT_EQ(RetryWait(o, 0, with(503, "Tue, 14 Nov 2023 20:00:00 GMT")), Duration::zero());
  EXPECT_EQ(RetryWait(o, 0, with(503, "Wed, 15 Nov 2023 22:13:20 GMT")), std::nullopt);
  // Garbage, or a header on another status: the ordinary back-off.
  EXPECT_EQ(RetryWait(o, 1, with(503, "soon")), Duration(200ms));
  EXPECT_EQ(RetryWait(o, 1, with(500, "30")), Duration(200ms));
}

TEST_F(RestTest, AttemptTimeLimitEndsASlowAnswer) {
  Timings t = fast();
  // Room for the handshake and the request within an attempt on an emulated run; without the
  // limit the two answers would take 16 s.
  t.transport.attemptTimeout = 1500ms;
  // One retry makes two attempts of at most 1.5 s each, about 3 s in total, which leaves slack
  // under the 6 s checked below.
  t.retry.retries = 1;
  // Both attempts need a slow answer; with only one queued, the second attempt would not run into
  // the limit.
  script(json::array({{{"status", 200}, {"delay_ms", 8000}, {"body", "late"}},
                      {{"status", 200}, {"delay_ms", 8000}, {"body", "late"}}}));
  auto start = std::chrono::steady_clock::now();
  auto r = client(t)->Post(Context::Background(), url(), {}, "{}");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.Err);
  // Status 0 means that no complete HTTP answer was obtained; the reason is in Err.
  EXPECT_EQ(r.Status, 0);
  ASSERT_NE(r.Err->As<TransferError>(), nullptr);
  EXPECT_EQ(r.Err->As<TransferError>()->kind, Failure::Timeout);
  EXPECT_EQ(requests().size(), 2u);  // a time-out is retried
  EXPECT_LT(took, 6s);
}

// A TCP listener that never accepts: the kernel completes the connection, nobody answers the
// TLS handshake.
struct SilentListener {
  // Opened by the member initialiser, before the constructor body runs, and owned by the object
  // until the destructor closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentListener() {
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back. If
    // any of the three calls fails, port stays 0, which the test asserts against before going on.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { ::close(fd); }
};

// The handshake has a limit of its own, counted once TCP stands: neither limit stretches or
// cuts the other.
TEST_F(RestTest, TLSHandshakeHasALimitOfItsOwn) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  struct Case {
    const char* name;
    Duration connect, handshake;
  } cases[] = {
      {"a short handshake limit ends it long before the connect limit", 30s, 300ms},
      {"a short connect limit does not cut a longer handshake limit", 200ms, 1s},
  };
  // The first case has the handshake limit far below the connect limit, the second has it above.
  // Together they show that the handshake is timed by its own setting in either order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions o;
    o.connectTimeout = c.connect;
    o.handshakeTimeout = c.handshake;
    o.log = log_;
    const auto start = std::chrono::steady_clock::now();
    // The plain transport is used because it makes one attempt, so the measured time is that of a
    // single handshake.
    auto r = Transport(o).Do(Context::Background(), Request{.Method = "GET", .URL = "https://127.0.0.1:" +
                                                           std::to_string(silent.port) + "/", .Header = {}, .Body = {}, .Sink = {}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.Err);
    EXPECT_NE(r.Err->Text().find("net/http: TLS handshake timeout"), std::string::npos) << r.Err->Text();
    ASSERT_NE(r.Err->As<TransferError>(), nullptr);
    EXPECT_EQ(r.Err->As<TransferError>()->kind, Failure::Timeout);
    EXPECT_TRUE(Retryable(*r.Err));
    // The lower bound matters most in the second case: a handshake wrongly held to the 200 ms
    // connect limit would end well before 1 s.
    EXPECT_GE(took, c.handshake);
    // libcurl's outer bound (both limits together) ends it too, as the same error: only the
    // handshake's own limit ends it before the connect limit could have.
    if (c.connect > c.handshake) {
      // Checked for the first case only, where 300 ms is below 30 s. In the second the handshake
      // alone takes longer than the connect limit.
      EXPECT_LT(took, c.connect);
    }
  }
  // The TCP connection itself is not the handshake: it stood at once.
  EXPECT_EQ(sink_->Matching("i/o timeout").size(), 0u) << sink_->Text();
}

// Redirects are hops of one attempt: the chain shares the attempt's limit, each hop does not
// get one of its own.
TEST_F(RestTest, ARedirectChainSharesTheAttemptsLimit) {
  // Each hop answers well within the limit; together they take longer than it.
  json chain = json::array();
  // Two redirects and a final answer at 500 ms each need 1500 ms, while the attempt may take 1200
  // ms, so the limit falls within the third hop. Were it renewed for each hop, the chain would
  // succeed.
  for (int i = 0; i < 2; ++i) {
    chain.push_back({{"status", 302}, {"headers", {{"Location", url("/hop" + std::to_string(i))}}}, {"delay_ms", 500}});
  }
  chain.push_back({{"status", 200}, {"body", "late"}, {"delay_ms", 500}});
  script(chain);
  TransportOptions o;
  // Following has to be asked for here: through the REST client a 302 comes back as the answer, as
  // RetryPolicy shows.
  o.maxRedirects = 10;
  o.attemptTimeout = 1200ms;
  o.log = log_;
  auto r = Transport(o).Do(Context::Background(),
                           Request{.Method = "GET", .URL = url("/start"), .Header = {}, .Body = {}, .Sink = {}});
  // What the cut chain left unasked goes to no later test.
  while (platform_->Control("POST", "/control/script", json::array())["queued"] > 0) {
    // Each pass uses up a leftover answer. The draining stands before the ASSERT lines because a
    // failed ASSERT returns from the test at once and would leave the queue filled.
    Transport(o).Do(Context::Background(), Request{.Method = "GET", .URL = url(), .Header = {}, .Body = {}, .Sink = {}});
  }
  ASSERT_TRUE(r.Err) << r.Status << " " << r.Body;
  ASSERT_NE(r.Err->As<TransferError>(), nullptr);
  EXPECT_EQ(r.Err->As<TransferError>()->kind, Failure::Timeout) << r.Err->Text();
  EXPECT_NE(r.Err->Text().find("context deadline exceeded (Client.Timeout exceeded)"), std::string::npos)
      << r.Err->Text();
}

TEST_F(RestTest, StopEndsATransferInFlightAndIsNotRetried) {
  script(json::array({{{"status", 200}, {"delay_ms", 8000}, {"body", "late"}}}));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Taken just before the cancel, so the measured time covers only the reaction to the stop, not
  // the handshake or the wait for the request.
  std::atomic<std::chrono::steady_clock::time_point> stoppedAt{};
  // The stop comes once the server holds the request, however slow the handshake (emulated runs).
  std::thread stopper([this, c = cancel, &stoppedAt] {
    // Cancelling earlier could end the call before anything was sent, and then the test would not
    // cover a transfer in flight.
    tests::support::WaitUntil([&] { return requests().size() == 1; }, 20s);
    stoppedAt = std::chrono::steady_clock::now();
    c();
  });
  auto r = client()->Post(ctx, url(), {}, "{}");
  // Joined before the assertions: an early return from a failed ASSERT would destroy a joinable
  // thread, which terminates the program. It also guarantees that stoppedAt has been written.
  stopper.join();
  auto took = std::chrono::steady_clock::now() - stoppedAt.load();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(runtime::ErrCanceled())) << r.Err->Text();
  EXPECT_NE(r.Err->Text().find("context canceled"), std::string::npos);
  // The answer is held back for 8 s, so ending within 2.5 s of the stop proves that the transfer
  // was cut and not waited out.
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(RestTest, BodiesAboveOneMebibyteAreAnError) {
  // The limit itself is still allowed: 1048576 bytes pass and 1048577 fail.
  const size_t limit = 1 << 20;
  script(json::array({{{"status", 200}, {"body", std::string(limit, 'a')}},
                      {{"status", 200}, {"body", std::string(limit + 1, 'b')}}}));
  auto ok = client()->Get(Context::Background(), url(), {});
  ASSERT_FALSE(ok.Err) << ok.Err->Text();
  EXPECT_EQ(ok.Body.size(), limit);

  auto big = client()->Get(Context::Background(), url(), {});
  ASSERT_TRUE(big.Err);
  EXPECT_EQ(big.Status, 0);
  ASSERT_NE(big.Err->As<TransferError>(), nullptr);
  EXPECT_EQ(big.Err->As<TransferError>()->kind, Failure::BodyTooLarge);
  // What was received before the error may be kept, but not more than the limit.
  EXPECT_LE(big.Body.size(), limit);
  EXPECT_EQ(requests().size(), 2u);  // not retried
}

TEST_F(RestTest, CertificateOfAnUnknownAuthorityIsRefusedAtOnce) {
  ::unsetenv("SSL_CERT_FILE");
  auto r = client()->Post(Context::Background(), url(), {}, "{}");
  ::setenv("SSL_CERT_FILE", platform_->CaFile().c_str(), 1);
  ASSERT_TRUE(r.Err);
  ASSERT_NE(r.Err->As<TransferError>(), nullptr);
  EXPECT_EQ(r.Err->As<TransferError>()->kind, Failure::TLSVerify) << r.Err->Text();
  // Another attempt would meet the same certificate, so the refusal is final. The missing
  // "retrying in" line confirms it, since a failed handshake leaves no request for the server to
  // count.
  EXPECT_FALSE(Retryable(*r.Err));
  // One handshake only; no request reached the server.
  EXPECT_EQ(sink_->Matching("retrying in").size(), 0u);
  EXPECT_EQ(requests().size(), 0u);
}

// With no trust variables set, the roots come from the system's hashed directory alone (the
// bundle file is not loaded for each request); a directory without hashed names leaves the
// library's defaults, which do not know the stand-in's authority.
TEST_F(RestTest, WithoutTrustVariablesTheHashedSystemDirectoryServes) {
  // Both directories receive the same certificate and differ only in the file name, so the name
  // alone decides the outcome.
  tests::support::TempDir hashed, unhashed;
  const std::string ca = tests::support::ReadFile(platform_->CaFile());
  // The BIO reads straight from the string's memory without copying it, so ca has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(cert);
  char name[16];
  // OpenSSL finds an authority in a directory by the hash of its subject: eight hex digits, a dot
  // and an index, as in 0a1b2c3d.0. With the terminator that takes 11 of the 16 bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  ASSERT_TRUE(tests::support::WriteFile(hashed / name, ca));
  ASSERT_TRUE(tests::support::WriteFile(unhashed / "ca.pem", ca));

  const char* dirVar = std::getenv("SSL_CERT_DIR");
  // The value is copied because the pointer from getenv need not stay valid once the variable is
  // removed.
  const std::optional<std::string> savedDir = dirVar ? std::optional<std::string>(dirVar) : std::nullopt;
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // A new transport for each directory, built while both trust variables are unset, so
  // systemCertDir is what distinguishes the two requests.
  auto via = [&](const tests::support::TempDir& dir) {
    TransportOptions o;
    o.systemCertDir = dir.Str();
    return Transport(o).Do(Context::Background(), Request{.Method = "GET", .URL = url(), .Header = {}, .Body = {}, .Sink = {}});
  };
  // Both requests run before the environment is restored, and the checks come after it, so a
  // failing ASSERT cannot leave the variables unset for later tests.
  auto ok = via(hashed);
  auto refused = via(unhashed);
  ::setenv("SSL_CERT_FILE", platform_->CaFile().c_str(), 1);
  if (savedDir) ::setenv("SSL_CERT_DIR", savedDir->c_str(), 1);
  EXPECT_FALSE(ok.Err) << ok.Err->Text();
  ASSERT_TRUE(refused.Err);
  ASSERT_NE(refused.Err->As<TransferError>(), nullptr);
  EXPECT_EQ(refused.Err->As<TransferError>()->kind, Failure::TLSVerify) << refused.Err->Text();
}

TEST_F(RestTest, HeadersAndTraceLines) {
  auto reg = platform_->RegURL();
  // The port follows the last colon, because the scheme contains a colon as well.
  std::string port = reg.substr(reg.rfind(':') + 1);
  Timings t = fast();
  // localhost to an address where nothing listens, then to the stand-in.
  t.transport.resolve = [](const Context&, const std::string& host) -> runtime::Result<std::vector<std::string>> {
    EXPECT_EQ(host, "localhost");
    return std::vector<std::string>{"::1", "127.0.0.1"};
  };
  script(answers(200, 2, "x"));
  auto c = client(t);
  // A host name instead of an address, so that the transport has to call the resolve function
  // above.
  std::string target = "https://localhost:" + port + "/path";
  auto r = c->Post(Context::Background(), target, {}, "{}");
  ASSERT_FALSE(r.Err) << r.Err->Text();
  // The header names are in lower case on purpose: content-type must replace the default JSON type
  // whatever its case, and not be sent beside it.
  r = c->Post(Context::Background(), target, {{"content-type", "text/plain"}, {"x-trace", "1"}}, "{}");
  ASSERT_FALSE(r.Err) << r.Err->Text();

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(reqs[1]["headers"]["Content-Type"], "text/plain");
  EXPECT_EQ(reqs[1]["headers"]["X-Trace"], "1");
  EXPECT_EQ(reqs[0]["body"], "{}");

  EXPECT_EQ(sink_->Count("debug", "DNS start: localhost"), 2);
  EXPECT_EQ(sink_->Count("debug", "DNS done: addrs=[{::1 } {127.0.0.1 }] err=<nil>"), 2);
  EXPECT_EQ(sink_->Count("debug", "Dial start: tcp [::1]:" + port), 2);
  EXPECT_EQ(sink_->Count("debug", "Dial start: tcp 127.0.0.1:" + port), 2);
  EXPECT_EQ(sink_->Count("debug", "Dial done: tcp 127.0.0.1:" + port + " err=<nil>"), 2);
  EXPECT_EQ(sink_->Count("debug", "Отправляем запрос " + target), 2);
  // Matched only as far as the address inside the error, so the check does not depend on the
  // system's wording of the reason.
  auto failed = sink_->Matching("Dial done: tcp [::1]:" + port + " err=dial tcp [::1]:" + port);
  EXPECT_EQ(failed.size(), 2u) << sink_->Text();
}

TEST_F(RestTest, ResolutionFailures) {
  Timings t = fast();
  // No retries: the failure is permanent here, and one attempt is enough to see its text.
  t.retry.retries = 0;
  t.transport.resolve = [](const Context&, const std::string&) -> runtime::Result<std::vector<std::string>> {
    // The resolver reports success with an empty list, and the transport itself has to turn that
    // into a lookup error.
    return std::vector<std::string>{};
  };
  auto r = client(t)->Get(Context::Background(), "https://nowhere.invalid/", {});
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err->Text().find("lookup nowhere.invalid: no addresses"), std::string::npos) << r.Err->Text();

  // A stop while the addresses are walked ends the walk with the context's error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  t = fast();
  // Cancelling from inside the resolver puts the stop exactly between the lookup and the first
  // dial, with no second thread or timing involved.
  t.transport.resolve = [c = cancel](const Context&, const std::string&) -> runtime::Result<std::vector<std::string>> {
    c();
    return std::vector<std::string>{"::1", "127.0.0.1"};
  };
  auto reg = platform_->RegURL();
  r = client(t)->Get(ctx, "https://localhost:" + reg.substr(reg.rfind(':') + 1) + "/", {});
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(runtime::ErrCanceled())) << r.Err->Text();
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(RestTest, SystemResolverReadsTheHostsFile) {
  // Needs a machine whose hosts file maps localhost to 127.0.0.1.
  auto addrs = SystemResolver()(Context::Background(), "localhost");
  ASSERT_TRUE(addrs) << addrs.error().Text();
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1"), addrs->end());
  // The .invalid domain is reserved and has no hosts, so this lookup fails with or without a
  // network.
  auto none = SystemResolver()(Context::Background(), "no-such-host.invalid");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("lookup no-such-host.invalid"), std::string::npos);
}

TEST_F(RestTest, RequestsThatCannotBeBuiltAreNotSent) {
  // In order: a scheme the client does not speak, a string that is no URL, a header name with a
  // space, and a value whose line break would start a second header line.
  const std::pair<std::string, Headers> cases[] = {
      {"ftp://127.0.0.1/x", {}},
      {"not a url", {}},
      {url(), {{"Bad Header", "x"}}},
      {url(), {{"X-Ok", "line\r\nInjected: 1"}}},
  };
  for (const auto& [u, h] : cases) {
    auto r = client()->Post(Context::Background(), u, h, "{}");
    ASSERT_TRUE(r.Err) << u;
    EXPECT_EQ(r.Status, 0);
    // The same input would fail the same way again, so these errors must not use up retries.
    EXPECT_FALSE(Retryable(*r.Err)) << r.Err->Text();
  }
  EXPECT_EQ(requests().size(), 0u);
}

}  // namespace
}  // namespace agent::client::rest

// GnuTLS (loaded with libcurl) resolves its start-up hook through the global scope, as dlsym with
// RTLD_DEFAULT does: it must land on ours, not on GnuTLS's own weak default.
TEST(GnuTlsStartupTest, HookIsExportedFromTheProgram) {
  // The global search begins with the executable, but it sees only symbols in the dynamic table.
  // The program therefore has to be linked so that its hook is exported.
  void* found = dlsym(RTLD_DEFAULT, "_gnutls_global_init_skip");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, reinterpret_cast<void*>(&_gnutls_global_init_skip));
  // GnuTLS leaves out its initialisation at load time when the hook returns a non-zero value.
  EXPECT_EQ(reinterpret_cast<int (*)()>(found)(), 1);
}
