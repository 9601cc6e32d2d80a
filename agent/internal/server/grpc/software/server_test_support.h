/*
 * Runs a server inside the test process, wires it to an event bus and drives it with gRPC calls.
 * Rig owns the bus, the optional store and the server thread; a channel taken from it goes to an
 * App, whose later calls carry the token that Connect saved. PlatformStandIn answers relay
 * requests on the same bus, while Collector records what is published there. Both keep a plain
 * reference to the bus, so they must be destroyed before the Rig. Calls should wait until
 * WaitServing returns true.
 */
#pragma once
// A business-application server on a loopback port with a real bus, and either the real data
// service on a temporary store or scripted answers in its place; real gRPC clients talk to it.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "agent/internal/app/data_service.h"
#include "agent/internal/bus/topics.h"
#include "agent/internal/config/config.h"
#include "agent/internal/server/grpc/software/server.h"
#include "agent/internal/storage/bolt_storage.h"
#include "agent/pkg/logger/capture_sink.h"
#include "agent/proto/software_agent/software_agent.grpc.pb.h"
#include "tests/support/test_support.h"

namespace agent::server::grpc::software::testing {

using namespace std::chrono_literals;
namespace sa = software_agent;

// Everything published on a topic (synchronous subscriber).
template <class T>
class Collector {
 public:
  Collector(bus::EventBus& eb, const bus::Topic<T>& topic) : eb_(eb) {
    // The handler holds the shared state, not `this`, so a delivery still running while the
    // Collector is destroyed writes to live memory.
    sub_ = bus::SubscribeSync(eb, topic, [s = state_](T v) {
      std::lock_guard lk(s->mu);
      s->values.push_back(std::move(v));
      s->cv.notify_all();
    });
  }
  ~Collector() { (void)bus::Unsubscribe(eb_, sub_); }
  std::vector<T> WaitFor(size_t n, std::chrono::milliseconds wait = 5s) {
    std::unique_lock lk(state_->mu);
    // The result of the wait is dropped: after a timeout the caller gets whatever has arrived, so
    // it must check the size. More than n values may come back too.
    state_->cv.wait_for(lk, wait, [&] { return state_->values.size() >= n; });
    return state_->values;
  }
  // With n = 0 the condition holds at once, so this is a snapshot copied under the lock.
  std::vector<T> Now() { return WaitFor(0, 0ms); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<T> values;
  };
  bus::EventBus& eb_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bus::Subscription sub_;
};

class Rig {
 public:
  // withStore: the real data service on an LMDB file; otherwise nothing answers the store
  // topics until a test subscribes its own answers.
  explicit Rig(bool withStore, Server::Options opts = DefaultOptions(), int port = 0,
               app::DataService::Options store = {.statusDelay = 0ms}) {
    sink_ = std::make_shared<logger::CaptureSink>();
    log_ = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink_)});
    eb_ = std::make_shared<bus::EventBus>(log_);
    if (withStore) {
      cnf_ = config::NewConfig(nullptr, tmp_.Str() + "/config.yml");
      auto st = storage::NewBoltStorage(tmp_.Str() + "/storage.db", {}, nullptr);
      // Throwing is still possible here because thread_ has not started; unwinding past a joinable
      // std::thread would end the process.
      if (!st) throw std::runtime_error(st.error().Text());
      st_ = *st;
      st_->SetSecretKey("test-secret");
      ds_ = std::make_unique<app::DataService>(cnf_, st_, eb_, log_, std::move(store));
      // The store topics get their subscriber before the server starts, so the first call already
      // finds one.
      ds_->subscribe();
    }
    port_ = port != 0 ? port : tests::support::FreePort();
    std::tie(ctx_, cancel_) = runtime::Context::WithCancel(runtime::Context::Background());
    srv_ = Server::New(port_, eb_, log_, std::move(opts));
    thread_ = std::thread([this] { srv_->Start(ctx_); });
  }
  // Order matters: the server thread ends first, then the data service goes, and the store it uses
  // is closed last. Without a store st_ is null and the close is skipped.
  ~Rig() {
    Stop();
    ds_.reset();
    if (st_) (void)st_->Close();
  }
  // A test may stop the server early; the destructor comes here again, and joinable() is then
  // false, so the thread is not joined twice.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  static Server::Options DefaultOptions() {
    Server::Options o;
    // These bounds lie below the 10 s default deadline of WithSession, so a wait that runs out in
    // the server can reach the client as the server's own status, not as DEADLINE_EXCEEDED.
    o.timings.busTimeout = 3s;
    o.timings.deliveryWait = 1s;
    o.stopGrace = 1s;
    return o;
  }

  bool WaitServing() {
    return tests::support::WaitUntil([&] { return srv_->BoundPort() != 0; }, 10s);
  }
  // gRPC may let channels with equal target and arguments share one connection, so two calls of
  // this can end up on the same one. Use NewChannel where connections must differ.
  std::shared_ptr<::grpc::Channel> Channel() {
    return ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), ::grpc::InsecureChannelCredentials());
  }
  // A new connection (its own channel), as a separate application process would have.
  std::shared_ptr<::grpc::Channel> NewChannel() {
    ::grpc::ChannelArguments args;
    args.SetInt("qor.test.unique", ++channels_);  // apart from the others, even with equal arguments
    return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), ::grpc::InsecureChannelCredentials(),
                                       args);
  }

  bus::EventBus& Bus() { return *eb_; }
  logger::CaptureSink& Log() { return *sink_; }
  Server& Srv() { return *srv_; }
  // Valid just for a Rig built with withStore; otherwise st_ is null.
  storage::IStorage& Store() { return *st_; }
  int Port() const { return port_; }

 private:
  // Declared first and so destroyed last: the directory outlives the config and the store kept in
  // it.
  tests::support::TempDir tmp_{"qor-app-server"};
  std::shared_ptr<logger::CaptureSink> sink_;
  logger::LoggerPtr log_;
  std::shared_ptr<bus::EventBus> eb_;
  config::IConfigPtr cnf_;
  storage::StoragePtr st_;
  std::unique_ptr<app::DataService> ds_;
  int port_ = 0;
  std::atomic<int> channels_{0};
  runtime::Context ctx_ = runtime::Context::Background();
  runtime::CancelFunc cancel_;
  std::shared_ptr<Server> srv_;
  std::thread thread_;
};

