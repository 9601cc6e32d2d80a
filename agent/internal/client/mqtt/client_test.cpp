// The MQTT client against a real TLS mosquitto (the stand-in platform): identity, session,
// last will, credential rebuilds, time-outs, ordered delivery and the reconnection events.

#include "agent/internal/client/mqtt/client.h"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "agent/internal/client/mqtt/testing/platform.h"

namespace agent::client::mqtt {
namespace {

using testing::PlatformTest;

Timings Short() {
  Timings t;
  t.connectWait = 3s;
  t.reconnectFirst = 100ms;
  t.reconnectMax = 400ms;
  return t;
}

class ClientTest : public PlatformTest {
 protected:
  std::shared_ptr<Client> Make(const std::string& token, std::vector<ClientOption> opts = {}) {
    opts.push_back(WithTimings(Short()));
    auto c = NewClient(Broker(), auid_, token, "s1", log_, std::move(opts));
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }
  std::string ClientID() const { return "agent:" + auid_ + ":s1"; }
};

// Records the client's events for the tests.
struct Events {
  std::mutex mu;
  std::vector<ClientEvent> seen;
  void Attach(Client& c) {
    c.SetEventHook([this](ClientEvent ev) {
      std::lock_guard lk(mu);
      seen.push_back(ev);
    });
  }
  int Count(ClientEvent ev) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(seen.begin(), seen.end(), ev));
  }
};

TEST_F(ClientTest, ConnectsWithItsIdentityAndAPersistentSession) {
  const auto token = IssueToken(auid_);
  auto c = Make(token);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->IsConnected());
  ASSERT_TRUE(c->Connect(runtime::Context::Background()));
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(c->Password(), token);

  ASSERT_TRUE(Eventually([&] { return ClientFacts(ClientID()).value("connected", false); }));
  auto facts = ClientFacts(ClientID());
  EXPECT_EQ(facts["username"], "agent:" + auid_);
  EXPECT_EQ(facts["clean_session"], false);
  EXPECT_EQ(facts["keepalive"], 30);
  EXPECT_TRUE(facts["will"].is_null()) << facts.dump();
  EXPECT_TRUE(sink_->Has("Подключение к MQTT выполнено (clientID=******, broker=******)"));
  // Neither the token nor the identifiers reach the log.
  EXPECT_FALSE(sink_->Has(token));
  EXPECT_FALSE(sink_->Has(auid_));

  c->Disconnect();
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(sink_->Count("debug", "Выполнено отключение от MQTT"), 1);
}

