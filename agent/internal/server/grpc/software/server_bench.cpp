// The business-application server on loopback, against what its calls cannot go below.
//
//   build/bin/app_server_bench
//
// - Connect writes one session (a synced store commit): BM_Connect against BM_StorePut, the same
//   session record put straight into the store, with 1 and 16 concurrent callers.
// - Ping needs no write: BM_PingRoundTrip against BM_BareEcho, a gRPC echo with nothing else.
// - 200 applications with open task streams pinging in turn, from a child process: threads and
//   RSS of the server process against the idle server before them (printed first).
//
// Counters: p50_us/p99_us per call (averaged over the callers), items_per_second for all callers.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "agent/internal/app/data_service.h"
#include "agent/internal/bus/topics.h"
#include "agent/internal/server/grpc/software/server.h"
#include "agent/internal/storage/bolt_storage.h"
#include "agent/proto/software_agent/software_agent.grpc.pb.h"
#include "tests/support/test_support.h"

namespace {

using namespace agent;
namespace sa = software_agent;
using Clock = std::chrono::steady_clock;

// The process's threads and resident size.
int threads() {
  int n = 0;
  // Each thread has one numbered entry under /proc/self/task. Names that begin with a dot are "."
  // and "..", so they add 0. If the directory can't be opened, the result is 0.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
// The second field of statm is the resident set in pages, so it is scaled by the page size: 2560
// pages of 4096 bytes give 10.0 MiB. An unreadable file leaves resident at 0 and the result at 0.
double rssMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The agent under test in one process: store, bus, data service and server, plus the echo server
// used as the baseline. setUp fills the single instance, the benchmarks share it across their
// threads, and tearDown takes it apart in a fixed order.
struct Env {
  tests::support::TempDir tmp{"qor-app-server-bench"};
  logger::LoggerPtr log;
  config::IConfigPtr cnf;
  storage::StoragePtr st;
  std::shared_ptr<bus::EventBus> eb;
  std::unique_ptr<app::DataService> ds;
  std::shared_ptr<server::grpc::software::Server> srv;
  // A placeholder until setUp replaces it with a cancellable context; cancelling that one is what
  // makes Start return.
  runtime::Context ctx = runtime::Context::Background();
  runtime::CancelFunc cancel;
  std::thread serving;
  int port = 0;
  std::shared_ptr<::grpc::Channel> ch;
  bus::Subscription registrar;
  std::atomic<int> uids{0};

  // The bare echo.
  std::unique_ptr<::grpc::Server> echo;
  std::shared_ptr<::grpc::Channel> echoCh;
};
Env* env = nullptr;

// Implements Ping alone; the service's other methods keep the generated default, which answers
// UNIMPLEMENTED.
class BareEcho final : public sa::SessionService::CallbackService {
  class Reactor final : public ::grpc::ServerBidiReactor<google::protobuf::Empty, google::protobuf::Empty> {
   public:
    // The first read is started here. From then on each callback starts exactly one next step,
    // read then write then read, so the single message m_ is never used by two operations at once.
    Reactor() { StartRead(&m_); }
    // A false ok on a read means that the client has half-closed or the stream has broken; either
    // way the call ends here.
    void OnReadDone(bool ok) override { ok ? StartWrite(&m_) : Finish(::grpc::Status::OK); }
    void OnWriteDone(bool ok) override { ok ? StartRead(&m_) : Finish(::grpc::Status::OK); }
    // OnDone is the last callback gRPC makes on a reactor, so the object made with new in Ping can
    // free itself here and nowhere earlier.
    void OnDone() override { delete this; }

   private:
    google::protobuf::Empty m_;
  };

 public:
  ::grpc::ServerBidiReactor<google::protobuf::Empty, google::protobuf::Empty>* Ping(
      ::grpc::CallbackServerContext*) override {
    return new Reactor;
  }
};
// RegisterService keeps a bare pointer, so the service must outlive the echo server; static
// storage ensures that.
BareEcho echoService;

// The order matters: the data service subscribes and the registration answer is in place before
// the server starts, because its calls get their answers over the bus. False means the benchmarks
// can't run, and main then exits with 1.
bool setUp() {
  env = new Env;
  env->log = logger::Logger::New({logger::Logger::WithLevel(3), logger::Logger::WithDisablePrint(true)});
  env->cnf = config::NewConfig(nullptr, env->tmp.Str() + "/config.yml");
  auto st = storage::NewBoltStorage(env->tmp.Str() + "/storage.db", {});
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
    return false;
  }
  env->st = *st;
  env->st->SetSecretKey("bench-secret");
  env->eb = std::make_shared<bus::EventBus>(env->log);
  env->ds = std::make_unique<app::DataService>(env->cnf, env->st, env->eb, env->log);
  env->ds->subscribe();
  // The platform's registration answer, as the platform relay would give it.
  env->registrar = bus::SubscribeSync(*env->eb, bus::kAppCloudRegRegisterRequest, [](bus::BusinessApp a) {
    // The received record goes back with only AppUID changed, so its other fields stay as they
    // were asked. The counter gives each registration its own value: uid-1, uid-2 and so on.
    a.AppUID = "uid-" + std::to_string(++env->uids);
    bus::Publish(*env->eb, bus::kCloudRegAppRegisterResponse, a);
  });
  env->port = tests::support::FreePort();
  std::tie(env->ctx, env->cancel) = runtime::Context::WithCancel(runtime::Context::Background());
  env->srv = server::grpc::software::Server::New(env->port, env->eb, env->log);
  // Start blocks until the context ends, so it needs a thread of its own, which tearDown joins.
  env->serving = std::thread([] { env->srv->Start(env->ctx); });
  // Start stores the bound port only after gRPC has started listening, so a non-zero value means
  // that clients can connect.
  if (!tests::support::WaitUntil([] { return env->srv->BoundPort() != 0; }, std::chrono::seconds(10))) return false;
  env->ch = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(env->port), ::grpc::InsecureChannelCredentials());

