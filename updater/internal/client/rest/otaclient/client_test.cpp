// The OTA client against the real HTTPS stand-in: the list with its outcomes, and downloads
// with resumption and every way a server can get them wrong.

#include "updater/internal/client/rest/otaclient/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "agent/pkg/helpers/digest.h"
#include "tests/ota_standin/launcher.h"
#include "tests/support/test_support.h"
#include "updater/internal/commonerrors/commonerrors.h"

namespace updater::otaclient {
namespace {

using agent::runtime::Context;
using tests::support::ReadFile;
using tests::support::TempDir;
using tests::support::WriteFile;
using nlohmann::json;

// 1048576 bytes, the number the tests spell out in the header value "bytes=1048576-"; changing it
// means changing those strings too.
constexpr int64_t kMiB = 1 << 20;

// Gives 0 for an error that carries no code, so a plain error fails a comparison with 3, 8 or 9
// instead of dereferencing null.
int codeOf(const agent::runtime::Error& e) {
  const auto* c = commonerrors::AsCustomError(e);
  return c ? c->Code : 0;
}

// One server process serves the whole suite, while the settings, logger and directory are made
// anew for each test, as GoogleTest builds a fresh fixture object every time. What a test leaves
// on the server is therefore reset in SetUp, not by teardown.
class OtaClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ota_ = new tests::ota::OtaStandin(); }
  static void TearDownTestSuite() {
    delete ota_;
    ota_ = nullptr;
  }
  // Runs before each test: first the server's state is cleared, then the two accepted tokens are
  // set. The order matters, since a clear that came second could take the tokens with it. Any
  // other token, such as "stale-token", is refused.
  void SetUp() override {
    ota_->Control("POST", "/control/clear", json::object());
    ota_->Control("POST", "/control/tokens", {{"tokens", {DefaultToken(), "agent-token"}}});
  }
  // Retry waits are cut to 1-2 ms whatever `t` holds, so that cases with several retries stay
  // fast; the other timings pass through. The URL is written on every call, so a test that needs
  // another address sets settings_ itself and calls NewClient directly.
  std::unique_ptr<Client> client(const std::string& token = "", rest::Timings t = {}) {
    settings_.OTA.URL = ota_->URL();
    t.Retry.waitMin = std::chrono::milliseconds(1);
    t.Retry.waitMax = std::chrono::milliseconds(2);
    return NewClient(&settings_, token, log_, t);
  }
  // The requests the server has recorded, oldest first. Publishing and control calls are not among
  // them, which is why tests can compare exact counts.
  json requests() const { return ota_->Control("GET", "/control/requests"); }
  // Keyed by what the fault applies to, "list" or "files"; a null value takes the fault away. With
  // a "count" the fault hits that many requests and normal answers follow.
  void faults(const json& f) const { ota_->Control("POST", "/control/faults", f); }
  // The digest result is dereferenced unchecked, so the file must exist and be readable: call this
  // after the download has been asserted.
  static std::string md5(const std::string& path) {
    return *agent::helpers::FileDigestHex(path, agent::helpers::DigestKind::MD5);
  }
  // Publishes a package of `size` bytes and fetches a first, correct copy to compare against.
  json publish(int64_t size, const std::string& name = "qor-agent_1.0_armhf.deb") {
    // The answer is the package's record. Tests take the link, size and MD5 from its meta.media,
    // so the expected values come from the server and not from the client under test.
    return ota_->Publish({{"name", name}, {"packageName", "qora agent"}, {"versionName", "1.0"}, {"size", size}});
  }

  static tests::ota::OtaStandin* ota_;
  // A member and not a local of client(), so the pointer given to NewClient stays valid until the
  // test ends.
  config::Settings settings_;
  agent::logger::LoggerPtr log_ = agent::logger::Logger::New(
      {agent::logger::Logger::WithLevel(0), agent::logger::Logger::WithDisablePrint(true)});
  TempDir dir_;
};
tests::ota::OtaStandin* OtaClientTest::ota_ = nullptr;