TEST_F(ClientTest, LastWillOnlyWhenVerifiedAndNeverAfterACleanStop) {
  const auto token = IssueToken(auid_);
  auto c = Make(token, {WithVerified(true)});
  ASSERT_TRUE(c);
  EXPECT_TRUE(sink_->Has("LWT сообщение установлено для топика: ****/connection_break"));
  ASSERT_TRUE(c->Connect(runtime::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return ClientFacts(ClientID()).value("connected", false); }));
  auto will = ClientFacts(ClientID())["will"];
  ASSERT_TRUE(will.is_object());
  EXPECT_EQ(will["topic"], ConnectionBreakTopic(auid_));
  EXPECT_EQ(will["qos"], 2);
  EXPECT_EQ(will["retain"], false);
  EXPECT_EQ(will["bytes"], 0);

  c->Disconnect();
  // "last_end" is null until the broker has seen the connection end.
  ASSERT_TRUE(Eventually([&] {
    const auto end = ClientFacts(ClientID())["last_end"];
    return end.is_string() && end == "disconnect";
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Messages(ConnectionBreakTopic(auid_)).size(), 0u);
}

TEST_F(ClientTest, WillArmedLaterTakesEffectWithTheNextRebuild) {
  const auto token = IssueToken(auid_);
  auto c = Make(token);
  ASSERT_TRUE(c->Connect(runtime::Context::Background()));
  c->SetConnectionBreakWill(auid_);
  EXPECT_TRUE(c->HasWill());
  ASSERT_TRUE(Eventually([&] { return ClientFacts(ClientID()).value("connected", false); }));
  EXPECT_TRUE(ClientFacts(ClientID())["will"].is_null());

  Events events;
  events.Attach(*c);
  const auto fresh = IssueToken(auid_);
  ASSERT_TRUE(c->UpdateCredentials(fresh));
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(c->Password(), fresh);
  EXPECT_EQ(events.Count(ClientEvent::Rebuilt), 1);
  ASSERT_TRUE(Eventually([&] { return ClientFacts(ClientID()).value("connects", 0) >= 2; }));
  EXPECT_EQ(ClientFacts(ClientID())["will"]["topic"], ConnectionBreakTopic(auid_));
}

TEST_F(ClientTest, EnsureCredentialsRebuildsOnceForConcurrentCallers) {
  auto c = Make(IssueToken(auid_));
  ASSERT_TRUE(c->Connect(runtime::Context::Background()));
  const auto fresh = IssueToken(auid_);
  std::atomic<int> rebuilt{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto r = c->EnsureCredentials(fresh);
      if (r && *r) rebuilt++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(rebuilt.load(), 1);
  EXPECT_TRUE(c->IsConnected());
  auto same = c->EnsureCredentials(fresh);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
}

TEST_F(ClientTest, ConnectWithAnEndedContextNeverReachesTheBroker) {
  auto c = Make(IssueToken(auid_), {WithConnectJitter(10s)});
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  cancel();
  auto st = c->Connect(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  EXPECT_TRUE(ClientFacts(ClientID()).is_null());
}

TEST_F(ClientTest, StopCutsTheConnectPause) {
  auto c = Make(IssueToken(auid_), {WithConnectJitter(60s), WithRandom(std::make_shared<runtime::FixedRandom>(
                                                                 std::vector<double>{0.99}))});
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto st = c->Connect(ctx);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(ClientTest, BrokerThatNeverAnswersTimesOut) {
  // A listening socket that nobody serves: TCP connects, the handshake never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Timings t = Short();
  t.connectWait = 500ms;
  auto c = NewClient("mqtts://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), auid_, "tok", "s1", log_,
                     {WithTimings(t)});
  ASSERT_TRUE(c);
  auto st = (*c)->Connect(runtime::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "таймаут подключения к брокеру");
  EXPECT_FALSE((*c)->IsConnected());
  ::close(fd);
}

TEST_F(ClientTest, RefusedCredentialsAreReportedAsSuch) {
  auto c = Make("not-a-token");
  Events events;
  events.Attach(*c);
  auto st = c->Connect(runtime::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("ошибка подключения: ", 0), 0u) << st.error().Text();
  EXPECT_NE(st.error().Text().find("not authorized"), std::string::npos) << st.error().Text();
  EXPECT_EQ(events.Count(ClientEvent::CredentialsRefused), 1);
  // The next attempt starts from a new library client; none waits meanwhile.
  EXPECT_FALSE(c->HasUnderlyingClient());
}

// A refused TLS connection says why: the verification's own text, or the name that does not match.
TEST_F(ClientTest, RefusedTLSConnectionsCarryTheReason) {
  const std::string saved = getenv("SSL_CERT_FILE");
  tests::support::TempDir dir;
  ASSERT_TRUE(tests::support::WriteFile(dir / "empty.pem", ""));
  const std::string port = std::to_string(Platform().MqttPort());
  struct Case {
    const char* name;
    std::string trust, broker, reason;
  } cases[] = {
      // A trust store without the stand-in's CA, which the broker sends along with its own.
      {"unknown authority", (dir / "empty.pem").string(), Broker(),
       "tls: failed to verify certificate: self-signed certificate in certificate chain"},
      // 127.1 reaches the broker's address under a name its certificate does not carry.
      {"host name mismatch", saved, "mqtts://127.1:" + port, "tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
    auto made = NewClient(c.broker, auid_, IssueToken(auid_), "s1", log_, {WithTimings(Short())});
    ASSERT_TRUE(made);
    auto st = (*made)->Connect(runtime::Context::Background());
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
    ASSERT_FALSE(st);
    EXPECT_FALSE((*made)->IsConnected());
    EXPECT_EQ(st.error().Text().rfind("ошибка подключения: ", 0), 0u) << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.reason), std::string::npos) << st.error().Text();
  }
  // A broker that does accept the handshake adds no reason of its own.
  auto ok = Make("not-a-token");
  auto st = ok->Connect(runtime::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().find("tls:"), std::string::npos) << st.error().Text();
}

TEST_F(ClientTest, PublishSubscribeAndUnsubscribe) {
  auto c = Make(IssueToken(auid_));
  // Not connected yet.
  auto early = c->Unsubscribe({"x"});
  EXPECT_TRUE(early.WaitFor(0s));
  ASSERT_TRUE(early.Error());
  EXPECT_EQ(early.Error()->Text(), "клиент не подключен");
  EXPECT_TRUE(sink_->Has("Клиент отключен, пропускаем отписку от топиков: [x]"));
  EXPECT_FALSE(c->Publish("t", 1, false, "{}"));

  ASSERT_TRUE(c->Connect(runtime::Context::Background()));
  std::mutex mu;
  std::vector<std::string> got;
  const std::string filter = "external/agent:" + auid_ + "/#";
  auto tok = c->Subscribe(filter, 0, [&](const Message& m) {
    std::lock_guard lk(mu);
    got.push_back(m.Payload);
  });
  ASSERT_TRUE(tok.WaitFor(5s));
  EXPECT_FALSE(tok.Error());
  for (int i = 0; i < 20; ++i) PublishAsPlatform("external/agent:" + auid_ + "/svc:s/op", std::to_string(i));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 20;
  }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], std::to_string(i));  // arrival order kept

  const std::string out = "external/svc:qor.stats/agent:" + auid_ + "/dynamic";
  for (int qos : {0, 1, 2}) ASSERT_TRUE(c->Publish(out, qos, false, "{\"q\":" + std::to_string(qos) + "}"));
  ASSERT_TRUE(Eventually([&] { return Messages(out).size() == 3; }));
  EXPECT_EQ(Messages(out)[2]["qos"], 2);

  auto un = c->Unsubscribe({filter});
  ASSERT_TRUE(un.WaitFor(5s));
  EXPECT_FALSE(un.Error());
  PublishAsPlatform("external/agent:" + auid_ + "/svc:s/op", "late");
  std::this_thread::sleep_for(300ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(got.size(), 20u);
}

// A statistics payload runs to hundreds of kilobytes; once acknowledged, no copy of it may stay
// with the client (its finished operations are kept for a while).
TEST_F(ClientTest, AcknowledgedPayloadIsNotKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed blocks";
#else
  // Every block this large is mapped on its own, so the mapped total shows whether one lives.
  ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, 128 * 1024), 1);
  auto c = Make(IssueToken(auid_));
  ASSERT_TRUE(c->Connect(runtime::Context::Background()));
  const auto before = mallinfo2().hblkhd;
  constexpr size_t kSize = 4 << 20;
  for (int qos : {0, 1}) {
    ASSERT_TRUE(c->Publish("external/svc:qor.stats/agent:" + auid_ + "/static", qos, false, std::string(kSize, 'x')));
  }
  EXPECT_TRUE(Eventually([&] { return mallinfo2().hblkhd < before + kSize / 2; }, 30s))
      << "mapped bytes grew by " << (mallinfo2().hblkhd - before);
  c->Disconnect();
