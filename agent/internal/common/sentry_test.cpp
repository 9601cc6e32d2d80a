#include "agent/pkg/logger/capture_sink.h"
#include "agent/internal/common/sentry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pkg/runtime/task.h"

namespace agent::common {
namespace {

using namespace std::chrono_literals;

// A crash-report service stand-in on a free loopback port: records each request and answers
// with a fixed status, or never answers at all.
class StandIn {
 public:
  struct Request {
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit StandIn(int status = 200) : status_(status) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("stand-in: cannot listen");
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }

  std::string Dsn(const std::string& path = "/42") const {
    return "http://pubkey:seckey@127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Request r = read(c);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(r);
      }
      if (status_ == 0) {
        held_.push_back(c);  // never answers; closed when the stand-in stops
        continue;
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                          " X\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!write(c, reply.data(), reply.size());
      close(c);
    }
  }

  Request read(int c) {
    std::string data;
    char buf[4096];
    size_t headerEnd = std::string::npos, want = 0;
    while (true) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        auto pos = data.find("Content-Length:");
        if (pos == std::string::npos) pos = data.find("content-length:");
        want = pos == std::string::npos ? 0 : std::stoul(data.substr(pos + 15));
      }
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + want) break;
    }
    Request r;
    std::istringstream in(data.substr(0, headerEnd));
    std::string line, method;
    std::getline(in, line);
    std::istringstream(line) >> method >> r.target;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    if (headerEnd != std::string::npos) r.body = data.substr(headerEnd + 4);
    return r;
  }

  int fd_ = -1;
  int port_ = 0;
  int status_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;  // serve thread only
  std::mutex mu_;
  std::vector<Request> requests_;
};

// The event of an envelope body: header line, item header line, event line.
nlohmann::json eventOf(const std::string& envelope) {
  std::istringstream in(envelope);
  std::string header, item, event;
  std::getline(in, header);
  std::getline(in, item);
  std::getline(in, event);
  auto itemHeader = nlohmann::json::parse(item);
  EXPECT_EQ(itemHeader["type"], "event");
  EXPECT_EQ(itemHeader["length"], event.size());
  EXPECT_EQ(nlohmann::json::parse(header)["event_id"], nlohmann::json::parse(event)["event_id"]);
  return nlohmann::json::parse(event);
}

TEST(SentryDsn, Parsing) {
  auto full = ParseSentryDsn("https://pub:sec@errors.example.com:9000/sub/path/17");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->EnvelopeURL(), "https://errors.example.com:9000/sub/path/api/17/envelope/");
  EXPECT_EQ(full->AuthHeader().find("Sentry sentry_version=7, "), 0u);
  EXPECT_NE(full->AuthHeader().find(", sentry_key=pub, sentry_secret=sec"), std::string::npos);

  auto plain = ParseSentryDsn("http://abc@[::1]/5/");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->EnvelopeURL(), "http://[::1]/api/5/envelope/");
  EXPECT_EQ(plain->AuthHeader().find("sentry_secret"), std::string::npos);

  for (const char* bad : {"errors.example.com/1", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@/1",
                          "https://k@h", "https://k@h/", "https://k@h:0/1", "https://k@h:99999/1", "https://k@h:x/1",
                          "https://k@h:/1"}) {
    auto r = ParseSentryDsn(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_EQ(r.error().Text().rfind("invalid DSN: ", 0), 0u) << r.error().Text();
    }
  }
  EXPECT_FALSE(InitSentry("https://k@h"));
}

TEST(SentryClient, EmptyDsnSendsNothing) {
  auto client = SentryClient::New({});
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->Enabled());
  auto id = (*client)->CaptureMessage("x", "");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
  EXPECT_TRUE((*client)->Flush(0ms));
  EXPECT_EQ(SentryOptions{}.HTTPTimeout, 3s);
  EXPECT_EQ(SentryOptions{}.TracesSampleRate, 1.0);
}

TEST(SentryClient, DeliversAnExceptionEvent) {
  StandIn server;
  SentryOptions options;
  options.Dsn = server.Dsn("/prefix/42");
  auto client = SentryClient::New(options);
  ASSERT_TRUE(client);
  auto id = (*client)->CaptureException("std::runtime_error", "boom", runtime::CurrentStack());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE((*client)->Flush(1s));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/prefix/api/42/envelope/");
  const std::string auth = reqs[0].headers["x-sentry-auth"];
  EXPECT_EQ(auth.rfind("Sentry sentry_version=7, sentry_client=", 0), 0u) << auth;
  EXPECT_NE(auth.find("sentry_key=pubkey"), std::string::npos) << auth;
  EXPECT_NE(auth.find("sentry_secret=seckey"), std::string::npos) << auth;
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-sentry-envelope");

  auto ev = eventOf(reqs[0].body);
  EXPECT_EQ(ev["event_id"], *id);
  ASSERT_EQ(id->size(), 32u);
  EXPECT_EQ((*id)[12], '4');  // version 4
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["platform"], "native");
  EXPECT_TRUE(ev["timestamp"].is_string());
  const auto& exc = ev["exception"]["values"][0];
  EXPECT_EQ(exc["type"], "std::runtime_error");
  EXPECT_EQ(exc["value"], "boom");
  const auto& frames = exc["stacktrace"]["frames"];
  ASSERT_TRUE(frames.is_array());
  ASSERT_GE(frames.size(), 2u);
  for (const auto& f : frames) EXPECT_TRUE(f.contains("function") && f.contains("instruction_addr")) << f.dump();
}