// Two clients share one server, and the recorded headers tell them apart: request 0 must carry the
// given token, request 1 the built-in one.
TEST_F(OtaClientTest, ListSendsTheAgentsTokenOrTheBuiltInOneAndDecodes) {
  publish(1000);
  auto list = client("agent-token")->GetUpdates(Context::Background());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Data.size(), 1u);
  const auto& p = list->Data[0];
  EXPECT_EQ(p.PackageName, "qora agent");
  EXPECT_EQ(p.Meta_.Media_.Size, 1000);
  // The file name says armhf, yet the listed architecture is "arm"; code that matches platforms
  // has to compare with the latter.
  EXPECT_EQ(p.Meta_.Media_.SupportedPlatforms.at(0).Architectures, std::vector<std::string>{"arm"});
  EXPECT_EQ(p.Meta_.Media_.MediaLink, ota_->URL() + "/files/qor-agent_1.0_armhf.deb");

  ASSERT_TRUE(client("")->GetUpdates(Context::Background()));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["authorization"], "Bearer agent-token");
  EXPECT_EQ(seen[1]["authorization"], "Bearer " + DefaultToken());
  EXPECT_EQ(seen[1]["path"], "/api/v1.2/applications");
}

// Pins which code stands for which failure: 9 for an answer with an unexpected status, 8 for a
// body that can't be decoded, 3 when no usable answer came at all.
TEST_F(OtaClientTest, ListFailuresAreCodedErrors) {
  struct Case {
    const char* name;
    json fault;
    int code;
    // Requests the server must see in total, the first one included. A persistent 503 gives 6, the
    // first and five retries; a decoding error gives 1, since asking again would not help.
    size_t attempts = 1;
  } cases[] = {
      {"503 retried then unexpected status", {{"mode", "status"}, {"status", 503}}, 9, 6},
      {"Retry-After beyond the cap is not waited for", {{"mode", "status"}, {"status", 503}, {"retry_after", 3600}}, 9},
      {"not JSON", {{"mode", "not_json"}}, 8},
      {"wrong types", {{"mode", "wrong_types"}}, 8},
      {"time not RFC 3339", {{"mode", "bad_time"}}, 8},
      {"a list that is not an object", {{"mode", "raw"}, {"body", "[1,2]"}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count would include the requests of the earlier cases.
    ota_->Control("POST", "/control/requests/clear", json::object());
    faults({{"list", c.fault}});
    auto r = client()->GetUpdates(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), c.code) << r.error().Text();
    EXPECT_EQ(requests().size(), c.attempts);
  }
  // Lifts the last case's fault, so that the refusal below can come from the token alone.
  faults({{"list", nullptr}});
  auto refused = client("stale-token")->GetUpdates(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), 9);

  // Nothing is expected to listen on port 1, so the connection itself fails. The address is set
  // after the last client() call, which would have overwritten it, and with no retries one failed
  // attempt settles the outcome.
  settings_.OTA.URL = "https://127.0.0.1:1";
  rest::Timings t;
  t.Retry.retries = 0;
  auto down = NewClient(&settings_, "", log_, t)->GetUpdates(Context::Background());
  ASSERT_FALSE(down);
  EXPECT_EQ(codeOf(down.error()), 3);
  ASSERT_TRUE(commonerrors::AsCustomError(down.error())->Err.has_value()) << "the failure is the cause";
}