#endif
}

TEST_F(ClientTest, ReconnectsAfterTheBrokerRestartsAndReportsTheLostSession) {
  auto c = Make(IssueToken(auid_));
  Events events;
  events.Attach(*c);
  ASSERT_TRUE(c->Connect(runtime::Context::Background()));
  Platform().Control("POST", "/control/broker", {{"action", "stop"}});
  ASSERT_TRUE(Eventually([&] { return sink_->Has("Связь с MQTT потеряна (clientID=******)"); }));
  EXPECT_FALSE(c->IsConnected());
  // A few failed attempts while it is down.
  ASSERT_TRUE(Eventually([&] { return c->ReconnectAttempts() >= 2; }, 15s));
  Platform().Control("POST", "/control/broker", {{"action", "start"}});
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }, 15s));
  // The restarted broker keeps no sessions: the owner is told to subscribe again.
  ASSERT_TRUE(Eventually([&] { return events.Count(ClientEvent::SessionLost) == 1; }));
  EXPECT_GE(c->ReconnectAttempts(), 2);
  EXPECT_TRUE(sink_->Has("Выполняется переподключение к MQTT (clientID=******, attempt=1)"));
}

// An owner may let go of the client while the client's own thread is in one of its hooks (the
// hook took the owner from a weak reference, as the listener does): the client then ends on
// that thread once the hook is done, instead of waiting for that very thread.
TEST_F(ClientTest, TheLastOwnerLettingGoDuringAHookEndsTheClientOnItsOwnThread) {
  auto c = Make(IssueToken(auid_));
  ASSERT_TRUE(c->Connect(runtime::Context::Background()));
  struct Owner {
    std::shared_ptr<Client> client;
  };
  auto owner = std::make_shared<Owner>(Owner{c});
  const std::weak_ptr<Client> gone = c;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  c->SetEventHook([weak = std::weak_ptr<Owner>(owner), &entered, &once, released](ClientEvent ev) {
    if (ev != ClientEvent::SessionLost || once.exchange(true)) return;
    auto held = weak.lock();
    entered.set_value();
    released.wait();  // the test drops its references meanwhile: `held` is the last one
  });
  c.reset();
  // The restarted broker has lost the session: the reconnection reports it through the hook.
  Platform().Control("POST", "/control/broker", {{"action", "restart"}});
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  owner.reset();
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return gone.expired(); }));
}

