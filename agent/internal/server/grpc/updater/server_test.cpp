/*
 * Exercises the updater gRPC server end to end: a real server on a free loopback port, called
 * through a real client stub in the same process or from a child process with a chosen uid. The
 * fixture builds the logger, settings, bus and cancellable context first. A test then attaches the
 * store if it needs stored parameters, and starts the server, whose blocking wait runs on a thread
 * of its own. Replies are checked together with the captured log, since the log lines are part of
 * what is tested. Calls made through the stub come from the test's own sockets, so they are
 * admitted only when the test process runs as root.
 */
#include "agent/internal/server/grpc/updater/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "agent/internal/app/data_service.h"
#include "agent/internal/bus/topics.h"
#include "agent/internal/common/paths.h"
#include "agent/internal/storage/bolt_storage.h"
#include "agent/pkg/logger/capture_sink.h"
#include "agent/pkg/runtime/process.h"
#include "tests/support/test_support.h"

namespace agent::server::updater {
namespace {

using namespace std::chrono_literals;
using ::google::protobuf::Empty;

// A listening socket on 127.0.0.1:port that also allows port sharing, as a second gRPC server
// would: a server that kept SO_REUSEPORT on would bind beside it without an error.
class PortHolder {
 public:
  // The constructor reports no error itself: a failed bind or listen leaves ok() false, which the
  // test has to check before it relies on the port being taken.
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  // Closing the socket frees the port, so the end of the holder's scope decides when a server can
  // bind it.
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Shared set-up for the tests. The order of tear-down matters: the server goes first, because it
// still reads settings and the bus, then the data service, and the store it works on last.
class UpdaterServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink_)});
    cnf_ = config::NewConfig(nullptr, tmp_.Str() + "/config.yml");
    auto c = cnf_->GetSettings();
    // Listen binds the port from these settings, so it is chosen here, before any server is
    // created.
    c.QORUPort = tests::support::FreePort();
    c.QORMqqtHost = "mqtts://broker.example";
    c.QORMqqtPort = 8884;
    cnf_->UpdateSettings(c);
    eb_ = std::make_shared<bus::EventBus>(log_);
    // Cancelling this context is the one way the fixture stops a server: Wait returns only after
    // the context ends.
    std::tie(ctx_, cancel_) = runtime::Context::WithCancel(runtime::Context::Background());
  }
  void TearDown() override {
    Stop();
    ds_.reset();
    // Null in the tests that never call WithStore.
    if (st_) (void)st_->Close();
  }

  // The real data service on a real store answers the parameter reads.
  void WithStore() {
    // The file lives in the test's own directory, so each test starts with an empty store and no
    // stored parameters.
    auto st = storage::NewBoltStorage(tmp_.Str() + "/storage.db", {app::kBucketCommon}, nullptr, {});
    ASSERT_TRUE(st) << st.error().Text();
    st_ = *st;
    st_->SetSecretKey("test-secret");
    ds_ = std::make_unique<app::DataService>(cnf_, st_, eb_, log_);
    ds_->subscribe();
  }
  // Takes any JSON value, so a test can also store one of the wrong type. Call WithStore first: it
  // subscribes the data service that handles this write.
  void StoreParam(const std::string& key, nlohmann::json value) {
    bus::Publish(*eb_, bus::kAnyAppParamWrite, bus::Param{.Key = key, .Value = std::move(value)});
  }

  // Listen runs on the test's thread, so the port is bound and known before the channel is made;
  // only the blocking Wait moves to the waiter thread.
  void Serve(Options opts = {}) {
    server_ = Server::NewServer(ctx_, eb_, cnf_, log_, opts);
    auto st = server_->Listen();
    ASSERT_TRUE(st) << st.error().Text();
    // The thread holds a plain pointer, so server_ must not be reset before this thread has been
    // joined.
    waiter_ = std::thread([s = server_.get()] { s->Wait(); });
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                     ::grpc::InsecureChannelCredentials());
    stub_ = pb::UpdateService::NewStub(channel_);
  }
  // Cancel, join, destroy, in this order: the join would hang without the cancel, and the waiter
  // would use a destroyed server without the join. The joinable check covers tests that started no
  // server or have already joined the thread themselves.
  void Stop() {
    cancel_();
    if (waiter_.joinable()) waiter_.join();
    server_.reset();
  }

  // A new context for each call, as gRPC does not allow one to be reused. The deadline turns a
  // call that hangs into a failed status after 10 seconds instead of a stuck test.
  std::unique_ptr<::grpc::ClientContext> Call() {
    auto c = std::make_unique<::grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 10s);
    return c;
  }

  // Declared first and so destroyed last: the settings file and the store are kept under it.
  tests::support::TempDir tmp_{"qor-updater-server"};
  std::shared_ptr<logger::CaptureSink> sink_ = std::make_shared<logger::CaptureSink>();
  logger::LoggerPtr log_;
  config::IConfigPtr cnf_;
  std::shared_ptr<bus::EventBus> eb_;
  storage::StoragePtr st_;
  std::unique_ptr<app::DataService> ds_;
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::unique_ptr<Server> server_;
  // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the process.
  std::thread waiter_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<pb::UpdateService::Stub> stub_;
};