// Redirects of the list: followed up to 10 times, never from https to http, and the bearer
// token only to the scheme, host and port it was meant for.
TEST_F(OtaClientTest, ListFollowsRedirectsWithinTheRules) {
  const std::string port = ota_->URL().substr(ota_->URL().rfind(':') + 1);
  const std::string list = kApplicationsPath;
  struct Hop {
    std::string server;
    bool token;
  };
  // Each case fixes the result and the exact trail of requests. Where the token is dropped the
  // code is 9, because the next server gets an anonymous request and refuses it. Counts of 10 and
  // 11 both leave 11 requests: ten redirects lead to an eleventh request that brings the list,
  // while with eleven that request is answered by one redirect too many and the call ends with
  // code 3.
  struct Case {
    const char* name;
    json fault;
    int code;  // 0: the list arrives
    std::vector<Hop> hops;
  } cases[] = {
      {"a relative redirect on the same server keeps the token", {{"mode", "redirect"}, {"count", 1}}, 0,
       {{"main", true}, {"main", true}}},
      {"308 to the full address of the same origin keeps the token",
       {{"mode", "redirect"}, {"status", 308}, {"location", ota_->URL() + list}, {"count", 1}}, 0,
       {{"main", true}, {"main", true}}},
      {"another port drops the token", {{"mode", "redirect"}, {"location", ota_->AltURL() + list}, {"count", 1}}, 9,
       {{"main", true}, {"alt", false}}},
      {"another host name on the same port drops the token",
       {{"mode", "redirect"}, {"status", 301}, {"location", "https://localhost:" + port + list}, {"count", 1}}, 9,
       {{"main", true}, {"main", false}}},
      {"from https to http is refused and not retried",
       {{"mode", "redirect"}, {"location", ota_->HttpURL() + list}, {"count", 1}}, 3, {{"main", true}}},
      {"ten redirects are followed", {{"mode", "redirect"}, {"count", 10}}, 0, std::vector<Hop>(11, {"main", true})},
      {"the eleventh is not, nor retried", {{"mode", "redirect"}, {"count", 11}}, 3,
       std::vector<Hop>(11, {"main", true})},
  };
  // Published once for all cases: clearing the recorded requests leaves the package in place.
  publish(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ota_->Control("POST", "/control/requests/clear", json::object());
    faults({{"list", c.fault}});
    auto r = client("agent-token")->GetUpdates(Context::Background());
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Data.size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), c.code) << r.error().Text();
    }
    auto seen = requests();
    // Must stop the test on a mismatch, as the loop indexes c.hops by the position in `seen`.
    ASSERT_EQ(seen.size(), c.hops.size()) << seen.dump();
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i]["server"], c.hops[i].server) << i;
      // A request without the header is recorded with a non-string value, so is_string() tells
      // whether a token was sent; its text is compared only when one was expected.
      EXPECT_EQ(seen[i]["authorization"].is_string(), c.hops[i].token) << i << " " << seen[i].dump();
      if (c.hops[i].token) {
        EXPECT_EQ(seen[i]["authorization"], "Bearer agent-token");
      }
    }
  }
  // Code 3 also covers a dead connection, so the refusal is provoked once more to check that the
  // cause names the real reason.
  faults({{"list", {{"mode", "redirect"}, {"location", ota_->HttpURL() + list}, {"count", 1}}}});
  auto down = client("agent-token")->GetUpdates(Context::Background());
  ASSERT_FALSE(down);
  const auto* cause = commonerrors::AsCustomError(down.error());
  ASSERT_TRUE(cause && cause->Err.has_value());
  EXPECT_NE(cause->Err->Text().find("from https to http"), std::string::npos) << cause->Err->Text();
}

// A download behind a redirect (a CDN, an object store): the file arrives, a resumption keeps
// its Range on every hop.
TEST_F(OtaClientTest, DownloadsFollowRedirectsWithTheirRange) {
  // The odd 17 bytes keep the size off a round block boundary, so a lost tail would show in the
  // digest.
  auto rec = publish(3 * kMiB + 17);
  const std::string link = rec["meta"]["media"]["mediaLink"];
  const int64_t size = rec["meta"]["media"]["size"];
  const std::string name = "/files/qor-agent_1.0_armhf.deb";
  const std::string path = (dir_ / "pkg.deb").string();

  faults({{"files", {{"mode", "redirect"}, {"status", 301}, {"location", ota_->AltURL() + name}, {"count", 1}}}});
  ASSERT_TRUE(client()->GetFile(Context::Background(), link, path, 0, size));
  EXPECT_EQ(md5(path), rec["meta"]["media"]["md5Hash"]);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["status"], 301);
  EXPECT_EQ(seen[1]["server"], "alt");
  EXPECT_EQ(seen[1]["status"], 200);

  const std::string whole = ReadFile(path);
  // The file holds 2 MiB but the resumption starts at 1 MiB, so the second MiB is fetched again
  // and written over.
  ASSERT_TRUE(WriteFile(path, whole.substr(0, 2 * kMiB)));
  ota_->Control("POST", "/control/requests/clear", json::object());
  faults({{"files", {{"mode", "redirect"}, {"status", 307}, {"location", ota_->AltURL() + name}, {"count", 1}}}});
  ASSERT_TRUE(client()->GetFile(Context::Background(), link, path, kMiB, size));
  EXPECT_EQ(ReadFile(path), whole);
  seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& hop : seen) EXPECT_EQ(hop["range"], "bytes=1048576-") << hop.dump();
  EXPECT_EQ(seen[1]["status"], 206);
  // 3145745 - 1048576 = 2097169 bytes: the redirect target sends only the rest, not the whole
  // file.
  EXPECT_EQ(seen[1]["bytes"], size - kMiB);

  // A download may not be moved to plain HTTP either; the file stays as it was.
  faults({{"files", {{"mode", "redirect"}, {"location", ota_->HttpURL() + name}}}});
  auto refused = client()->GetFile(Context::Background(), link, path, kMiB, size);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("from https to http"), std::string::npos) << refused.error().Text();
  // The file was complete before the call, so truncation or a rewrite by the refused transfer
  // would show here.
  EXPECT_EQ(ReadFile(path), whole);
}

