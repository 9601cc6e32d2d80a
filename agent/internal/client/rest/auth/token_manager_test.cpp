#include "agent/internal/client/rest/auth/token_manager.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/app/data_service.h"
#include "agent/internal/bus/topics.h"
#include "agent/internal/client/rest/auth/jwt.h"
#include "agent/internal/config/config.h"
#include "agent/internal/storage/bolt_storage.h"
#include "agent/pkg/logger/capture_sink.h"
#include "tests/support/standin.h"
#include "tests/support/test_support.h"

namespace agent::client::rest::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tests::support::WaitUntil;

using tests::support::RecordingRandom;

// The real data service over a real store, the stand-in's registration server and a token
// manager with short timings (schedule seconds count as 100 ms).
class TokenManagerTest : public ::testing::Test {
 protected:
  // Started once for the suite; the broker is switched off because these tests need just the
  // registration endpoints.
  static void SetUpTestSuite() {
    tests::support::StandinOptions o;
    o.broker = false;
    platform_ = tests::support::StartTrusted(o);
  }
  static void TearDownTestSuite() { tests::support::StopTrusted(platform_); }

  // Builds the chain the manager depends on: store, bus, then the data service, which must be
  // subscribed before anything reads or writes a parameter. The manager itself waits for
  // manager(), so a test can still fill the store or change the clock.
  void SetUp() override {
    platform_->Control("DELETE", "/control/requests");
    platform_->Control("POST", "/control/registration",
                       {{"mode", "ok"},
                        {"schedule", {{"connection_ttl", 30}, {"next_connection", 15}, {"next_timeout_update", 20}}},
                        {"token_ttl", 3600},
                        {"auid", nullptr}});
    // Captures the log at the lowest level so that tests can count exact lines, debug ones
    // included.
    sink_ = std::make_shared<logger::CaptureSink>();
    log_ = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink_)});
    cnf_ = config::NewConfig(nullptr, (dir_ / "config.yml").string());
    auto st = storage::NewBoltStorage((dir_ / "storage.db").string(), {}, nullptr, {});
    ASSERT_TRUE(st) << st.error().Text();
    st_ = *st;
    st_->SetSecretKey("test-secret");
    eb_ = std::make_shared<bus::EventBus>(log_);
    ds_ = std::make_unique<app::DataService>(cnf_, st_, eb_, log_);
    ds_->subscribe();
    random_ = std::make_shared<RecordingRandom>();
  }

  // The manager goes first, as its poller may still be using the bus and the data service; the
  // store is closed once nothing reads it.
  void TearDown() override {
    tm_.reset();
    ds_.reset();
    if (st_) (void)st_->Close();
  }

  // With this unit, schedule values count in tenths of a second: 20 becomes 2 s. The jitter and
  // margin settings keep their defaults, so the recorded bounds are the real 30 s.
  TokenManager::Timings timings() {
    TokenManager::Timings t;
    t.pollFallback = 200ms;
    t.scheduleUnit = 100ms;
    t.random = random_;
    if (time_) t.time = time_;
    return t;
  }

  // Uses the timings, clock and random source set at the time of the first call, so changes to
  // them take effect only after tm_.reset(). The short retry waits keep the repeated 503 answers
  // quick.
  TokenManager& manager() {
    if (!tm_) {
      rest::Timings rt;
      rt.retry.waitMin = 1ms;
      rt.retry.waitMax = 5ms;
      auto client = NewClient(rest::NewRestClient(log_, rt), platform_->RegURL(), log_);
      tm_ = std::make_unique<TokenManager>(runtime::Context::Background(), client, eb_, log_, timings());
    }
    return *tm_;
  }

  // Goes through the same topic as the manager's own writes, so values are stored just as the
  // agent would store them.
  void Write(const std::string& key, json value) {
    bus::Publish(*eb_, bus::kAnyAppParamWrite, bus::Param{.Key = key, .Value = std::move(value)});
  }
  // Stored under another store key, so that reading it fails to decrypt.
  void WriteUnreadable(const std::string& key, json value) {
    // The other key must be in place for the write and the usual one back before the manager
    // reads, so that the value exists but does not decrypt.
    st_->SetSecretKey("another-secret");
    Write(key, std::move(value));
    st_->SetSecretKey("test-secret");
  }
  // A key that was never written comes back as an empty string, which is why tests compare absent
  // parameters with "".
  json Read(const std::string& key) {
    auto r = bus::CallWithResponse(
        *eb_, bus::kAppAppParamRequest, bus::kAppAppParamResponse,
        [&](const std::string&) { return bus::Param{.Key = key}; }, 3s);
    EXPECT_TRUE(r);
    return r ? r->Value : json();
  }

  static json Requests(const std::string& path) {
    json out = json::array();
    for (auto& r : platform_->Control("GET", "/control/requests")) {
      if (r["path"] == path) out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  static std::string Token(const std::string& auid, int expIn, const std::string& secret, json claims = nullptr) {
    json body = {{"auid", auid}, {"exp_in", expIn}, {"secret", secret}, {"accept", false}};
    if (!claims.is_null()) body["claims"] = claims;
    return platform_->Control("POST", "/control/token", body)["token"];
  }
  // A device that registered earlier.
  std::string StoreCredentials(const std::string& auid, int expIn) {
    // Leaves out next_timeout_update and the schedule, so a test that starts polling gets the AUID
    // path unless it writes an interval itself.
    std::string token = Token(auid, expIn, "stored-secret-0123456789");
    Write("secret", "stored-secret-0123456789");
    Write("auid", auid);
    Write("token", token);
    return token;
  }

  static tests::support::Standin* platform_;
  tests::support::TempDir dir_{"qor-token-manager"};
  std::shared_ptr<logger::CaptureSink> sink_;
  logger::LoggerPtr log_;
  config::IConfigPtr cnf_;
  storage::StoragePtr st_;
  std::shared_ptr<bus::EventBus> eb_;
  std::unique_ptr<app::DataService> ds_;
  std::shared_ptr<RecordingRandom> random_;
  std::shared_ptr<const runtime::TimeSource> time_;  // empty: the system clocks
  std::unique_ptr<TokenManager> tm_;
};

tests::support::Standin* TokenManagerTest::platform_ = nullptr;

// Follows a first run from an empty store to the first poll. Polling is requested before Init,
// finds neither a schedule nor an AUID, and is therefore started by the registration instead.
TEST_F(TokenManagerTest, FreshDeviceRegistersStoresItsCredentialsAndPolls) {
  auto& tm = manager();
  tm.StartTimeoutPollingOnStart();
  EXPECT_EQ(sink_->Count("info", "auid пуст, опрос таймаутов будет запущен после регистрации"), 1);
  ASSERT_TRUE(tm.Init());

  auto regs = Requests("/api/v1/registration");
  ASSERT_EQ(regs.size(), 1u);
  const auto& req = regs[0];
  EXPECT_EQ(req["auid"].get<std::string>().rfind("temp_", 0), 0u);
  // Five characters of "temp_" plus the eight of a generated base-36 token.
  EXPECT_EQ(req["auid"].get<std::string>().size(), 13u);
  EXPECT_EQ(req["version"], "0.2.2.0");
  EXPECT_EQ(req["agent_session_id"], tm.SessionID());
  EXPECT_EQ(tm.SessionID().size(), 8u);
  const std::string secret = req["secret"];
  EXPECT_EQ(secret.size(), 22u);
  EXPECT_EQ(Read("secret"), secret);
  EXPECT_EQ(Read("auid"), tm.AUID());
  EXPECT_NE(tm.AUID().rfind("temp_", 0), 0u);  // the platform's AUID
  // The schedule set in SetUp, stored unchanged because each value lies within the allowed range.
  EXPECT_EQ(Read("connection_ttl"), 30);
  EXPECT_EQ(Read("next_connection"), 15);
  EXPECT_EQ(Read("next_timeout_update"), 20);
  EXPECT_NE(Read("mqtt_url"), nullptr);
  EXPECT_EQ(tm.AppUID().rfind("temp_", 0), 0u);
  EXPECT_TRUE(Read("appuid") == "") << "the temporary application identifier is not stored";
  // The first bound drawn is the wait before registering, in nanoseconds.
  EXPECT_EQ(random_->Bounds().at(0), std::chrono::nanoseconds(30s).count());  // registration jitter

  // The registration token lasts 3600 s, far beyond the 10 s margin, so it is served without a
  // refresh.
  auto token = tm.GetToken();
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, Read("token"));
  EXPECT_TRUE(Requests("/api/v1/refreshToken").empty());

  // The poller runs after next_timeout_update (20 x 100 ms) and asks with the AUID.
  EXPECT_EQ(sink_->Count("info", "Запуск опроса таймаутов с задержкой 2s"), 1);
  ASSERT_TRUE(WaitUntil([&] { return !Requests("/api/v1/getTimeout").empty(); }, 15s));
  EXPECT_EQ(Requests("/api/v1/getTimeout")[0]["auid"], tm.AUID());

  // Nothing secret in the clear in the log.
  const std::string text = sink_->Text();
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(text.find(*token), std::string::npos);
  EXPECT_EQ(text.find(tm.AUID()), std::string::npos);
  // The whole line is compared to show that the AUID and secret are masked while the version and
  // session identifier stay readable.
  EXPECT_EQ(sink_->Count("info", "Регистрация агента: CredsNewRequest{AUID: *****, Secret: *****, Version: 0.2.2.0, "
                                 "AgentSessionID: " +
                                     tm.SessionID() + "}"),
            1);
}