// A client context carrying the session token (none when empty).
inline std::unique_ptr<::grpc::ClientContext> WithSession(const std::string& token,
                                                          std::chrono::seconds deadline = 10s) {
  // A ClientContext serves a single RPC, so each call needs a fresh one. The deadline is a fixed
  // point in time that starts running here, not when the call is made.
  auto c = std::make_unique<::grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + deadline);
  if (!token.empty()) c->AddMetadata("session-id", token);
  return c;
}

// The platform relay as far as these tests need it: registration hands out "uid-<n>", a
// verification passes when the secret is "good".
class PlatformStandIn {
 public:
  explicit PlatformStandIn(bus::EventBus& eb) : eb_(eb) {
    reg_ = bus::SubscribeSync(eb, bus::kAppCloudRegRegisterRequest, [this](bus::BusinessApp a) {
      {
        // The lock ends before Publish: a synchronous subscriber of the response may call
        // Registered(), which takes the same mutex.
        std::lock_guard lk(mu_);
        registered_.push_back(a);
      }
      if (refuse) {
        // A refusal echoes the ID with AppUID left empty. It uses up no number, so a refusal
        // followed by a success still gives "uid-1".
        bus::Publish(eb_, bus::kCloudRegAppRegisterResponse, bus::BusinessApp{.ID = a.ID});
        return;
      }
      a.AppUID = "uid-" + std::to_string(++n_);
      bus::Publish(eb_, bus::kCloudRegAppRegisterResponse, a);
    });
    ver_ = bus::SubscribeSync(eb, bus::kAppCloudVerifyRequest, [this](bus::BusinessApp a) {
      {
        std::lock_guard lk(mu_);
        verified_.push_back(a);
      }
      a.Verify = a.Secret == "good";
      bus::Publish(eb_, bus::kCloudAppVerifyResponse, a);
    });
  }
  ~PlatformStandIn() {
    (void)bus::Unsubscribe(eb_, reg_);
    (void)bus::Unsubscribe(eb_, ver_);
  }
  std::vector<bus::BusinessApp> Registered() {
    std::lock_guard lk(mu_);
    return registered_;
  }
  std::vector<bus::BusinessApp> Verified() {
    std::lock_guard lk(mu_);
    return verified_;
  }
  // A plain bool read by the bus handler: set it while no registration is under way.
  bool refuse = false;

 private:
  bus::EventBus& eb_;
  bus::Subscription reg_, ver_;
  std::mutex mu_;
  std::vector<bus::BusinessApp> registered_, verified_;
  std::atomic<int> n_{0};
};