  ::grpc::ServerBuilder b;
  int echoPort = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &echoPort);
  b.RegisterService(&echoService);
  env->echo = b.BuildAndStart();
  env->echoCh = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(echoPort), ::grpc::InsecureChannelCredentials());
  return env->echo != nullptr;
}

// Cancelling comes before the join, which would otherwise wait for ever. Start has returned before
// the data service goes, and the store closes after the service that uses it. The thread must be
// joined before env is deleted, since destroying a joinable std::thread ends the process.
void tearDown() {
  env->echo->Shutdown();
  env->cancel();
  env->serving.join();
  (void)bus::Unsubscribe(*env->eb, env->registrar);
  env->ds.reset();
  (void)env->st->Close();
  delete env;
}

// Takes the sample at the rounded-down rank, without interpolation: for 200 samples and p = 0.99,
// 199 * 0.99 = 197.01 gives index 197. It reorders v in place, which does not disturb a later call
// for another percentile. An empty vector gives 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::ptrdiff_t>(static_cast<double>(v.size() - 1) * p);
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[static_cast<size_t>(k)];
}

// Each benchmark thread reports its own percentiles and the library averages them, so with 16
// callers p99_us is the mean of 16 separate p99 values, not the p99 of all calls together. Items
// are summed over the threads.
void report(benchmark::State& state, std::vector<double>& lat) {
  state.counters["p50_us"] = benchmark::Counter(percentile(lat, 0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(percentile(lat, 0.99), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

// Runs call once per iteration and records its latency in microseconds. A false result marks the
// run as failed and adds no sample; the break is needed because SkipWithError does not leave the
// loop by itself.
template <class F>
void timed(benchmark::State& state, F&& call) {
  std::vector<double> lat;
  // Room for 16384 samples up front, so that the vector does not reallocate between measured calls
  // until that many are in.
  lat.reserve(1 << 14);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!call()) {
      state.SkipWithError("call failed");
      break;
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, lat);
}

void BM_Connect(benchmark::State& state) {
  // Each benchmark thread makes its own stub, but all of them share the one channel in env.
  auto stub = sa::SessionService::NewStub(env->ch);
  sa::SoftwareInfo in;
  in.set_software_uid("kassa");
  in.set_software_version("1.0");
  // A ClientContext can serve only one call, so a new one is made inside the lambda each time.
  timed(state, [&] {
    ::grpc::ClientContext c;
    sa::SessionInfo out;
    return stub->Connect(&c, in, &out).ok();
  });
}
// Wall time is used because the work happens on the server's threads, which the caller's own CPU
// time would not show.
BENCHMARK(BM_Connect)->UseRealTime()->Threads(1)->Threads(16);

// Unary calls that write nothing: one answered on gRPC's thread, one on the pool.
void BM_UnaryInline(benchmark::State& state) {
  auto stub = sa::MonitoringService::NewStub(env->ch);
  sa::Configuration in;
  timed(state, [&] {
    ::grpc::ClientContext c;
    google::protobuf::Empty out;
    return stub->ConfigurationManualChangedNotification(&c, in, &out).ok();
  });
}
BENCHMARK(BM_UnaryInline)->UseRealTime()->Threads(1);

void BM_UnaryPool(benchmark::State& state) {
  auto stub = sa::SessionService::NewStub(env->ch);
  timed(state, [&] {
    ::grpc::ClientContext c;
    google::protobuf::Empty out;
    // The call carries no session-id metadata, so UNAUTHENTICATED is the expected answer and
    // counts as success; no session has to be created first.
    return stub->Disconnect(&c, {}, &out).error_code() == ::grpc::StatusCode::UNAUTHENTICATED;
  });
}
BENCHMARK(BM_UnaryPool)->UseRealTime()->Threads(1);

// Connect's body without gRPC.
void BM_ConnectBody(benchmark::State& state) {
  // The handler is built directly on env's bus, so its requests reach the same data service as
  // those of the real server, while its pool and stop context are its own.
  server::grpc::software::handlers::SessionHandler h(
      {.eb = env->eb, .log = env->log, .stop = runtime::Context::Background(), .pool = std::make_shared<bus::WorkerPool>(), .timings = {}, .random = agent::helpers::SystemRandom(), .sessionlessLog = nullptr});
  sa::SoftwareInfo in;
  in.set_software_uid("kassa");
  timed(state, [&] {
    sa::SessionInfo out;
    return h.connect(in, out).ok();
  });
}
BENCHMARK(BM_ConnectBody)->UseRealTime()->Threads(1);

// What the data service does for Connect: one session record put with its time-to-live.
void BM_StorePut(benchmark::State& state) {
  std::atomic<int> n{0};
  timed(state, [&] {
    // Each thread has its own counter, so the thread index keeps the ids apart: thread 3 starts
    // with bench-3-1. The counter restarts whenever the library calls the function again, so later
    // runs write the same ids over again.
    const bus::Session s{.SID = "bench-" + std::to_string(state.thread_index()) + "-" + std::to_string(++n),
                         .AppName = "kassa", .Version = "1.0"};
    return static_cast<bool>(env->st->Put(storage::Key{app::kBucketSessions, s.SID}, s, app::kSessionTTL, false));
  });
}
BENCHMARK(BM_StorePut)->UseRealTime()->Threads(1)->Threads(16);

// The same write asked of the data service over the bus, as Connect asks it.
void BM_SessionWriteOverBus(benchmark::State& state) {
  std::atomic<int> n{0};
  timed(state, [&] {
    const bus::Session s{.SID = "bus-" + std::to_string(state.thread_index()) + "-" + std::to_string(++n),
                         .AppName = "kassa", .Version = "1.0"};
    auto done = bus::CallWithResponse(
        *env->eb, bus::kAppAgentSessionWrite, bus::kAgentAppAppDone, [&](const std::string&) { return s; },
        std::chrono::seconds(3));
    // The first test says whether an answer came at all, the second whether that answer reports
    // success.
    return done && *done;
  });
}
BENCHMARK(BM_SessionWriteOverBus)->UseRealTime()->Threads(1)->Threads(16);

template <class Stub>
void pingLoop(benchmark::State& state, Stub& stub) {
  ::grpc::ClientContext c;
  // The stream is opened once, outside the timed loop, so the latencies cover only a message there
  // and back.
  auto rw = stub->Ping(&c);
  google::protobuf::Empty m;
  timed(state, [&] { return rw->Write(m) && rw->Read(&m); });
  // Half-closing makes the server's next read fail, which leads it to finish the call; Finish then
  // collects the status.
  rw->WritesDone();
  (void)rw->Finish();
}

void BM_PingRoundTrip(benchmark::State& state) {
  auto stub = sa::SessionService::NewStub(env->ch);
  pingLoop(state, stub);
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime()->Threads(1)->Threads(16);

void BM_BareEcho(benchmark::State& state) {
  auto stub = sa::SessionService::NewStub(env->echoCh);
  pingLoop(state, stub);
}
BENCHMARK(BM_BareEcho)->UseRealTime()->Threads(1)->Threads(16);

// 200 applications, each registered and authenticated with an open task stream and a ping
// stream, in a child process forked before either side starts gRPC, so that the server's
// threads and resident size are its own. The child pings through the applications in turn.
constexpr int kApps = 200;
// 100 pings for each of the 200 applications.
constexpr int kPings = 20000;

// A pipe may hand over fewer bytes than asked for, so reading goes on until n have arrived. End of
// file or an error before that gives false.
bool readAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
// One write is enough for the 4 and 8 byte values sent here: a pipe takes so small a write whole.
bool writeAll(int fd, const void* buf, size_t n) { return ::write(fd, buf, n) == static_cast<ssize_t>(n); }

// The child: connects the applications when told the port, says so, pings when told, reports the
// calls per second.
[[noreturn]] void clientMain(int in, int out) {
  int port = 0;
  // Blocks until twoHundredApps sends the port, when the server is already serving; no gRPC object
  // exists in the child before that.
  if (!readAll(in, &port, sizeof(port))) ::_exit(1);
  auto ch = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials());
  auto session = sa::SessionService::NewStub(ch);
  auto auth = sa::AuthorizationService::NewStub(ch);
  auto taskStub = sa::TaskService::NewStub(ch);
  // A ClientContext can't be moved and must outlive its stream, so each is held by pointer and
  // declared before the streams, which are destroyed first.
  struct AppConn {
    std::unique_ptr<::grpc::ClientContext> tctx, pctx;
    std::unique_ptr<::grpc::ClientReaderWriter<sa::TaskResponse, sa::TaskRequest>> tasks;
    std::unique_ptr<::grpc::ClientReaderWriter<google::protobuf::Empty, google::protobuf::Empty>> ping;
  };
  std::vector<AppConn> apps(kApps);
  int ok = 1;
  for (auto& a : apps) {
    sa::SessionInfo s;
    ::grpc::ClientContext c1, c2, c3;
    sa::SoftwareInfo info;
    info.set_software_uid("kassa");
    sa::RegistrationResponse r;
    sa::AuthenticationRequest ar;
    sa::AuthenticationResponse aresp;
    // The id returned by Connect travels as session-id metadata on the later calls, and the
    // instance id from Register goes into Authenticate. After one failure the remaining steps are
    // skipped and the loop ends.
    if (!session->Connect(&c1, info, &s).ok()) ok = 0;
    c2.AddMetadata("session-id", s.id());
    if (ok && !auth->Register(&c2, {}, &r).ok()) ok = 0;
    c3.AddMetadata("session-id", s.id());
    ar.set_software_instance_id(r.software_instance_id());
    if (ok && !auth->Authenticate(&c3, ar, &aresp).ok()) ok = 0;
    if (!ok) break;
    a.tctx = std::make_unique<::grpc::ClientContext>();
    a.tctx->AddMetadata("session-id", s.id());
    a.tasks = taskStub->TaskRequests(a.tctx.get());
    a.pctx = std::make_unique<::grpc::ClientContext>();
    a.ping = session->Ping(a.pctx.get());
  }
  // Sent on failure too, so that the parent learns of it instead of waiting for the streams.
  writeAll(out, &ok, sizeof(ok));
  int go = 0;
  if (!ok || !readAll(in, &go, sizeof(go))) ::_exit(1);
  google::protobuf::Empty m;
  const auto start = Clock::now();
  double rate = 0;
  for (int i = 0; i < kPings; ++i) {
    // Ping 205 goes to application 5, for example. Only one ping is under way at a time, so the
    // rate is that of a single sequential caller.
    auto& a = apps[static_cast<size_t>(i) % apps.size()];
    if (!a.ping->Write(m) || !a.ping->Read(&m)) ::_exit(1);
  }
  rate = kPings / std::chrono::duration<double>(Clock::now() - start).count();
  writeAll(out, &rate, sizeof(rate));
  ::_exit(0);  // the server goes away with the parent; nothing here needs an orderly end
}

// The parent's ends of the two pipes. Four values cross them in a fixed order: the port down, ok
// up, go down, the rate up. Both sides must keep to this order and to the same types, as nothing
// in the stream marks them.
int toChild = -1, fromChild = -1;
pid_t child = -1;

void twoHundredApps() {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Taken before the port is sent, so no application has connected yet.
  const int idleThreads = threads();
  const double idleRSS = rssMiB();
  int ok = 0;
  double rate = 0;
  if (!writeAll(toChild, &env->port, sizeof(env->port)) || !readAll(fromChild, &ok, sizeof(ok)) || !ok) {
    std::fprintf(stderr, "200 applications: the clients failed\n");
    return;
  }
  // The child's ok only says that it has opened its streams; the server may still be registering
  // them, so go is held back until the registry counts all 200.
  if (!tests::support::WaitUntil([] { return env->srv->Registry()->Size() >= static_cast<size_t>(kApps); },
                                 std::chrono::seconds(60))) {
    std::fprintf(stderr, "200 applications: streams not registered\n");
    return;
  }
  // The child doesn't look at the value; its arrival is the signal.
  const int go = 1;
  if (!writeAll(toChild, &go, sizeof(go)) || !readAll(fromChild, &rate, sizeof(rate))) {
    std::fprintf(stderr, "200 applications: pings failed\n");
    return;
  }
  const int busyThreads = threads();
  const double busyRSS = rssMiB();
  std::printf("200 applications (server process): idle %d threads %.1f MiB; with 200 open task and ping streams "
              "%d threads %.1f MiB (+%.1f MiB); %d pings round robin: %.0f calls/s\n",
              idleThreads, idleRSS, busyThreads, busyRSS, busyRSS - idleRSS, kPings, rate);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // down carries data from parent to child, up from child to parent; index 0 is the reading end
  // and index 1 the writing end.
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  // fork copies only the calling thread, so it has to come before setUp creates threads whose
  // locks the child could inherit in a held state.
  child = ::fork();
  // clientMain leaves through _exit, so the child never reaches the benchmark code below.
  if (child == 0) clientMain(down[0], up[1]);
  toChild = down[1];
  fromChild = up[0];
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!setUp()) return 1;
  // First, while the process has done nothing else.
  twoHundredApps();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tearDown();
  return 0;
}