// A restart with a complete set of stored values reaches the platform only through the poller.
TEST_F(TokenManagerTest, StoredCredentialsAreUsedWithoutRegistering) {
  const std::string token = StoreCredentials("stored-auid-1", 3600);
  Write("next_timeout_update", 1);
  Write("appuid", "app-42");
  auto& tm = manager();
  tm.StartTimeoutPollingOnStart();
  // The line gives the stored number as seconds, while the actual wait here is 1 x 100 ms.
  EXPECT_EQ(sink_->Count("info", "Запуск опроса таймаутов с задержкой 1s (из хранилища)"), 1);
  ASSERT_TRUE(tm.Init());
  EXPECT_EQ(tm.AUID(), "stored-auid-1");
  EXPECT_EQ(tm.AppUID(), "app-42");
  auto got = tm.GetToken();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, token);
  ASSERT_TRUE(WaitUntil([&] { return !Requests("/api/v1/getTimeout").empty(); }, 15s));
  EXPECT_TRUE(Requests("/api/v1/registration").empty());
  EXPECT_TRUE(Requests("/api/v1/refreshToken").empty());
}

// The stored AUID is enough to start polling at once, but without a token Init still registers,
// and the AUID from the answer replaces the old one.
TEST_F(TokenManagerTest, StoredAUIDWithoutTokenRegistersAnew) {
  Write("auid", "old-auid");
  auto& tm = manager();
  tm.StartTimeoutPollingOnStart();
  EXPECT_EQ(sink_->Count("info", "Запуск опроса таймаутов"), 1);
  ASSERT_TRUE(tm.Init());
  ASSERT_EQ(Requests("/api/v1/registration").size(), 1u);
  EXPECT_NE(Read("auid"), "old-auid");
  EXPECT_EQ(Read("auid"), tm.AUID());
}