// One business application: its channel, stubs and session.
struct App {
  // `channel` is declared before the stubs, so it is set before they are made from it; `ch` itself
  // is already moved from.
  explicit App(std::shared_ptr<::grpc::Channel> ch)
      : channel(std::move(ch)),
        session(sa::SessionService::NewStub(channel)),
        auth(sa::AuthorizationService::NewStub(channel)),
        tasks(sa::TaskService::NewStub(channel)) {}

  ::grpc::Status Connect(const std::string& uid = "kassa", const std::string& version = "1.0") {
    sa::SoftwareInfo in;
    in.set_software_uid(uid);
    in.set_software_version(version);
    sa::SessionInfo out;
    auto c = WithSession("", deadline);
    auto st = session->Connect(c.get(), in, &out);
    // Taken whatever the status: a failed Connect leaves an empty token, and later calls then send
    // no session-id.
    token = out.id();
    return st;
  }
  ::grpc::Status Register() {
    sa::RegistrationResponse out;
    auto c = WithSession(token, deadline);
    auto st = auth->Register(c.get(), {}, &out);
    // A failed registration keeps the earlier instance ID.
    if (st.ok()) instanceID = out.software_instance_id();
    return st;
  }
  ::grpc::Status Authenticate(const std::string& id, bool* verified = nullptr) {
    sa::AuthenticationRequest in;
    in.set_software_instance_id(id);
    sa::AuthenticationResponse out;
    auto c = WithSession(token, deadline);
    auto st = auth->Authenticate(c.get(), in, &out);
    // Written on failure as well, where it is false, so check the status to tell a refusal from a
    // failed call.
    if (verified) *verified = out.verified();
    return st;
  }
  ::grpc::Status Verify(const std::string& secret, bool* verified = nullptr) {
    sa::VerificationRequest in;
    in.set_token(secret);
    sa::VerificationResponse out;
    auto c = WithSession(token, deadline);
    auto st = auth->Verify(c.get(), in, &out);
    if (verified) *verified = out.verified();
    return st;
  }
  ::grpc::Status Disconnect() {
    google::protobuf::Empty out;
    auto c = WithSession(token, deadline);
    return session->Disconnect(c.get(), {}, &out);
  }
  ::grpc::Status Pending() {
    google::protobuf::Empty out;
    auto c = WithSession(token, deadline);
    return tasks->PendingTaskRequest(c.get(), {}, &out);
  }

  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<sa::SessionService::Stub> session;
  std::unique_ptr<sa::AuthorizationService::Stub> auth;
  std::unique_ptr<sa::TaskService::Stub> tasks;
  std::string token;
  std::string instanceID;
  std::chrono::seconds deadline{10};  // of each call
};

// An open task stream of an application.
struct Stream {
  // The token is passed apart from app.token, so a stream can be opened under another session or
  // none. The 60 s cover the stream's whole life, blocked reads included.
  Stream(App& app, const std::string& token) {
    ctx = WithSession(token, 60s);
    rw = app.tasks->TaskRequests(ctx.get());
  }
  ~Stream() { Close(); }
  bool Read(sa::TaskRequest* r) { return rw->Read(r); }
  // An answer; an error text goes into the status's Error message.
  bool Answer(const std::string& taskID, std::optional<sa::Status> status, const std::string& error = "") {
    sa::TaskResponse resp;
    resp.set_task_id(taskID);
    // With no status and no error the response has no task_status at all; an error alone creates
    // one whose status keeps its default value.
    if (status) resp.mutable_task_status()->set_status(*status);
    if (!error.empty()) resp.mutable_task_status()->mutable_error()->set_message(error);
    return rw->Write(resp);
  }
  ::grpc::Status Close() {
    // A repeated Close, such as the destructor's, returns OK and not the status of the first.
    if (!rw) return ::grpc::Status::OK;
    // Without the cancel, Finish would wait for the server to end the stream. The usual result is
    // therefore CANCELLED, unless the server had ended it before.
    ctx->TryCancel();
    auto st = rw->Finish();
    rw.reset();
    return st;
  }
  // Declared before `rw` and so destroyed after it, as the stream uses the context until its end.
  std::unique_ptr<::grpc::ClientContext> ctx;
  std::unique_ptr<::grpc::ClientReaderWriter<sa::TaskResponse, sa::TaskRequest>> rw;
};

}  // namespace agent::server::grpc::software::testing
