#pragma once
// The agent's one connection to the platform's MQTT broker (MQTT 3.1.1 over TLS, Paho C++).
//
// Threads: Paho's own threads only put incoming messages and connection events into a queue
// bounded by count and by bytes; one dispatcher thread of ours drains it in arrival order, runs
// the message handlers and drives the reconnection after a lost connection. Nothing disconnects
// or rebuilds on Paho's threads. Every operation on the connection holds `mu_` while it talks to
// the library; a publish waits for its acknowledgement outside it.
//
// Back-pressure: when the queue is full, Paho's receiving thread waits in the message callback
// until the dispatcher has made room, so the socket and the broker slow down and nothing is
// dropped. Acknowledgements arrive on that same thread, so nothing the dispatcher needs may
// wait for one while it is held up: a publish made on the dispatcher is handed to the library
// without waiting for its acknowledgement (the library still delivers it at its QoS). And the
// library calls us with its own lock held, so every call into it first releases a waiting
// receiver: the bound is the queue's, plus what arrives while such a call waits for that lock.
//
// The underlying Paho client exists only while a connection is wanted: Disconnect destroys it,
// and with it the library's threads, and the next Connect makes a new one from what is kept
// here (client identifier, credentials, last will, the handlers of the subscriptions). Our
// dispatcher thread likewise ends at Disconnect and starts again with the next connection.
//
// Reconnection is ours rather than Paho's, so that every CONNACK is seen: a broker that kept
// no session for us (subscriptions lost) and a broker that refuses our credentials (an expired
// token) are both reported to the owner through the event hook.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace mqtt {
class async_client;
class connect_options;
class token;
}  // namespace mqtt

namespace agent::client::mqtt {

using runtime::Duration;
using namespace std::chrono_literals;

// Every time span of the client. The defaults are the production values.
struct Timings {
  Duration keepAlive = 30s;
  Duration connectTimeout = 30s;    // the library's own limit for one connection attempt
  Duration connectWait = 5s;        // how long Connect/UpdateCredentials wait for the result
  Duration publishWait = 5s;        // how long Publish waits for the acknowledgement
  Duration disconnectGrace = 250ms; // work in flight at a disconnect
  Duration reconnectFirst = 1s;     // after a lost connection: first pause, doubled per attempt
  Duration reconnectMax = 10min;
  size_t queueCapacity = 1000;      // incoming messages waiting for the dispatcher
  size_t queueBytes = 8u << 20;     // their payloads and topics together
};

// An incoming message as handed to a handler.
struct Message {
  std::string Topic;
  std::string Payload;
  int QoS = 0;
  bool Retained = false;
};
using MessageHandler = std::function<void(const Message&)>;

// The result of an operation that is not waited for. A token made by Completed() holds an
// error and is finished: waiting on it returns at once.
class Token {
 public:
  Token() = default;
  explicit Token(std::shared_ptr<::mqtt::token> tok);
  static Token Completed(runtime::Error err);

  // True when the operation finished within the time-out (successfully or not).
  bool WaitFor(Duration timeout);
  void Wait();
  // The operation's error once finished; nothing while running or after success.
  std::optional<runtime::Error> Error() const;

 private:
  void settle();
  std::shared_ptr<::mqtt::token> tok_;
  std::shared_ptr<std::optional<runtime::Error>> err_ = std::make_shared<std::optional<runtime::Error>>();
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// What the client tells its owner. The hook must not wait: it runs on the dispatcher thread
// (SessionLost, CredentialsRefused) or on the thread that rebuilt the client (Rebuilt).
enum class ClientEvent {
  Rebuilt,             // a new underlying client is connected: its subscriptions are gone
  SessionLost,         // reconnected, but the broker kept no session: subscriptions are gone
  CredentialsRefused,  // the broker refused user name or password
};
using EventHook = std::function<void(ClientEvent)>;

class Client;
using ClientOption = std::function<void(Client&)>;

// Whether the agent is a verified application: decides the last will.
ClientOption WithVerified(bool verified);
// Upper bound of the random pause before Connect (0: none).
ClientOption WithConnectJitter(Duration bound);
ClientOption WithTimings(Timings t);
ClientOption WithRandom(std::shared_ptr<runtime::RandomSource> random);

// The last-will topic of an agent.
std::string ConnectionBreakTopic(std::string_view auid);

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Random pause (cut short by ctx), then connect and wait at most connectWait.
  runtime::Status Connect(const runtime::Context& ctx);
  // Clean disconnect (the broker does not publish the last will); also ends reconnection. The
  // underlying client and the dispatcher end with it.
  void Disconnect();
  bool IsConnected() const;
  // Waits at most publishWait for the acknowledgement of the given QoS; on the dispatcher it
  // returns once the library has taken the message (see the header).
  runtime::Status Publish(const std::string& topic, int qos, bool retained, std::string_view payload);
  // Registers the handler for the filter and subscribes; not waited for.
  Token Subscribe(const std::string& filter, int qos, MessageHandler handler);
  // Only when connected; otherwise a completed token with "клиент не подключен".
  Token Unsubscribe(const std::vector<std::string>& filters);
  // Rebuilds the underlying client with the new password and connects (no random pause).
  runtime::Status UpdateCredentials(const std::string& token);
  // The compare-and-rebuild of the credential check as one step under the client's lock:
  // rebuilds only when `token` differs from the password in use. True when it rebuilt. Two
  // callers holding the same new token rebuild once.
  runtime::Result<bool> EnsureCredentials(const std::string& token);
  // Arms the last will in the kept options; takes effect with the next rebuild.
  void SetConnectionBreakWill(const std::string& auid);