// Shows which answers end a registration and which are retried. A 422 fails after one request,
// while a 503 is tried up to six times in all: five failures still leave one attempt that
// succeeds, six use them up.
TEST_F(TokenManagerTest, RegistrationAnswers) {
  struct Case {
    const char* name;
    json control;
    bool ok;
    std::string error;
    size_t requests;
  };
  const Case cases[] = {
      {"422 with its description, percent signs and all",
       {{"mode", "422"}, {"count", 1}, {"error_description", "квота 100% исчерпана %s"}},
       false,
       "ошибка регистрации. Подробно: квота 100% исчерпана %s",
       1},
      {"503 five times then 200", {{"mode", "503"}, {"count", 5}}, true, "", 6},
      {"503 on every attempt", {{"mode", "503"}, {"count", 6}}, false,
       "ошибка регистрации. Неожиданный ответ от сервера", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->Control("DELETE", "/control/requests");
    platform_->Control("POST", "/control/registration", c.control);
    // An empty value reads as missing, so Init registers again in each case whatever an earlier
    // one stored.
    Write("auid", "");  // as if never registered
    tm_.reset();
    auto st = manager().Init();
    ASSERT_EQ(static_cast<bool>(st), c.ok);
    if (!c.ok) {
      // The description must come through unchanged; its "%" and "%s" show that it is not used as
      // a format string.
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_EQ(Requests("/api/v1/registration").size(), c.requests);
    // Puts the normal answer back so that a leftover failure count cannot reach the next case.
    platform_->Control("POST", "/control/registration", {{"mode", "ok"}});
  }
}

// The characters "+", "#" and "/" have a meaning in MQTT topics, and NUL is not allowed there.
// Such an AUID must fail Init before anything from the answer is stored or kept in memory.
TEST_F(TokenManagerTest, AnAUIDThatWouldChangeTopicsIsRefused) {
  // The explicit length keeps the NUL inside the string; without it the text would end at "nul".
  for (const std::string& bad : std::vector<std::string>{"a+b", "a#", "x/y", std::string("nul\0l", 5)}) {
    SCOPED_TRACE(bad);
    platform_->Control("POST", "/control/registration", {{"auid", bad}});
    tm_.reset();
    auto st = manager().Init();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "ошибка регистрации. Недопустимый идентификатор агента");
    EXPECT_EQ(Read("auid"), "");
    EXPECT_EQ(Read("token"), "");
    EXPECT_EQ(manager().AUID(), "");
  }
}

// A negative value becomes 0 and both large ones become kMaxScheduleSeconds, with one log line for
// each of the three.
TEST_F(TokenManagerTest, ScheduleValuesAreClamped) {
  platform_->Control("POST", "/control/registration",
                     {{"schedule",
                       {{"connection_ttl", -5}, {"next_connection", 99999999999LL}, {"next_timeout_update", 40000000}}}});
  ASSERT_TRUE(manager().Init());
  EXPECT_EQ(Read("connection_ttl"), 0);
  EXPECT_EQ(Read("next_connection"), kMaxScheduleSeconds);
  EXPECT_EQ(Read("next_timeout_update"), kMaxScheduleSeconds);
  EXPECT_EQ(sink_->Matching("вне допустимых пределов").size(), 3u);
}

// Checks both sides of the 10 s margin: 11 s left is more than 10 and the token is kept, 9 s is
// not and it is refreshed.
TEST_F(TokenManagerTest, TokenExpiry) {
  struct Case {
    const char* name;
    int expIn;
    bool refreshed;
  };
  const Case cases[] = {
      {"11 s left: used as is", 11, false},
      {"9 s left: refreshed", 9, true},
      {"expired an hour ago: refreshed", -3600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->Control("DELETE", "/control/requests");
    const std::string token = StoreCredentials("expiry-auid", c.expIn);
    // The platform counts expiry in whole seconds from its own clock: the manager's clock is set
    // to the issue second, so that the time the test takes cannot move a case across the margin.
    auto info = GetJWTTimeInfo(token);
    ASSERT_TRUE(info && info->ExpiresAt);
    // Expiry minus expIn gives the issue time: for -3600 the clock stands an hour past the expiry.
    time_ = std::make_shared<runtime::ManualTime>(*info->ExpiresAt - std::chrono::seconds(c.expIn));
    tm_.reset();
    // A new recorder per case, so the bounds checked below come from this case alone.
    random_ = std::make_shared<RecordingRandom>();
    ASSERT_TRUE(manager().Init());
    auto got = manager().GetToken();
    ASSERT_TRUE(got) << got.error().Text();
    auto refreshes = Requests("/api/v1/refreshToken");
    EXPECT_EQ(refreshes.size(), c.refreshed ? 1u : 0u);
    // Kept and refreshed are told apart by comparing with the stored token: equal when it was used
    // as is, different after a refresh.
    EXPECT_EQ(*got == token, !c.refreshed);
    EXPECT_EQ(Read("token"), *got);
    if (c.refreshed) {
      EXPECT_EQ(refreshes[0]["auid"], "expiry-auid");
      EXPECT_EQ(refreshes[0]["secret"], "stored-secret-0123456789");
      EXPECT_EQ(refreshes[0]["agent_session_id"], manager().SessionID());
      // Exactly one draw, so there was no registration wait. The bound is the full 30 s because
      // the time left minus the margin is negative: 9 - 10 = -1 s.
      EXPECT_EQ(random_->Bounds(), std::vector<int64_t>{std::chrono::nanoseconds(30s).count()});
      // The fresh token is handed out again without another refresh.
      EXPECT_EQ(*manager().GetToken(), *got);
      EXPECT_EQ(Requests("/api/v1/refreshToken").size(), 1u);
    }
    EXPECT_TRUE(Requests("/api/v1/registration").empty());
  }
}

// Such a token cannot be judged for age, so it is served as it stands, and three calls give a
// single warning because the manager remembers which token it reported.
TEST_F(TokenManagerTest, TokenWithoutExpiryIsUsedWithOneWarning) {
  const std::string token = Token("noexp-auid", 3600, "stored-secret-0123456789", {{"exp", nullptr}, {"iat", nullptr}});
  Write("secret", "stored-secret-0123456789");
  Write("auid", "noexp-auid");
  Write("token", token);
  ASSERT_TRUE(manager().Init());
  for (int i = 0; i < 3; ++i) {
    auto got = manager().GetToken();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, token);
  }
  EXPECT_TRUE(Requests("/api/v1/refreshToken").empty());
  EXPECT_EQ(sink_->Count("warn", "Токен без срока действия (exp): используется без обновления"), 1);
}

// A token that cannot be parsed has no known expiry either, so GetToken warns once and replaces it
// rather than returning an error.
TEST_F(TokenManagerTest, GarbageTokenIsRefreshed) {
  Write("secret", "stored-secret-0123456789");
  Write("auid", "garbage-auid");
  Write("token", "not-a-jwt");
  ASSERT_TRUE(manager().Init());
  auto got = manager().GetToken();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(*got, "not-a-jwt");
  EXPECT_EQ(Requests("/api/v1/refreshToken").size(), 1u);
  EXPECT_EQ(sink_->Matching("ошибка проверки токена: ошибка парсинга JWT").size(), 1u);
}

// Runs through the three credentials in the order Init reads them, restoring each one before the
// next is made unreadable, so that each block fails or recovers for its own reason.
TEST_F(TokenManagerTest, UnreadableStoredValues) {
  // A secret or AUID that cannot be read fails Init: no new secret, no registration.
  {
    WriteUnreadable("secret", "stored-secret-0123456789");
    auto st = manager().Init();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Requests("/api/v1/registration").empty());
    // Switching to the key the value was written under shows that the original secret is still
    // there.
    st_->SetSecretKey("another-secret");
    EXPECT_EQ(Read("secret"), "stored-secret-0123456789") << "the stored secret was replaced";
    st_->SetSecretKey("test-secret");
  }
  {
    tm_.reset();
    Write("secret", "stored-secret-0123456789");
    WriteUnreadable("auid", "unreadable-auid");
    ASSERT_FALSE(manager().Init());
    EXPECT_TRUE(Requests("/api/v1/registration").empty());
  }
  // A token that cannot be read is refreshed like an expiring one.
  {
    tm_.reset();
    // A readable AUID with an unreadable token counts as a registered agent: Init succeeds with an
    // empty token, and GetToken refreshes it at once.
    Write("auid", "unreadable-token-auid");
    WriteUnreadable("token", Token("unreadable-token-auid", 3600, "stored-secret-0123456789"));
    ASSERT_TRUE(manager().Init());
    auto got = manager().GetToken();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Requests("/api/v1/refreshToken").size(), 1u);
    EXPECT_EQ(Read("token"), *got);
  }
  EXPECT_TRUE(Requests("/api/v1/registration").empty());
}