TEST_F(ClientTest, ReconnectionRefusedWithAReplacedTokenReportsTheRefusal) {
  auto c = Make(IssueToken(auid_));
  Events events;
  events.Attach(*c);
  ASSERT_TRUE(c->Connect(runtime::Context::Background()));
  // A token issued elsewhere replaces ours: the broker ends our connection and refuses the old
  // password from then on.
  const auto fresh = IssueToken(auid_);
  ASSERT_TRUE(Eventually([&] { return events.Count(ClientEvent::CredentialsRefused) >= 1; }, 15s));
  EXPECT_FALSE(c->IsConnected());
  // The owner's answer to the refusal: the new token, and the link is back.
  ASSERT_TRUE(c->EnsureCredentials(fresh));
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(ClientTest, DisconnectEndsReconnection) {
  auto c = Make(IssueToken(auid_));
  ASSERT_TRUE(c->Connect(runtime::Context::Background()));
  Platform().Control("POST", "/control/broker", {{"action", "stop"}});
  ASSERT_TRUE(Eventually([&] { return !c->IsConnected(); }));
  c->Disconnect();
  const auto attempts = c->ReconnectAttempts();
  Platform().Control("POST", "/control/broker", {{"action", "start"}});
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(c->IsConnected());
  EXPECT_LE(c->ReconnectAttempts(), attempts + 1);
}

// Threads of this process, and those of them the MQTT library runs.
struct Threads {
  int all = 0, library = 0;
  static Threads Now() {
    Threads t;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(e.path() / "comm");
      std::string name;
      std::getline(comm, name);
      ++t.all;
      if (name.rfind("MQTTAsync", 0) == 0) ++t.library;
    }
    return t;
  }
};