// An OTA address that takes the TCP connection and never answers the TLS handshake.
TEST_F(OtaClientTest, ASilentHandshakeEndsAtItsOwnLimit) {
  // The socket listens but never calls accept(). The kernel still completes TCP connections from
  // the backlog, so the client connects, sends its TLS greeting and waits for an answer that
  // doesn't come.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  // The bind used port 0, which lets the kernel choose a free one; only now is its number known.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  settings_.OTA.URL = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  rest::Timings t;
  t.Handshake = std::chrono::milliseconds(300);
  // Far above: the outer bound of both limits together ends a handshake with the same error,
  // only later than the connect limit alone could.
  t.Connect = std::chrono::seconds(30);
  // A retry would add another 300 ms wait and blur the time measured below.
  t.Retry.retries = 0;
  const auto start = std::chrono::steady_clock::now();
  auto r = NewClient(&settings_, "", log_, t)->GetUpdates(Context::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  // The lower bound shows that the client really waited for its handshake limit and didn't fail
  // early for another reason; the upper one shows that the 30 s connect limit played no part.
  EXPECT_GE(took, t.Handshake);
  EXPECT_LT(took, t.Connect);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), 3);
  const auto* c = commonerrors::AsCustomError(r.error());
  ASSERT_TRUE(c && c->Err.has_value());
  EXPECT_NE(c->Err->Text().find("TLS handshake timeout"), std::string::npos) << c->Err->Text();
}

// Null is accepted at both levels, as the whole answer and as the value of the list key, and the
// upper-case key must match too. Callers can thus treat an empty list as success and not as a
// decoding error.
TEST_F(OtaClientTest, NullAndEmptyListsAreEmpty) {
  for (const char* body : {"null", "{\"data\": []}", "{\"DATA\": null}"}) {
    faults({{"list", {{"mode", "raw"}, {"body", body}}}});
    auto r = client()->GetUpdates(Context::Background());
    ASSERT_TRUE(r) << body << ": " << r.error().Text();
    EXPECT_TRUE(r->Data.empty()) << body;
  }
}

TEST_F(OtaClientTest, FullDownloadAndResumeFromTheAskedOffset) {
  auto rec = publish(3 * kMiB + 123);
  const std::string link = rec["meta"]["media"]["mediaLink"];
  const int64_t size = rec["meta"]["media"]["size"];
  const std::string path = (dir_ / "pkg.deb").string();
  ASSERT_TRUE(client()->GetFile(Context::Background(), link, path, 0, size));
  EXPECT_EQ(md5(path), rec["meta"]["media"]["md5Hash"]);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. 0740 lets the owner run the file and the group read it,
  // with nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0740u);

  // A partial file resumes at size minus 1 MiB: only the rest travels.
  const std::string whole = ReadFile(path);
  ASSERT_TRUE(WriteFile(path, whole.substr(0, 2 * kMiB)));
  ota_->Control("POST", "/control/requests/clear", json::object());
  ASSERT_TRUE(client()->GetFile(Context::Background(), link, path, kMiB, size));
  EXPECT_EQ(ReadFile(path), whole);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["range"], "bytes=1048576-");
  EXPECT_EQ(seen[0]["status"], 206);
  // 3145851 - 1048576 = 2097275 bytes, the last MiB of the partial file included.
  EXPECT_EQ(seen[0]["bytes"], size - kMiB);
}