TEST_F(UpdaterServerTest, AgentInfoNamesTheAgentItsVersionLogDirectoryAndPath) {
  Serve();
  pb::SoftwareInfo info;
  auto c = Call();
  auto st = stub_->GetAgentInfo(c.get(), Empty(), &info);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(info.name(), "qor-agent");
  EXPECT_EQ(info.version(), "0.2.2.0");
  EXPECT_EQ(info.log_path(), "/var/log/qor/agent");
  // Server and test share one process, so the path reported is that of the test's own executable.
  EXPECT_EQ(info.path(), *common::GetExecutablePath());
  EXPECT_EQ(sink_->Count("info", "Запрос информации об Агенте QOR..."), 1);
  // The reply as logged, in the messages' text form (quotes escaped once more by the JSON line).
  EXPECT_TRUE(sink_->Has("Отправка информации об Агенте QOR: name:\\\"qor-agent\\\" path:\\\"/"));
  // The version's closing quote is followed at once by the quote that ends the JSON string, which
  // shows that version is the last field logged.
  EXPECT_TRUE(sink_->Has("log_path:\\\"/var/log/qor/agent\\\" version:\\\"" + info.version() + "\\\"\""));
}

TEST_F(UpdaterServerTest, OtaSettingsCarryTheStoredAuidAndTokenAndTheBrokerSettings) {
  WithStore();
  Serve();
  auto ask = [&](pb::OTAConnectionSettings& out) {
    auto c = Call();
    return stub_->GetOTAConnectionSettings(c.get(), Empty(), &out);
  };

  // Before registration nothing is stored: empty credentials, not a failure.
  pb::OTAConnectionSettings before;
  auto st = ask(before);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(before.login(), "");
  EXPECT_EQ(before.password(), "");

  StoreParam("auid", "auid-1");
  StoreParam("token", "tok-1");
  pb::OTAConnectionSettings got;
  st = ask(got);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(got.address(), "mqtts://broker.example");
  EXPECT_EQ(got.port(), 8884u);
  EXPECT_EQ(got.login(), "auid-1");
  EXPECT_EQ(got.password(), "tok-1");

  // Every call reads afresh: a refreshed token is handed out at once.
  StoreParam("token", "tok-2");
  st = ask(got);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(got.password(), "tok-2");
  EXPECT_FALSE(sink_->Has("tok-")) << "the token never reaches the log";

  // A number instead of a string: the call fails and names the parameter, rather than handing out
  // "42" as a password.
  StoreParam("token", 42);
  st = ask(got);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "параметр token не является строкой");
}

TEST_F(UpdaterServerTest, OtaSettingsFailWithUnknownAndTheBusErrorWhenTheStoreDoesNotAnswer) {
  // WithStore is left out on purpose, so nobody answers the parameter request and the read runs
  // into its time-out, cut here from the default 3 seconds to 100 ms.
  Serve(Options{.paramTimeout = 100ms});
  pb::OTAConnectionSettings got;
  auto c = Call();
  auto st = stub_->GetOTAConnectionSettings(c.get(), Empty(), &got);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "таймаут ожидания ответа в app.app.param.response: context deadline exceeded");
  // Once where the read fails, once in the method.
  EXPECT_EQ(sink_->Count("error", "Не удалось получить ответ от хранилища ключей"), 2);
}

