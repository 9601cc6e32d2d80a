#pragma once
// Shared fixture of the MQTT link's tests: one stand-in platform (real TLS mosquitto) per test
// binary, tokens issued by it, a log that the tests read, and a token source they steer.

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/client/mqtt/token_source.h"
#include "agent/pkg/helpers/token.h"
#include "agent/pkg/logger/capture_sink.h"
#include "agent/pkg/logger/logger.h"
#include "tests/support/standin.h"
#include "tests/support/test_support.h"

namespace agent::client::mqtt::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// The credentials as the tests hand them out.
class FakeTokens final : public ITokenSource {
 public:
  FakeTokens(std::string auid, std::string token, std::string appUID = "APP1")
      : auid_(std::move(auid)), appUID_(std::move(appUID)), token_(std::move(token)) {}
  runtime::Result<std::string> GetToken() override {
    // Counted outside the lock: the counter is atomic, so Calls can read it while another thread
    // is fetching a token.
    calls_++;
    std::lock_guard lk(mu_);
    return token_;
  }
  std::string AUID() const override { return auid_; }
  std::string AppUID() const override {
    std::lock_guard lk(mu_);
    return appUID_;
  }
  void SetAppUID(const std::string& appUID) override {
    std::lock_guard lk(mu_);
    appUID_ = appUID;
  }
  void Set(std::string token) {
    std::lock_guard lk(mu_);
    token_ = std::move(token);
  }
  int Calls() const { return calls_; }

 private:
  std::string auid_, appUID_;
  // Guards token_ and appUID_, which tests may replace while the client's threads read them; auid_
  // is not changed after construction and is read without it.
  mutable std::mutex mu_;
  std::string token_;
  std::atomic<int> calls_{0};
};

class PlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_ = tests::support::StartTrusted(); }
  static void TearDownTestSuite() { tests::support::StopTrusted(platform_); }
  void SetUp() override {
    auto st = Platform().Control("POST", "/control/broker", {{"action", "start"}});
    // A fatal assertion leaves only this function. A derived SetUp has to test HasFatalFailure
    // before it uses the log or the id, which are still unset then.
    ASSERT_TRUE(st.value("running", false));
    Platform().Control("DELETE", "/control/messages");
    sink_ = std::make_shared<logger::CaptureSink>();
    log_ = logger::Logger::New({logger::Logger::WithLevel(0), logger::Logger::WithSink(sink_)});
    // The broker outlives a single test, so a random id gives each one topics and credentials of
    // its own.
    auid_ = "A" + helpers::GenerateBase36Token().value();
  }

  static tests::support::Standin& Platform() { return *platform_; }
  static std::string Broker() { return Platform().MqttHost() + ":" + std::to_string(Platform().MqttPort()); }

  // A token the broker accepts for "agent:<auid>" (it replaces that user's earlier one).
  std::string IssueToken(const std::string& auid, int expIn = 3600) {
    return Platform().Control("POST", "/control/token", {{"auid", auid}, {"exp_in", expIn}})["token"];
  }
  json ClientFacts(const std::string& clientID) {
    auto c = Platform().Control("GET", "/control/clients");
    // An unknown client id yields a null json, not an error.
    return c["clients"].contains(clientID) ? c["clients"][clientID] : json();
  }
  json Messages(const std::string& topic) {
    json out = json::array();
    for (const auto& m : Platform().Control("GET", "/control/messages")) {
      // Compared as exact text, so MQTT wildcards do not work here; with no match the result is an
      // empty array.
      if (m["topic"] == topic) out.push_back(m);
    }
    return out;
  }
  void PublishAsPlatform(const std::string& topic, const std::string& payload, int qos = 1) {
    Platform().Control("POST", "/control/publish", {{"topic", topic}, {"payload", payload}, {"qos", qos}});
  }
  bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
    return tests::support::WaitUntil(cond, timeout, 20ms);
  }

  std::shared_ptr<logger::CaptureSink> sink_;
  logger::LoggerPtr log_;
  std::string auid_;

 private:
  static inline tests::support::Standin* platform_ = nullptr;
};

}  // namespace agent::client::mqtt::testing