TEST(SentryClient, MessageEventsAndTheBeforeSendHook) {
  StandIn server;
  SentryOptions options;
  options.Dsn = server.Dsn();
  int seen = 0;
  options.BeforeSend = [&](SentryEvent ev) -> std::optional<SentryEvent> {
    ++seen;
    if (ev["message"]["formatted"] == "drop me") return std::nullopt;
    return ev;
  };
  auto client = SentryClient::New(options);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->CaptureMessage("паника", runtime::CurrentStack()));
  auto dropped = (*client)->CaptureMessage("drop me", "");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, "");
  EXPECT_EQ(seen, 2);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto ev = eventOf(reqs[0].body);
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["message"]["formatted"], "паника");
  EXPECT_FALSE(ev.contains("exception"));
  EXPECT_GE(ev["threads"]["values"][0]["stacktrace"]["frames"].size(), 2u);
}

TEST(SentryClient, DeliveryFailures) {
  {
    StandIn rejecting(429);
    SentryOptions options;
    options.Dsn = rejecting.Dsn();
    auto client = SentryClient::New(options);
    auto r = (*client)->CaptureMessage("x", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "crash report rejected: HTTP 429");
  }
  {
    // A service that takes the request and never answers: given up after the transport time-out.
    StandIn silent(0);
    SentryOptions options;
    options.Dsn = silent.Dsn();
    options.HTTPTimeout = 200ms;
    auto client = SentryClient::New(options);
    auto start = std::chrono::steady_clock::now();
    auto r = (*client)->CaptureMessage("x", "");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().rfind("crash report delivery: ", 0), 0u) << r.error().Text();
    EXPECT_GE(took, 200ms);
    EXPECT_TRUE((*client)->Flush(0ms));
  }
}

using logger::CaptureSink;

std::exception_ptr crashOf(const std::function<void()>& body) {
  std::exception_ptr crash;
  runtime::RunGuarded(body, [&](const std::exception_ptr& c) { crash = c; });
  return crash;
}

TEST(SendToSentry, ReportsAndLogsWithoutTheStopFlag) {
  StandIn server;
  ASSERT_TRUE(InitSentry(server.Dsn()));
  auto sink = std::make_shared<CaptureSink>();
  auto log = logger::Logger::New({logger::Logger::WithSink(sink)});

  SendToSentry(crashOf([] { throw std::runtime_error("boom"); }), false, log);
  SendToSentry(crashOf([] { throw runtime::Error("ошибка записи"); }), false, log);
  SendToSentry(crashOf([] { throw runtime::Panic("паника"); }), false, log);
  SendToSentry(crashOf([] { throw 7; }), false, log);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  auto e0 = eventOf(reqs[0].body), e1 = eventOf(reqs[1].body), e2 = eventOf(reqs[2].body), e3 = eventOf(reqs[3].body);
  EXPECT_EQ(e0["exception"]["values"][0]["value"], "boom");
  EXPECT_EQ(e0["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(e1["exception"]["values"][0]["value"], "ошибка записи");
  EXPECT_EQ(e2["message"]["formatted"], "паника");
  EXPECT_EQ(e3["message"]["formatted"], "unknown crash");
  for (const auto& e : {e0, e1, e2, e3}) EXPECT_EQ(e["level"], "fatal");

  auto lines = sink->Entries();
  ASSERT_EQ(lines.size(), 4u);
  const char* values[] = {"boom:", "ошибка записи:", "паника:", "unknown crash:"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i]["level"], "error");
    std::string msg = lines[i]["msg"];
    EXPECT_EQ(msg.rfind(values[i], 0), 0u) << msg;
    EXPECT_GT(msg.size(), std::string(values[i]).size() + 10) << "stack expected: " << msg;
  }
  ASSERT_TRUE(InitSentry(""));
}

TEST(SendToSentry, ServiceUnreachableStillLogs) {
  // Nothing listens on this port any more.
  std::string dsn;
  {
    StandIn gone;
    dsn = gone.Dsn();
  }
  ASSERT_TRUE(InitSentry(dsn));
  auto sink = std::make_shared<CaptureSink>();
  auto log = logger::Logger::New({logger::Logger::WithSink(sink)});
  SendToSentry(crashOf([] { throw std::logic_error("late"); }), false, log);
  auto lines = sink->Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::string(lines[0]["msg"]).rfind("late:", 0), 0u);
  ASSERT_TRUE(InitSentry(""));
}

// The stop flag ends the process with status 1 after the report and the two log lines.
void crashAndStop() {
  StandIn server;
  if (!InitSentry(server.Dsn())) std::_Exit(3);
  auto log = logger::Logger::New();  // standard error
  SendToSentry(crashOf([] { throw std::runtime_error("boom"); }), true, log);
  std::_Exit(4);  // not reached
}

TEST(SendToSentryDeathTest, StopFlagEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(crashAndStop(), testing::ExitedWithCode(1),
              "\"level\":\"error\".*\"msg\":\"boom:.*\n.*\"level\":\"fatal\".*Принудительное завершение сервиса");
  // The updater's copy without a logger ends right after the report.
  EXPECT_EXIT(SendToSentry(crashOf([] { throw std::runtime_error("x"); }), false, nullptr),
              testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace agent::common