// Between windows nothing of the library is left (its client and threads, our dispatcher), and
// the next window's client is the same agent to the broker: identifier, will, session, handlers.
TEST_F(ClientTest, DisconnectLeavesNoLibraryClientAndTheNextConnectIsTheSameSession) {
  auto c = Make(IssueToken(auid_), {WithVerified(true)});
  const Threads idle = Threads::Now();
  EXPECT_EQ(idle.library, 0);
  std::mutex mu;
  std::vector<std::string> got;
  auto received = [&] {
    std::lock_guard lk(mu);
    return got;
  };
  const std::string in = "external/agent:" + auid_ + "/svc:s/op";
  for (int window = 0; window < 2; ++window) {
    ASSERT_TRUE(c->Connect(runtime::Context::Background())) << window;
    EXPECT_TRUE(c->HasUnderlyingClient());
    EXPECT_GT(Threads::Now().library, 0);
    if (window == 0) {
      auto tok = c->Subscribe(in, 0, [&](const Message& m) {
        std::lock_guard lk(mu);
        got.push_back(m.Payload);
      });
      ASSERT_TRUE(tok.WaitFor(5s));
    }
    ASSERT_TRUE(Eventually([&] { return ClientFacts(ClientID()).value("connected", false); }));
    auto facts = ClientFacts(ClientID());
    EXPECT_EQ(facts["will"]["topic"], ConnectionBreakTopic(auid_)) << window;
    EXPECT_EQ(facts["session_present"], window == 1) << facts.dump();
    // Delivered in the second window without a new subscription: the broker kept the session,
    // the client kept the handler.
    PublishAsPlatform(in, "w" + std::to_string(window));
    ASSERT_TRUE(Eventually([&] { return received().size() == static_cast<size_t>(window + 1); })) << window;

    c->Disconnect();
    EXPECT_FALSE(c->HasUnderlyingClient());
    EXPECT_FALSE(c->IsConnected());
    // The library ends its threads with its last client, our dispatcher ends after its event.
    ASSERT_TRUE(Eventually([&] {
      auto now = Threads::Now();
      return now.library == 0 && now.all == idle.all;
    })) << Threads::Now().all << " threads, " << idle.all << " before";
  }
  EXPECT_EQ(received(), (std::vector<std::string>{"w0", "w1"}));
  // Nothing is sent without a client; Publish says so.
  auto pub = c->Publish("external/svc:s/agent:" + auid_ + "/op", 1, false, "{}");
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Text(), "клиент не подключен");
}

// A full incoming queue holds the library's receiving side back instead of dropping: every
// message arrives, in order, while the handlers (on the dispatcher) publish an answer to each
// and so need the library and the broker's acknowledgements that arrive on that same side.
TEST_F(ClientTest, AFullQueueHoldsTheReceiverBackAndDropsNothing) {
  struct Case {
    const char* name;
    size_t capacity, bytes;
  } cases[] = {{"by count", 4, 8u << 20}, {"by bytes", 1000, 2048}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto t = Short();
    t.queueCapacity = cs.capacity;
    t.queueBytes = cs.bytes;
    auto cl = NewClient(Broker(), auid_, IssueToken(auid_), std::string("q") + cs.name[3], log_, {WithTimings(t)});
    ASSERT_TRUE(cl);
    auto c = *cl;
    ASSERT_TRUE(c->Connect(runtime::Context::Background()));
    const std::string in = "external/agent:" + auid_ + "/svc:burst/" + cs.name[3];
    const std::string out = "external/svc:burst/agent:" + auid_ + "/" + cs.name[3];
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::mutex mu;
    std::vector<std::string> got;
    std::atomic<int> failed{0};
    auto tok = c->Subscribe(in, 0, [&, open](const Message& m) {
      open.wait();  // the first message holds the dispatcher until the queue has filled up
      {
        std::lock_guard lk(mu);
        got.push_back(m.Payload);
      }
      if (!c->Publish(out, 1, false, m.Payload)) ++failed;
    });
    ASSERT_TRUE(tok.WaitFor(5s));
    constexpr int kMessages = 60;
    const std::string pad(300, 'x');
    std::vector<std::string> sent;
    for (int i = 0; i < kMessages; ++i) sent.push_back(std::to_string(i) + pad);
    for (const auto& p : sent) PublishAsPlatform(in, p, 0);
    ASSERT_TRUE(Eventually([&] { return c->HeldBack() > 0; }, 10s));
    gate.set_value();
    ASSERT_TRUE(Eventually([&] { return Messages(out).size() == kMessages; }, 20s)) << Messages(out).size();
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(got, sent);
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_FALSE(sink_->Has("переполнена"));
    EXPECT_TRUE(c->IsConnected());
    c->Disconnect();
  }
}

TEST(TopicMatchesTest, Filters) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  const Case cases[] = {
      {"a/b/c", "a/b/c", true},   {"a/b/c", "a/b", false},   {"a/b", "a/b/c", false},
      {"a/+/c", "a/x/c", true},   {"a/+/c", "a/x/y/c", false}, {"a/#", "a/b/c", true},
      {"a/#", "a", true},         {"#", "x/y", true},          {"a/+", "a/", true},
      {"external/agent:A/svc:plt.update/v1/push_update", "external/agent:A/svc:plt.update/v1/push_update", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
}

}  // namespace
}  // namespace agent::client::mqtt