TEST_F(UpdaterServerTest, PingAnswersEachMessageInOrderWithItsIdAndTheUpdaterDirection) {
  Serve();
  auto c = Call();
  auto stream = stub_->Ping(c.get());
  // The ids neither rise nor avoid 0, the default value of the field, so a server that counted by
  // itself or skipped an unset id would fail. Each answer is read before the next ping is written,
  // which ties every pong to its ping.
  for (uint64_t id : {41u, 0u, 7u}) {
    pb::PingMessage ping;
    ping.set_id(id);
    ping.set_ping_direction(pb::AGENT_TO_UPDATER);
    ASSERT_TRUE(stream->Write(ping));
    pb::PingMessage pong;
    ASSERT_TRUE(stream->Read(&pong));
    EXPECT_EQ(pong.id(), id);
    EXPECT_EQ(pong.ping_direction(), pb::UPDATER_TO_AGENT);
  }
  // Half-closing lets the server finish the stream; the Read below then returns false unless an
  // unasked message was still on its way.
  ASSERT_TRUE(stream->WritesDone());
  pb::PingMessage extra;
  EXPECT_FALSE(stream->Read(&extra)) << "the agent never pings on its own";
  auto st = stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(sink_->Count("info", "Ping stream started"), 1);
}

// The kernel lists one entry per thread of this process, so the client's threads are counted along
// with the server's.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Open streams hold no thread each: the callback server serves them all from its fixed pool.
TEST_F(UpdaterServerTest, OpenPingStreamsAddNoThreadPerStream) {
  Serve();
  // The stream is declared after its context and so destroyed before it, as the context has to
  // outlive the call.
  struct Open {
    std::unique_ptr<::grpc::ClientContext> ctx;
    std::unique_ptr<::grpc::ClientReaderWriter<pb::PingMessage, pb::PingMessage>> stream;
  };
  // A full round trip on each stream shows that the server has really taken it up; opening it on
  // the client side alone would not.
  auto pingAll = [&](std::vector<Open>& streams) {
    for (auto& o : streams) {
      pb::PingMessage ping, pong;
      ASSERT_TRUE(o.stream->Write(ping));
      ASSERT_TRUE(o.stream->Read(&pong));
    }
  };
  // Five streams first, so that threads started by the first calls are already in the baseline and
  // only growth per stream is measured.
  std::vector<Open> streams(5);
  for (auto& o : streams) {
    o.ctx = Call();
    o.stream = stub_->Ping(o.ctx.get());
  }
  pingAll(streams);
  const int before = threadCount();
  // Growing the vector moves the pointers, not the contexts and streams they own, so the five open
  // calls stay valid.
  streams.resize(65);
  for (size_t i = 5; i < streams.size(); ++i) {
    streams[i].ctx = Call();
    streams[i].stream = stub_->Ping(streams[i].ctx.get());
  }
  pingAll(streams);
  // A thread per stream would add about 60; the margin of 20 leaves room for the libraries' own
  // pools to grow a little.
  EXPECT_LT(threadCount() - before, 20) << "60 more open streams";
  // Without this the open streams would hold the stop in TearDown for the whole default grace of 5
  // seconds.
  for (auto& o : streams) o.ctx->TryCancel();
}