// A number under "secret" is present but not text, so it is an error and not a reason to make a
// new secret or to register.
TEST_F(TokenManagerTest, StoredValueOfTheWrongTypeFailsInit) {
  Write("secret", 12345);
  auto st = manager().Init();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Requests("/api/v1/registration").empty());
}

// Init is not called: the poller needs just the stored AUID. The zeros written first make the
// schedule unusable, so the first answer with positive values raises the signal.
TEST_F(TokenManagerTest, FirstUsableScheduleSignalsOnceAndSignalsNeverBlock) {
  StoreCredentials("poll-auid", 3600);
  Write("connection_ttl", 0);
  Write("next_connection", 0);
  platform_->Control("POST", "/control/registration",
                     {{"schedule", {{"connection_ttl", 6}, {"next_connection", 36}, {"next_timeout_update", 2}}}});
  auto& tm = manager();
  tm.StartTimeoutPollingOnStart();  // polls at once: the AUID is stored
  auto [sig, st] = tm.GetTimeoutChannel().Recv(runtime::Context::Background(), 15s);
  ASSERT_EQ(st, runtime::ChanStatus::Ok);
  EXPECT_EQ(sink_->Count("info", "Установлен таймаут соединения"), 1);
  EXPECT_EQ(Read("connection_ttl"), 6);
  EXPECT_EQ(Read("next_connection"), 36);
  EXPECT_EQ(Read("next_timeout_update"), 2);

  // Later polls bring the same values: nothing written, no signal.
  ASSERT_TRUE(WaitUntil([&] { return Requests("/api/v1/getTimeout").size() >= 3; }, 15s));
  // The one signal was received above, so an empty queue shows that the later polls added none.
  EXPECT_EQ(tm.GetTimeoutChannel().Size(), 0u);
  EXPECT_EQ(sink_->Count("info", "Параметр connection_ttl успешно сохранен"), 2);  // test's own write, first poll

  // A full queue drops the signal at once (nobody reads here: a blocking send would never end).
  tm.SetTTLChannel();
  auto start = std::chrono::steady_clock::now();
  tm.SetTTLChannel();
  tm.SetTimeoutChannel();
  tm.SetTimeoutChannel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Two offers to each queue leave one signal, since each holds a single element.
  EXPECT_EQ(tm.GetTTLChannel().Size(), 1u);
  EXPECT_EQ(tm.GetTimeoutChannel().Size(), 1u);

  // Destroying the manager ends its poller promptly (a poll in flight may finish first).
  start = std::chrono::steady_clock::now();
  tm_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The poller starts with a 600 x 100 ms = 60 s sleep. The wait at the end allows 20 s, so it
// succeeds only if the refresh replaced that sleep.
TEST_F(TokenManagerTest, RefreshWithANewPollIntervalCutsThePollersSleep) {
  // Registered with next_timeout_update 600 (a minute here); the token lasts 5 s.
  platform_->Control("POST", "/control/registration", {{"token_ttl", 5}, {"schedule", {{"next_timeout_update", 600}}}});
  auto& tm = manager();
  ASSERT_TRUE(tm.Init());
  // Sets the interval for the refresh answer. It differs from the stored 600, which is the
  // condition for applySchedule to wake the poller.
  platform_->Control("POST", "/control/registration", {{"schedule", {{"next_timeout_update", 3}}}});
  auto token = tm.GetToken();  // 5 s left: refreshed, and the answer brings 3 (300 ms)
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(Read("next_timeout_update"), 3);
  EXPECT_TRUE(WaitUntil([&] { return !Requests("/api/v1/getTimeout").empty(); }, 20s));
}

// Covers the conversions of stored values: numbers are read as whole seconds or as text, while a
// text is not turned into a number.
TEST_F(TokenManagerTest, StoredNumbersAndTexts) {
  auto& tm = manager();
  Write("n-int", 42);
  Write("n-float", 12.7);
  Write("n-text", "abc");
  Write("n-bool", true);
  Write("n-huge", 1e300);
  EXPECT_EQ(tm.readInt64FromBolt("n-int"), 42);
  EXPECT_EQ(tm.readInt64FromBolt("n-float"), 12);
  EXPECT_EQ(tm.readInt64FromBolt("n-text"), std::nullopt);
  EXPECT_EQ(tm.readInt64FromBolt("missing"), std::nullopt);
  EXPECT_EQ(tm.readInt64FromBolt("n-bool"), std::nullopt);
  // Too large for int64, so it is held at the maximum instead of being cast.
  EXPECT_EQ(tm.readInt64FromBolt("n-huge"), std::numeric_limits<int64_t>::max());
  // The boolean is reported because it is an unexpected type; the text and the missing key give no
  // number without such a line.
  EXPECT_EQ(sink_->Count("debug", "Неожиданный тип значения в хранилище для n-bool: bool"), 1);
  EXPECT_EQ(tm.readStringFromBolt("n-text"), "abc");
  EXPECT_EQ(tm.readStringFromBolt("n-int"), "42");
  EXPECT_EQ(tm.readStringFromBolt("n-float"), "12.7");
  EXPECT_EQ(tm.readStringFromBolt("missing"), std::nullopt);
}

}  // namespace
}  // namespace agent::client::rest::auth