// One file goes through a series of faults, so the steps depend on their order: each sets its own
// fault, and where the starting content matters it rewrites the file first.
TEST_F(OtaClientTest, ServerFaultsNeverLeaveAWrongFileThatLooksRight) {
  auto rec = publish(3 * kMiB);
  const std::string link = rec["meta"]["media"]["mediaLink"];
  const int64_t size = rec["meta"]["media"]["size"];
  const std::string path = (dir_ / "pkg.deb").string();
  ASSERT_TRUE(client()->GetFile(Context::Background(), link, path, 0, size));
  const std::string whole = ReadFile(path);
  // Puts back the first 2 MiB of the right content, the state an interrupted download leaves. A
  // failed assertion here ends only the lambda, not the test.
  auto partial = [&] { ASSERT_TRUE(WriteFile(path, whole.substr(0, 2 * kMiB))); };

  // A ranged request answered with 200 rewrites the file from the start.
  partial();
  faults({{"files", {{"mode", "ignore_range"}}}});
  EXPECT_TRUE(client()->GetFile(Context::Background(), link, path, kMiB, size));
  EXPECT_EQ(ReadFile(path), whole);

  // A 206 of another range is refused; the full download takes over.
  partial();
  // Only the first answer is wrong, so the second request can succeed.
  faults({{"files", {{"mode", "bad_range"}, {"count", 1}}}});
  ota_->Control("POST", "/control/requests/clear", json::object());
  EXPECT_TRUE(client()->GetFile(Context::Background(), link, path, kMiB, size));
  EXPECT_EQ(ReadFile(path), whole);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  // Null means that no Range header was sent: the second request asks for the whole file and does
  // not repeat the resumption.
  EXPECT_EQ(seen[1]["range"], nullptr);

  // A server that sends more than listed: nothing is written past the size.
  faults({{"files", {{"mode", "extra"}, {"bytes", 4096}}}});
  auto over = client()->GetFile(Context::Background(), link, path, 0, size);
  EXPECT_FALSE(over);
  // An upper bound and not an equality: the call has failed, and what matters is that the file
  // didn't grow past the listed size.
  EXPECT_LE(static_cast<int64_t>(ReadFile(path).size()), size);

  // A truncated body is an error and leaves what arrived for the next resumption.
  faults({{"files", {{"mode", "truncate"}, {"bytes", 2 * kMiB + 5}}}});
  // Emptied first, so that the bytes found afterwards can only be from this transfer.
  ASSERT_TRUE(WriteFile(path, ""));
  auto cut = client()->GetFile(Context::Background(), link, path, 0, size);
  ASSERT_FALSE(cut);
  // 2 MiB + 5 is 2097157 bytes; the five extra ones show that a last, short piece reaches the file
  // too.
  EXPECT_EQ(ReadFile(path), whole.substr(0, 2 * kMiB + 5)) << cut.error().Text();

  // An error answer writes nothing and keeps the partial file.
  partial();
  faults({{"files", {{"mode", "status"}, {"status", 404}}}});
  auto missing = client()->GetFile(Context::Background(), link, path, kMiB, size);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("404"), std::string::npos) << missing.error().Text();
  EXPECT_EQ(ReadFile(path), whole.substr(0, 2 * kMiB));

  // Answers of 503 are retried by the HTTP client; the file that follows is taken whole.
  faults({{"files", {{"mode", "status"}, {"status", 503}, {"count", 2}}}});
  // Five bytes of other content: they must be replaced, not kept in front of the download.
  ASSERT_TRUE(WriteFile(path, "stale"));
  EXPECT_TRUE(client()->GetFile(Context::Background(), link, path, 0, size));
  EXPECT_EQ(ReadFile(path), whole);
}

TEST_F(OtaClientTest, AStallEndsTheTransferButASlowSteadyOneIsNotCut) {
  auto rec = publish(2 * kMiB);
  const std::string link = rec["meta"]["media"]["mediaLink"];
  const int64_t size = rec["meta"]["media"]["size"];
  const std::string path = (dir_ / "pkg.deb").string();
  rest::Timings t;
  // Limits the silence between bytes, not the length of the transfer; both halves of the test use
  // it.
  t.Stall = std::chrono::seconds(1);
  faults({{"files", {{"mode", "stall"}, {"bytes", kMiB}, {"seconds", 5}}}});
  const auto start = std::chrono::steady_clock::now();
  auto st = client("", t)->GetFile(Context::Background(), link, path, 0, size);
  ASSERT_FALSE(st);
  // The server stays silent for 5 s, so ending within 4 s is the client's doing. Six attempts of
  // about 1 s each would also overrun the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "not retried after bytes arrived";
  EXPECT_NE(st.error().Text().find("stalled"), std::string::npos) << st.error().Text();
  EXPECT_EQ(static_cast<int64_t>(ReadFile(path).size()), kMiB) << "what arrived stays for resumption";

  // 64 KiB every 0.4 s: the whole transfer takes longer than the stall limit and completes.
  rec = publish(512 * 1024, "slow.deb");
  // 512 KiB in pieces of 64 KiB makes 8 pieces, about 3 s in all, while each pause of 0.4 s stays
  // below the 1 s limit.
  faults({{"files", {{"mode", "slow"}, {"chunk", 65536}, {"interval", 0.4}}}});
  const std::string slow = (dir_ / "slow.deb").string();
  auto done = client("", t)->GetFile(Context::Background(), rec["meta"]["media"]["mediaLink"], slow, 0, 512 * 1024);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(md5(slow), rec["meta"]["media"]["md5Hash"]);
}