// Each unimplemented method by its kind of call: the status and the message naming it.
TEST_F(UpdaterServerTest, EveryOtherMethodAnswersUnimplementedWithItsName) {
  Serve();
  using Invoke = std::function<::grpc::Status(pb::UpdateService::Stub&, ::grpc::ClientContext*)>;
  // The method name serves both as the trace label and as the text expected in the status message.
  struct Row {
    const char* method;
    Invoke call;
  };
  Empty e;
  const Row rows[] = {
      {"SendUpdaterInfo", [](auto& s, auto* c) { return s.SendUpdaterInfo(c)->Finish(); }},
      {"SubscribeToDownloadUpdateRequests", [&](auto& s, auto* c) { return s.SubscribeToDownloadUpdateRequests(c, e)->Finish(); }},
      {"SubscribeToStartUpdateRequests", [&](auto& s, auto* c) { return s.SubscribeToStartUpdateRequests(c, e)->Finish(); }},
      {"SubscribeToUpdateStatusRequests", [](auto& s, auto* c) { return s.SubscribeToUpdateStatusRequests(c)->Finish(); }},
      {"SubscribeToDeleteUpdateRequests", [&](auto& s, auto* c) { return s.SubscribeToDeleteUpdateRequests(c, e)->Finish(); }},
      {"SubscribeToSettingsImportRequests", [&](auto& s, auto* c) { return s.SubscribeToSettingsImportRequests(c, e)->Finish(); }},
      {"SubscribeToSettingsExportRequests", [](auto& s, auto* c) { return s.SubscribeToSettingsExportRequests(c)->Finish(); }},
      {"SendUpdateProgress", [&](auto& s, auto* c) { Empty out; return s.SendUpdateProgress(c, &out)->Finish(); }},
      {"SendUpdateErrors", [&](auto& s, auto* c) { Empty out; return s.SendUpdateErrors(c, &out)->Finish(); }},
      {"SendError", [](auto& s, auto* c) { Empty out; return s.SendError(c, pb::Error(), &out); }},
      {"StopRequest", [&](auto& s, auto* c) { pb::Error out; return s.StopRequest(c, e, &out); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    auto c = Call();
    // Streaming calls go straight to Finish without a message exchanged, so the status has to come
    // from the server ending the call by itself.
    auto st = row.call(*stub_, c.get());
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), std::string("method ") + row.method + " not implemented");
  }
}

// One call of each kind from a client process of its own that runs as `uid`: a line per call.
std::vector<std::string> CallsAs(int port, int uid) {
  // A separate process is needed because a socket's owner comes from the credentials of the
  // process that creates it, and the test must stay root itself.
  runtime::ProcessOptions opts;
  opts.path = UPDATER_PEER_CLIENT;
  opts.inheritStderr = true;
  auto run = runtime::RunProcess({UPDATER_PEER_CLIENT, std::to_string(port), std::to_string(uid)}, opts);
  EXPECT_TRUE(run) << run.error().Text();
  // An empty list makes the caller's comparison fail and keeps the code below from reading a
  // result that does not exist.
  if (!run) return {};
  // The client exits with 2 on a wrong argument count and with 3 when it could not take on the
  // uid.
  EXPECT_TRUE(run->exited && run->exitCode == 0) << run->exitCode;
  std::vector<std::string> lines;
  std::istringstream in(run->out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(UpdaterServerTest, OnlyRootIsServedOnEveryCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "calls as nobody and as root need root";
  WithStore();
  StoreParam("auid", "auid-1");
  StoreParam("token", "jwt-of-the-device");
  Serve();

  // The client prints method, code and message; 7 is PERMISSION_DENIED. An OK status has an empty
  // message, which is why root's lines further down have two blanks after the 0.
  const std::string denied = " 7 доступ к сервису обновлений разрешён только root";
  EXPECT_EQ(CallsAs(server_->Port(), 65534),
            (std::vector<std::string>{"GetAgentInfo" + denied, "GetOTAConnectionSettings" + denied, "Ping" + denied,
                                      "StopRequest" + denied}));
  // One warn line per call, naming the method and the uid; no method went further.
  const auto warns = sink_->Messages("warn");
  ASSERT_EQ(warns.size(), 4u) << sink_->Text();
  // In the order in which the client makes its calls, one after another, so the warnings can be
  // matched by index.
  const char* methods[] = {"GetAgentInfo", "GetOTAConnectionSettings", "Ping", "StopRequest"};
  // The client's port is picked by the kernel and unknown here, so each line is compared only up
  // to that port and from the uid on.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(warns[i].starts_with(std::string("Вызов ") + methods[i] + " сервиса обновлений отклонён: соединение ipv4:127.0.0.1:"))
        << warns[i];
    EXPECT_TRUE(warns[i].ends_with(" принадлежит uid 65534")) << warns[i];
  }
  EXPECT_EQ(sink_->Count("info", "Запрос информации об Агенте QOR..."), 0);
  EXPECT_EQ(sink_->Count("info", "Получение настроек доступа к OTA..."), 0);
  EXPECT_EQ(sink_->Count("info", "Ping stream started"), 0);

  // Root, from a process of its own too, is served as before.
  EXPECT_EQ(CallsAs(server_->Port(), 0),
            (std::vector<std::string>{"GetAgentInfo 0  name=qor-agent",
                                      "GetOTAConnectionSettings 0  login=auid-1 password=jwt-of-the-device",
                                      "Ping 0  pong=5 pong=6", "StopRequest 12 method StopRequest not implemented"}));
  // Still the four from before: the calls made as root added none.
  EXPECT_EQ(sink_->Messages("warn").size(), 4u);
  EXPECT_FALSE(sink_->Has("jwt-of-the-device")) << "the token never reaches the log";
}

TEST_F(UpdaterServerTest, ListensOnLoopbackOnly) {
  Serve();
  // Another address of this host reaches no listener on the port.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int tried = 0;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // A copy, so that setting the port leaves the list unchanged.
    sockaddr_in a = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a.sin_addr.s_addr) >> 24) == 127) continue;
    a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Saved at once, before the checks and close can overwrite errno.
    const int err = errno;
    EXPECT_NE(rc, 0);
    EXPECT_EQ(err, ECONNREFUSED);
    ::close(fd);
    ++tried;
  }
  freeifaddrs(list);
  // And the kernel's tables show the listener bound to 127.0.0.1 (plain or IPv4-mapped), never
  // to a wildcard address.
  const std::string table =
      tests::support::ReadFile("/proc/net/tcp") + tests::support::ReadFile("/proc/net/tcp6");
  char local[32];
  std::snprintf(local, sizeof local, ":%04X ", server_->Port());
  const bool loopback = table.find(std::string(" 0100007F") + local) != std::string::npos ||
                        table.find(std::string(" 0000000000000000FFFF00000100007F") + local) != std::string::npos;
  EXPECT_TRUE(loopback) << table;
  EXPECT_EQ(table.find(std::string(" 00000000") + local), std::string::npos);
  EXPECT_EQ(table.find(std::string(" 00000000000000000000000000000000") + local), std::string::npos);
  // With no other address the connect loop proved nothing, and the result rests on the kernel's
  // tables alone.
  if (tried == 0) GTEST_LOG_(INFO) << "no non-loopback IPv4 address to try";
}