  // The password now in the kept options (the token the connection was made with).
  std::string Password() const;
  std::string ClientID() const { return clientID_; }
  bool HasWill() const;
  // Replaces the owner's hook (one hook; the listener installs it).
  void SetEventHook(EventHook hook);
  // True on the dispatcher thread (where handlers run and nothing may wait).
  bool InDispatcher() const { return std::this_thread::get_id() == dispatcherID_.load(); }
  // Reconnection attempts since construction.
  int64_t ReconnectAttempts() const { return attempts_.load(); }
  // Whether an underlying client exists now (only while a connection is wanted).
  bool HasUnderlyingClient() const;
  // Incoming messages that found the queue full and waited for room.
  int64_t HeldBack() const { return heldBack_.load(); }

  friend runtime::Result<std::shared_ptr<Client>> NewClient(const std::string& broker, const std::string& auid,
                                                           const std::string& token, const std::string& sessionID,
                                                           logger::LoggerPtr log, std::vector<ClientOption> options);
  friend ClientOption WithVerified(bool);
  friend ClientOption WithConnectJitter(Duration);
  friend ClientOption WithTimings(Timings);
  friend ClientOption WithRandom(std::shared_ptr<runtime::RandomSource>);

 private:
  struct Event;
  class ConnectListener;

  Client() = default;

  // Under mu_: a new underlying client from the kept options (old one disconnected first).
  runtime::Status rebuildLocked();
  // Under mu_: connect the underlying client and wait; fills *refused on a credential refusal.
  runtime::Status connectLocked(bool* refused);
  runtime::Status updateCredentials(const std::string& token, bool onlyIfChanged, bool* rebuilt);
  void disconnectLocked();
  // Under mu_: the underlying client is destroyed (its threads with it); kept state stays.
  void dropClientLocked();
  // Under mu_: the dispatcher runs (it ends at Disconnect).
  void startDispatcherLocked();
  // Held around every call into the library: its receiving thread holds the library's lock
  // while it waits in our callback, so a waiting receiver goes on while one of these lives.
  struct LibraryCall;
  void armWillLocked(const std::string& auid);
  // From Paho's threads: never blocks.
  void enqueue(Event ev);
  // `owner` holds the client while an event is handled: a handler may drop the last outside
  // reference, and the client then ends on this thread once the handler is done.
  void dispatch(const std::weak_ptr<Client>& owner);
  void handleEvent(Event& ev);
  void attemptReconnect();
  void notify(ClientEvent ev);

  // Immutable after construction.
  std::string broker_;
  std::string clientID_;
  std::string user_;
  bool tls_ = false;
  logger::LoggerPtr log_;
  Timings timings_;
  std::shared_ptr<runtime::RandomSource> random_;
  bool verified_ = false;
  Duration connectJitter_ = Duration::zero();

  // Held across a rebuild and its Rebuilt event: a second caller with the same token waits
  // until the first one's subscriptions are restored, then finds nothing to do.
  std::mutex rebuildMu_;
  mutable std::mutex mu_;  // every operation on the connection
  std::unique_ptr<::mqtt::async_client> cli_;
  std::unique_ptr<::mqtt::connect_options> opts_;
  std::vector<std::shared_ptr<ConnectListener>> listeners_;  // of reconnection attempts
  // Finished operations of cli_. The library signals completion and only then lets go of its
  // own reference, so the last reference must not be dropped right after a wait returns: the
  // recent ones stay here (all of them until cli_ is replaced, which ends every callback).
  std::deque<std::shared_ptr<::mqtt::token>> finished_;
  void parkLocked(std::shared_ptr<::mqtt::token> tok);
  std::string password_;
  std::string willTopic_;  // empty: no last will
  std::atomic<uint64_t> generation_{0};  // of cli_; events of older clients are dropped
  // Set once a connection was made, cleared by Disconnect: a lost connection is then restored.
  std::atomic<bool> wantConnected_{false};

  mutable std::mutex routesMu_;
  std::map<std::string, MessageHandler> routes_;
  EventHook hook_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::condition_variable roomCv_;  // a receiver waiting for room in the queue
  std::deque<Event> queue_;
  size_t queuedMessages_ = 0;
  size_t queuedBytes_ = 0;
  int releasing_ = 0;               // calls into the library under way: receivers do not wait
  int receiving_ = 0;               // receivers waiting for room
  bool stopping_ = false;
  bool parked_ = false;             // Disconnect: the dispatcher ends
  bool dispatching_ = false;        // the dispatcher thread runs
  // Reconnection, owned by the dispatcher (read and written under qmu_).
  std::optional<runtime::MonoTime> reconnectAt_;
  bool attemptInFlight_ = false;
  Duration reconnectPause_ = Duration::zero();

  std::atomic<int64_t> attempts_{0};
  std::atomic<int64_t> heldBack_{0};
  std::thread dispatcher_;  // started and joined under qmu_
  std::atomic<std::thread::id> dispatcherID_{};  // of the running dispatcher; none when it ended
};

// Builds the client (nothing is connected yet). Options are applied in order before the
// underlying client is made. Fails only on a broker address the library cannot take.
runtime::Result<std::shared_ptr<Client>> NewClient(const std::string& broker, const std::string& auid,
                                                   const std::string& token, const std::string& sessionID,
                                                   logger::LoggerPtr log, std::vector<ClientOption> options = {});

// Whether a topic matches a subscription filter ("+" one level, "#" the rest).
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace agent::client::mqtt