TEST_F(OtaClientTest, AStopEndsADownloadQuickly) {
  auto rec = publish(2 * kMiB);
  // After 1000 bytes the server is silent for 20 s, so a return within 5 s can't come from the
  // server going on.
  faults({{"files", {{"mode", "stall"}, {"bytes", 1000}, {"seconds", 20}}}});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // GetFile blocks this thread, so the cancel has to come from another one. The init-capture
  // copies `cancel` because it is a structured binding, which C++17 does not let a lambda capture
  // by name.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = client()->GetFile(ctx, rec["meta"]["media"]["mediaLink"], (dir_ / "p.deb").string(), 0, 2 * kMiB);
  // Joined before the checks: destroying a thread that is still joinable would terminate the whole
  // test program.
  stopper.join();
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Works on text alone and needs no server, hence no fixture.
TEST(OtaDecode, KeysIgnoreCaseAndKindsAreChecked) {
  // Key spellings vary on purpose. "versions" mixes a number with a string and both are kept, the
  // null for "required" leaves the optional empty, and the unknown nested object is skipped.
  auto ok = DecodeOtaInstances(R"({"Data":[{"ID":7,"PACKAGENAME":"qora x","meta":{"Media":{"SIZE":5,
      "md5hash":"ab","required":null,"supportedplatforms":[{"types":["linux"],"architectures":["arm"],
      "versions":[1,"x"]}]}},"createdAt":"2026-12-21T10:00:00+03:00","unknown":{"deep":[1]},"groups":[{"a":1}]}]})");
  ASSERT_TRUE(ok) << ok.error().Text();
  const auto& p = ok->Data.at(0);
  EXPECT_EQ(p.ID, 7);
  EXPECT_EQ(p.PackageName, "qora x");
  EXPECT_EQ(p.Meta_.Media_.Size, 5);
  EXPECT_EQ(p.Meta_.Media_.Md5Hash, "ab");
  EXPECT_FALSE(p.Meta_.Media_.Required.has_value());
  EXPECT_EQ(p.Meta_.Media_.SupportedPlatforms.at(0).Versions.size(), 2u);
  // 10:00 at +03:00 is 07:00 UTC; ignoring the offset would give a value 10800 seconds higher.
  EXPECT_EQ(p.CreatedAt, std::chrono::system_clock::from_time_t(1797836400));

  // `text` need only occur somewhere in the error. The field path joins the JSON keys from the top
  // and gives no list index, so an id inside the list is "data.id".
  struct Bad {
    const char* body;
    const char* text;
  } bad[] = {
      {R"({"data":[{"id":"7"}]})", "json: cannot unmarshal string into Go struct field OtaInstance.data.id of type int64"},
      {R"({"data":[{"id":1.5}]})", "json: cannot unmarshal number 1.5 into Go struct field OtaInstance.data.id of type int64"},
      {R"({"data":[{"meta":{"media":{"size":"9"}}}]})", "Media.data.meta.media.size of type int64"},
      {R"({"data":{}})", "cannot unmarshal object into Go struct field OtaInstances.data"},
      {R"({"data":[{"createdAt":"2026-12-21"}]})", "parsing time"},
      {R"({"data":[{"isPublic":"yes"}]})", "of type bool"},
      {R"([])", "cannot unmarshal array into Go value of type otaclient.OtaInstances"},
      {R"({"data":[)", "parse error"},
  };
  for (const auto& b : bad) {
    auto r = DecodeOtaInstances(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_NE(r.error().Text().find(b.text), std::string::npos) << b.body << " -> " << r.error().Text();
  }
  // An array at the top is refused at any depth, as "[]" above shows; here the decoder must also
  // return an error for 100000 levels without running out of stack.
  EXPECT_FALSE(DecodeOtaInstances(std::string(100000, '[') + std::string(100000, ']')));
}

// The base and the path are put together unchanged, so a slash on both sides stays doubled. A full
// address replaces the base, and one with http is passed on as it is: no scheme rule is applied at
// this point.
TEST(RestPaths, JoinedAsPlainText) {
  EXPECT_EQ(rest::ResolvePath("https://h/", "/api/v1.2/applications"), "https://h//api/v1.2/applications");
  EXPECT_EQ(rest::ResolvePath("https://h", "https://other:8443/f.deb"), "https://other:8443/f.deb");
  EXPECT_EQ(rest::ResolvePath("https://h", "http://other/f.deb"), "http://other/f.deb");
}

}  // namespace
}  // namespace updater::otaclient