TEST_F(UpdaterServerTest, ABusyPortIsSeenAsBusy) {
  const int port = cnf_->GetSettings().QORUPort;
  {
    // Held only for this block: the first server further down needs the same port.
    PortHolder holder(port);
    ASSERT_TRUE(holder.ok());
    auto s = Server::NewServer(ctx_, eb_, cnf_, log_);
    auto st = s->Listen();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  }
  // Nor can a second agent share the port with a first one.
  Serve();
  // Uses the same settings and so the same port, while the first server is still serving on it.
  auto second = Server::NewServer(ctx_, eb_, cnf_, log_);
  EXPECT_FALSE(second->Listen());
}

TEST_F(UpdaterServerTest, StopEndsAnOpenPingStreamWithinTheGrace) {
  Serve(Options{.stopGrace = 200ms});
  auto c = Call();
  auto stream = stub_->Ping(c.get());
  pb::PingMessage ping, pong;
  // The round trip makes sure the stream is open on the server before the stop begins; otherwise
  // there might be nothing to wait for.
  ASSERT_TRUE(stream->Write(ping));
  ASSERT_TRUE(stream->Read(&pong));
  const auto start = std::chrono::steady_clock::now();
  // Cancels and joins by hand rather than through Stop, which would also destroy the server.
  // TearDown later cancels again and finds no thread left to join.
  cancel_();
  waiter_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the open stream does not hold the stop";
  EXPECT_FALSE(stream->Read(&pong));
  // The server cut the call off when the grace ran out, so the client sees an error status and not
  // a normal end.
  EXPECT_FALSE(stream->Finish().ok());
  EXPECT_EQ(sink_->Count("info", "gRPC-сервер сервиса обновлений остановлен"), 1);
}

}  // namespace
}  // namespace agent::server::updater
