#pragma once
// The agent's credentials towards the platform: its secret, the platform-issued AUID and
// bearer token, its application identifier and this run's session identifier; a token handed
// out is valid for at least 10 more seconds. A poller keeps the connection schedule fresh and
// signals the connection cycle when a usable schedule first arrives.
//
// Every durable value lives in the data service's parameters and is reached through the bus.
// Every wait (jitter before a call, poll pauses) ends when the context given at construction
// ends. Signals on the two queues are never blocking: a signal offered while one is pending is
// dropped (the pending one means the same).
//
//   auto tm = std::make_shared<TokenManager>(ctx, client, eb, log);
//   tm->StartTimeoutPollingOnStart();
//   if (auto st = tm->Init(); !st) ... retry later
//   auto token = tm->GetToken();
//   tm->GetTimeoutChannel().Recv(ctx);  // start a window now

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/internal/bus/event_bus.h"
#include "agent/internal/client/rest/auth/client.h"
#include "agent/internal/client/rest/auth/jwt.h"
#include "agent/pkg/helpers/token.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/chan.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::rest::auth {

using runtime::Duration;

// A signal on the connection cycle's queues.
struct Signal {};
using SignalChan = runtime::Chan<Signal>;

// Names of the parameters kept in the data service.
inline constexpr std::string_view kParamSecret = "secret";
inline constexpr std::string_view kParamAUID = "auid";
inline constexpr std::string_view kParamToken = "token";
inline constexpr std::string_view kParamNextConnection = "next_connection";
inline constexpr std::string_view kParamConnectionTTL = "connection_ttl";
inline constexpr std::string_view kParamNextTimeoutUpdate = "next_timeout_update";
inline constexpr std::string_view kParamMqttURL = "mqtt_url";
inline constexpr std::string_view kParamAppUID = "appuid";

class TokenManager {
 public:
  // Defaults are the production values; tests pass short ones.
  struct Timings {
    Duration paramTimeout = std::chrono::seconds(3);         // one parameter read over the bus
    Duration registrationJitter = std::chrono::seconds(30);  // random wait before registering
    Duration refreshJitterMax = std::chrono::seconds(30);    // upper bound of the wait before a refresh
    Duration refreshMargin = std::chrono::seconds(10);       // a token closer to expiry is refreshed
    Duration pollFallback = std::chrono::seconds(60);        // poll pause without a usable schedule
    // The unit of the platform's schedule values (tests shorten it).
    Duration scheduleUnit = std::chrono::seconds(1);
    std::string version;  // empty: the agent's version
    std::shared_ptr<const runtime::TimeSource> time = runtime::SystemTime();
    std::shared_ptr<runtime::RandomSource> random = runtime::SystemRandom();
    // The cryptographic source behind the secret and the identifiers.
    helpers::RandomSource secrets;  // empty: helpers::SystemRandom()
  };

  TokenManager(runtime::Context ctx, std::shared_ptr<IClient> client, std::shared_ptr<bus::EventBus> eb,
               logger::LoggerPtr log);
  TokenManager(runtime::Context ctx, std::shared_ptr<IClient> client, std::shared_ptr<bus::EventBus> eb,
               logger::LoggerPtr log, Timings timings);
  // Ends the poller and waits for it.
  ~TokenManager();
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  // Reads (or makes) the secret, reads or obtains the AUID and token, reads the application
  // identifier. A stored value that cannot be read fails Init (it is never taken as absent).
  runtime::Status Init();
  // A token valid for more than the refresh margin, refreshed first when needed. Calls are
  // serialised, so at most one refresh is in flight.
  runtime::Result<std::string> GetToken();
  // Starts the schedule poller when the store already knows a schedule or an AUID.
  void StartTimeoutPollingOnStart();

  // Start (or restart) a connection window now.
  SignalChan& GetTimeoutChannel() { return *timeoutChangedCh_; }
  // The connection window is over.
  SignalChan& GetTTLChannel() { return *ttlCh_; }
  // Offer one signal; dropped when one is already pending.
  void SetTimeoutChannel();
  void SetTTLChannel();

  std::string AUID() const;
  std::string AppUID() const;
  // The permanent identifier from the registration answer; read concurrently by the sender
  // and the listener, so it is swapped under the identifiers' lock.
  void SetAppUID(std::string appUID);
  std::string SessionID() const;

  // Reading of stored parameters (also used by the poller).
  enum class ReadState { Found, Missing, Unreadable, Failed };
  struct ParamRead {
    ReadState state = ReadState::Missing;
    nlohmann::json value;
    std::optional<runtime::Error> err;  // Unreadable and Failed
  };
  ParamRead readParam(std::string_view key) const;
  // A stored number of seconds: integers as they are, floats truncated (and kept in range).
  std::optional<int64_t> readInt64FromBolt(std::string_view key) const;
  // A stored text: non-empty strings; numbers in their natural form.
  std::optional<std::string> readStringFromBolt(std::string_view key) const;

 private:
  enum class Stored { Present, Missing, Unreadable };
  runtime::Result<std::string> readCredential(std::string_view key, Stored& state) const;
  void writeParam(std::string_view key, nlohmann::json value) const;
  runtime::Result<std::string> newIdentifier() const;
  runtime::Status initSecret();
  runtime::Status initAUIDAndToken();
  runtime::Status initAppUID();
  runtime::Status registerAgent();
  runtime::Result<std::string> refresh();
  void applySchedule(const TimeoutResponse& t);
  void offerSleep(Duration d);
  Duration pollWait(int64_t seconds) const;
  Duration jitter(Duration bound) const;
  // False when the context ended during the wait.
  bool waitJitter(Duration bound) const;
  void startPollerOnce(Duration firstWait, const std::string& line);
  void startTimeoutUpdater(Duration firstWait);
  void pollLoop(Duration firstWait);
  bool sleepWithContext(Duration d);

  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<IClient> clientREST_;
  std::shared_ptr<bus::EventBus> eb_;
  logger::LoggerPtr log_;
  Timings t_;

  std::mutex mu_;  // held for the whole of GetToken
  std::string currentToken_;
  std::string warnedToken_;  // the token whose unknown expiry was reported

  mutable std::mutex idMu_;  // the identifiers below
  std::string auid_;
  std::string appUID_;
  std::string secret_;
  std::string sessionID_;

  std::once_flag timeoutUpdaterOnce_;
  std::thread poller_;
  std::unique_ptr<runtime::Chan<Duration>> sleepResetCh_;
  std::unique_ptr<SignalChan> timeoutChangedCh_;
  std::unique_ptr<SignalChan> ttlCh_;
};

}  // namespace agent::client::rest::auth
