#include "agent/internal/client/mqtt/client.h"

#include <cstdlib>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "agent/internal/client/mqtt/tls_reason.h"
#include "agent/pkg/helpers/mask.h"
#include "agent/pkg/helpers/trust.h"

namespace agent::client::mqtt {

namespace {

constexpr int kWillQoS = 2;

// CONNACK codes of MQTT 3.1.1 that mean our credentials are not accepted.
bool isCredentialRefusal(int rc) { return rc == 4 || rc == 5; }

// The broker's refusal as MQTT clients usually word it; other failures keep the library's text.
std::string connectErrorText(const ::mqtt::exception& e) {
  switch (e.get_return_code()) {
    case 1: return "connection refused: unacceptable protocol version";
    case 2: return "connection refused: identifier rejected";
    case 3: return "connection refused: server unavailable";
    case 4: return "connection refused: bad user name or password";
    case 5: return "connection refused: not authorized";
    default: return e.what();
  }
}

// Plain prefix test, case-sensitive. A broker string shorter than a scheme just compares unequal,
// and an address without a listed scheme is treated as not TLS. The answer decides whether
// rebuildLocked sets TLS options, so a new TLS scheme has to be added here and, if Paho does not
// know it, in pahoAddress too.
bool schemeIsTLS(std::string_view broker) {
  for (std::string_view s : {"ssl://", "mqtts://", "tls://", "wss://"}) {
    if (broker.substr(0, s.size()) == s) return true;
  }
  return false;
}

// Paho knows "ssl://" and "tcp://"; the settings speak "mqtts://" and "mqtt://".
std::string pahoAddress(const std::string& broker) {
  if (broker.rfind("mqtts://", 0) == 0 || broker.rfind("tls://", 0) == 0) {
    return "ssl://" + broker.substr(broker.find("://") + 3);
  }
  if (broker.rfind("mqtt://", 0) == 0) return "tcp://" + broker.substr(7);
  return broker;
}

// Drops fractions but never returns less than 1: 1500ms gives 1, and so does 250ms. Without the
// floor a sub-second keep-alive would become 0, which in MQTT turns the keep-alive off.
int wholeSeconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 1 ? 1 : static_cast<int>(s);
}

// Marks a TCP or TLS failure of a TLS broker whose reason is yet to be asked for.
const runtime::Error& errTLSUnexplained() {
  static const runtime::Error e("TLS connect failure");
  return e;
}

// The reason of a refused TLS connection added to the failure. A handshake of its own, so it
// runs after the client's lock is released.
runtime::Status withTLSReason(runtime::Status st, const std::string& broker) {
  if (st || !st.error().Is(errTLSUnexplained())) return st;
  std::string text = st.error().Text();
  if (auto reason = TLSRefusalReason(broker); !reason.empty()) text += ": " + reason;
  return runtime::Fail(std::move(text));
}

}  // namespace

// ---------------------------------------------------------------- Token

Token::Token(std::shared_ptr<::mqtt::token> tok) : tok_(std::move(tok)) {}

// `tok_` stays empty here, so WaitFor and Wait must look at `done_` before they touch it.
Token Token::Completed(runtime::Error err) {
  Token t;
  *t.err_ = std::move(err);
  t.done_->store(true);
  return t;
}

// Copies of a Token share `err_` and `done_`, so an outcome settled through one copy is visible
// through the others.
void Token::settle() {
  // Called once the Paho token is complete: its outcome becomes our error value.
  if (done_->exchange(true)) return;
  try {
    tok_->wait();
  } catch (const ::mqtt::exception& e) {
    *err_ = runtime::Error(e.what());
  } catch (const std::exception& e) {
    *err_ = runtime::Error(e.what());
  }
}

// A default-made Token has neither an operation nor an error: this returns true for it at once,
// and Error() stays empty.
bool Token::WaitFor(Duration timeout) {
  if (done_->load()) return true;
  if (!tok_) return true;
  bool finished = false;
  try {
    finished = tok_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  } catch (const std::exception&) {
    // Paho throws from the wait when the operation itself failed, so an exception counts as
    // finished. settle() then waits again on the completed token and turns the same failure into
    // the error value.
    finished = true;
  }
  if (finished) settle();
  return finished;
}

// No time limit: settle() blocks in the library until the operation completes.
void Token::Wait() {
  if (done_->load() || !tok_) return;
  settle();
}

// Reports only what a WaitFor or Wait has already settled. An operation that completed while
// nobody waited on it still gives nothing here.
std::optional<runtime::Error> Token::Error() const {
  if (!done_->load()) return std::nullopt;
  return *err_;
}

// ---------------------------------------------------------------- events

struct Client::Event {
  enum class Kind { Message, Lost, Connected, ConnectFailed } kind;
  uint64_t gen = 0;
  mqtt::Message msg{};
  std::string cause{};
  bool sessionPresent = false;
  bool refused = false;
  size_t Bytes() const;
};

// Completion of a reconnection attempt, reported from Paho's thread into our queue.
class Client::ConnectListener : public ::mqtt::iaction_listener {
 public:
  ConnectListener(Client* c, uint64_t gen) : c_(c), gen_(gen) {}
  void on_success(const ::mqtt::token& tok) override {
    Event ev{Event::Kind::Connected, gen_};
    try {
      ev.sessionPresent = tok.get_connect_response().is_session_present();
    } catch (const std::exception&) {
      // If the response cannot be read, assume the broker kept no session. The owner is then told
      // SessionLost, and a needless resubscription costs less than missing subscriptions.
      ev.sessionPresent = false;
    }
    c_->enqueue(std::move(ev));
  }
  void on_failure(const ::mqtt::token& tok) override {
    Event ev{Event::Kind::ConnectFailed, gen_};
    ev.refused = isCredentialRefusal(tok.get_return_code());
    ev.cause = fmt::format("код {}", tok.get_return_code());
    c_->enqueue(std::move(ev));
  }

 private:
  Client* c_;
  uint64_t gen_;
};

// ---------------------------------------------------------------- options

ClientOption WithVerified(bool verified) {
  return [verified](Client& c) { c.verified_ = verified; };
}
ClientOption WithConnectJitter(Duration bound) {
  return [bound](Client& c) { c.connectJitter_ = bound; };
}
ClientOption WithTimings(Timings t) {
  return [t](Client& c) { c.timings_ = t; };
}
ClientOption WithRandom(std::shared_ptr<runtime::RandomSource> random) {
  return [random = std::move(random)](Client& c) {
    // A null source is ignored, so the system random source set by NewClient stays in place.
    if (random) c.random_ = random;
  };
}

std::string ConnectionBreakTopic(std::string_view auid) {
  return fmt::format("external/svc:plt.update/agent:{}/connection_break", auid);
}

// ---------------------------------------------------------------- construction

runtime::Result<std::shared_ptr<Client>> NewClient(const std::string& broker, const std::string& auid,
                                                   const std::string& token, const std::string& sessionID,
                                                   logger::LoggerPtr log, std::vector<ClientOption> options) {
  std::shared_ptr<Client> c(new Client());
  c->broker_ = broker;
  c->clientID_ = "agent:" + auid + ":" + sessionID;
  c->user_ = "agent:" + auid;
  c->password_ = token;
  c->tls_ = schemeIsTLS(broker);
  c->log_ = std::move(log);
  c->random_ = runtime::SystemRandom();
  for (auto& opt : options) {
    if (opt) opt(*c);
  }

  std::lock_guard lk(c->mu_);
  if (c->verified_) {
    c->armWillLocked(auid);
    if (c->log_) {
      c->log_->Info().Msgf("LWT сообщение установлено для топика: {}", helpers::MaskTopic(c->willTopic_));
    }
  }
  // Made once here so that an address the library cannot take fails now; it has no threads
  // until it connects.
  if (auto st = c->rebuildLocked(); !st) return runtime::Fail(st.error());
  return c;
}

struct Client::LibraryCall {
  Client& c;
  explicit LibraryCall(Client& client) : c(client) {
    std::lock_guard lk(c.qmu_);
    ++c.releasing_;
    c.roomCv_.notify_all();
  }
  ~LibraryCall() {
    std::lock_guard lk(c.qmu_);
    --c.releasing_;
  }
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

void Client::startDispatcherLocked() {
  std::lock_guard ql(qmu_);
  parked_ = false;
  if (dispatching_) return;
  // One that ended after the last Disconnect has left every lock behind: this join is short.
  if (dispatcher_.joinable()) dispatcher_.join();
  dispatching_ = true;
  dispatcher_ = std::thread([raw = this, owner = weak_from_this()] {
    raw->dispatcherID_ = std::this_thread::get_id();
    raw->dispatch(owner);
  });
}

void Client::dropClientLocked() {
  if (!cli_) return;
  {
    // Events of this client still queued or on their way are dropped from now on, and a
    // receiver waiting for room leaves the library's callback before the client goes.
    std::unique_lock ql(qmu_);
    generation_.fetch_add(1);
    roomCv_.notify_all();
    roomCv_.wait_for(ql, std::chrono::seconds(1), [this] { return receiving_ == 0; });
    reconnectAt_.reset();
    attemptInFlight_ = false;
  }
  LibraryCall call(*this);
  try {
    cli_->disable_callbacks();
  } catch (const std::exception&) {
  }
  cli_.reset();  // ends the library's threads once no other client of it is left
  listeners_.clear();
  finished_.clear();
}

bool Client::HasUnderlyingClient() const {
  std::lock_guard lk(mu_);
  return cli_ != nullptr;
}

Client::~Client() {
  {
    std::lock_guard lk(mu_);
    wantConnected_ = false;
    if (cli_) {
      disconnectLocked();
      dropClientLocked();
    }
  }
  {
    std::lock_guard lk(qmu_);
    stopping_ = true;
  }
  qcv_.notify_all();
  roomCv_.notify_all();
  if (!dispatcher_.joinable()) return;
  // The last owner let go inside one of our own handlers: the dispatcher cannot wait for
  // itself, and it touches nothing of ours once this returns (see dispatch).
  if (InDispatcher()) {
    dispatcher_.detach();
    return;
  }
  dispatcher_.join();
}

void Client::armWillLocked(const std::string& auid) { willTopic_ = ConnectionBreakTopic(auid); }

runtime::Status Client::rebuildLocked() {
  LibraryCall call(*this);
  auto opts = std::make_unique<::mqtt::connect_options>();
  opts->set_mqtt_version(MQTTVERSION_3_1_1);
  opts->set_clean_session(false);
  opts->set_keep_alive_interval(wholeSeconds(timings_.keepAlive));
  opts->set_connect_timeout(wholeSeconds(timings_.connectTimeout));
  opts->set_user_name(user_);
  opts->set_password(password_);
  // Reconnection is driven by the dispatcher (see the header).
  opts->set_automatic_reconnect(false);
  if (!willTopic_.empty()) {
    opts->set_will(::mqtt::will_options(willTopic_, std::string(), kWillQoS, false));
  }
  if (tls_) {
    ::mqtt::ssl_options ssl;
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);  // host name checked against the certificate
    // The system's roots unless SSL_CERT_FILE names another file (the library's default store
    // honours SSL_CERT_FILE and SSL_CERT_DIR as well; naming the file keeps it explicit).
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      ssl.set_trust_store(file);
    } else if (auto dir = helpers::SystemTrustDir()) {
      // The library's default would load the whole system bundle into this connection's
      // context and keep it there while connected.
      ssl.ca_path(*dir);
    }
    opts->set_ssl(std::move(ssl));
  }

  std::unique_ptr<::mqtt::async_client> cli;
  try {
    cli = std::make_unique<::mqtt::async_client>(pahoAddress(broker_), clientID_);
  } catch (const std::exception& e) {
    return runtime::Fail(fmt::format("ошибка создания MQTT клиента: {}", e.what()));
  }
  const uint64_t gen = generation_.fetch_add(1) + 1;
  cli->set_message_callback([this, gen](::mqtt::const_message_ptr m) {
    Event ev{Event::Kind::Message, gen};
    ev.msg.Topic = m->get_topic();
    ev.msg.Payload = m->to_string();
    ev.msg.QoS = m->get_qos();
    ev.msg.Retained = m->is_retained();
    enqueue(std::move(ev));
  });
  cli->set_connection_lost_handler([this, gen](const std::string& cause) {
    Event ev{Event::Kind::Lost, gen};
    ev.cause = cause.empty() ? "connection lost" : cause;
    enqueue(std::move(ev));
  });

  if (cli_) {
    try {
      cli_->disable_callbacks();
    } catch (const std::exception&) {
    }
  }
  cli_ = std::move(cli);  // the old client is gone with its callbacks
  listeners_.clear();
  finished_.clear();
  opts_ = std::move(opts);
  {
    // A reconnection of the old client is over.
    std::lock_guard lk(qmu_);
    reconnectAt_.reset();
    attemptInFlight_ = false;
  }
  return runtime::Ok();
}

void Client::parkLocked(std::shared_ptr<::mqtt::token> tok) {
  constexpr size_t kKept = 64;
  if (!tok) return;
  // Drops the oldest token once 64 are held, so a long-lived connection does not gather tokens
  // without limit.
  if (finished_.size() >= kKept) finished_.pop_front();
  finished_.push_back(std::move(tok));
}

void Client::disconnectLocked() {
  if (!cli_) return;
  LibraryCall call(*this);
  try {
    if (cli_->is_connected()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timings_.disconnectGrace);
      auto tok = cli_->disconnect(static_cast<int>(ms.count()));
      parkLocked(tok);
      // The grace period plus a little: the DISCONNECT packet must leave before we go on.
      tok->wait_for(ms + std::chrono::milliseconds(500));
    }
  } catch (const std::exception&) {
    // Already gone: nothing to take down.
  }
}

runtime::Status Client::connectLocked(bool* refused) {
  *refused = false;
  if (!cli_) {
    if (auto st = rebuildLocked(); !st) return st;
  }
  startDispatcherLocked();
  LibraryCall call(*this);
  try {
    auto tok = cli_->connect(*opts_);
    parkLocked(tok);
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timings_.connectWait))) {
      // Tearing the client down also ends the library's attempt in flight; the next attempt
      // makes a new one.
      disconnectLocked();
      dropClientLocked();
      return runtime::Fail("таймаут подключения к брокеру");
    }
  } catch (const ::mqtt::exception& e) {
    *refused = isCredentialRefusal(e.get_return_code());
    std::string text = fmt::format("ошибка подключения: {}", connectErrorText(e));
    // The library words every TCP and TLS failure alike: a refused certificate gets its reason
    // once the caller has released the lock (withTLSReason).
    if (tls_ && e.get_return_code() < 0) return runtime::Fail(runtime::Error(std::move(text), errTLSUnexplained()));
    return runtime::Fail(std::move(text));
  } catch (const std::exception& e) {
    return runtime::Fail(fmt::format("ошибка подключения: {}", e.what()));
  }
  wantConnected_ = true;
  {
    std::lock_guard lk(qmu_);
    reconnectAt_.reset();
    attemptInFlight_ = false;
  }
  if (log_) {
    log_->Debug().Msgf("Подключение к MQTT выполнено (clientID={}, broker={})", helpers::MaskText(clientID_),
                       helpers::MaskText(broker_));
  }
  return runtime::Ok();
}

// ---------------------------------------------------------------- operations

runtime::Status Client::Connect(const runtime::Context& ctx) {
  if (auto err = ctx.Err()) return runtime::Fail(*err);
  if (connectJitter_ > Duration::zero()) {
    Duration pause(random_->Below(connectJitter_.count()));
    if (auto st = ctx.Sleep(pause); !st) return st;
  }
  if (auto err = ctx.Err()) return runtime::Fail(*err);
  bool refused = false;
  runtime::Status st;
  bool parked = false;
  {
    std::lock_guard lk(mu_);
    st = connectLocked(&refused);
    // Nothing was connected and nothing is to be restored: the library's client and threads do
    // not wait for the next attempt (which makes a new one).
    if (!st && !wantConnected_) {
      dropClientLocked();
      std::lock_guard ql(qmu_);
      parked = parked_ = true;
    }
  }
  if (parked) qcv_.notify_all();
  st = withTLSReason(std::move(st), broker_);
  if (!st && refused) notify(ClientEvent::CredentialsRefused);
  return st;
}

void Client::Disconnect() {
  wantConnected_ = false;
  {
    std::lock_guard lk(mu_);
    {
      std::lock_guard ql(qmu_);
      reconnectAt_.reset();
    }
    disconnectLocked();
    // Between windows nothing of the library is left: the next Connect makes a new client (a
    // reconnection attempt in flight ends with this one).
    dropClientLocked();
  }
  {
    // Not joined here: it may be this very thread, or wait for mu_ in a handler. It ends after
    // the event in hand, and the next start (or the destructor) joins it.
    std::lock_guard ql(qmu_);
    parked_ = true;
  }
  qcv_.notify_all();
  if (log_) log_->Debug().Msg("Выполнено отключение от MQTT");
}

bool Client::IsConnected() const {
  std::lock_guard lk(mu_);
  LibraryCall call(const_cast<Client&>(*this));
  try {
    return cli_ && cli_->is_connected();
  } catch (const std::exception&) {
    return false;
  }
}

runtime::Status Client::Publish(const std::string& topic, int qos, bool retained, std::string_view payload) {
  ::mqtt::message_ptr msg;
  ::mqtt::delivery_token_ptr tok;
  {
    std::lock_guard lk(mu_);
    if (!cli_) return runtime::Fail("клиент не подключен");
    LibraryCall call(*this);
    try {
      msg = ::mqtt::make_message(topic, payload.data(), payload.size(), qos, retained);
      tok = cli_->publish(msg);
      parkLocked(tok);
    } catch (const std::exception& e) {
      return runtime::Fail(std::string(e.what()));
    }
    // The acknowledgement comes in on the library's receiving thread, which may be waiting for
    // this very thread to make room in the queue (see the header). The parked copy stays.
    if (InDispatcher()) {
      tok.reset();
      msg.reset();
      return runtime::Ok();
    }
  }
  runtime::Status st = runtime::Ok();
  try {
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timings_.publishWait))) {
      st = runtime::Fail("таймаут публикации сообщения");
    } else {
      // The parked token keeps the message for as long as it is parked, and a static inventory
      // runs to hundreds of kilobytes; the library copied the payload when it queued the packet.
      msg->clear_payload();
    }
  } catch (const std::exception& e) {
    st = runtime::Fail(std::string(e.what()));
  }
  // Let go under the lock, where the parked copies are dropped as well: whichever reference is
  // the last one, its release is ordered with the others.
  std::lock_guard lk(mu_);
  tok.reset();
  msg.reset();
  return st;
}

Token Client::Subscribe(const std::string& filter, int qos, MessageHandler handler) {
  std::lock_guard lk(mu_);
  {
    std::lock_guard rl(routesMu_);
    routes_[filter] = std::move(handler);
  }
  if (!cli_) return Token::Completed(runtime::Error("клиент не подключен"));
  LibraryCall call(*this);
  try {
    auto tok = cli_->subscribe(filter, qos);
    parkLocked(tok);
    return Token(tok);
  } catch (const std::exception& e) {
    return Token::Completed(runtime::Error(e.what()));
  }
}

Token Client::Unsubscribe(const std::vector<std::string>& filters) {
  std::lock_guard lk(mu_);
  LibraryCall call(*this);
  bool connected = false;
  try {
    connected = cli_ && cli_->is_connected();
  } catch (const std::exception&) {
  }
  if (!connected) {
    if (log_) {
      log_->Debug().Msgf("Клиент отключен, пропускаем отписку от топиков: [{}]", fmt::join(filters, " "));
    }
    return Token::Completed(runtime::Error("клиент не подключен"));
  }
  {
    std::lock_guard rl(routesMu_);
    for (const auto& f : filters) routes_.erase(f);
  }
  try {
    auto tok = cli_->unsubscribe(::mqtt::string_collection::create(filters));
    parkLocked(tok);
    return Token(tok);
  } catch (const std::exception& e) {
    return Token::Completed(runtime::Error(e.what()));
  }
}

runtime::Status Client::UpdateCredentials(const std::string& token) {
  bool rebuilt = false;
  // Passing false forces a rebuild even when the token equals the current password.
  return updateCredentials(token, false, &rebuilt);
}

runtime::Result<bool> Client::EnsureCredentials(const std::string& token) {
  bool rebuilt = false;
  if (auto st = updateCredentials(token, true, &rebuilt); !st) return runtime::Fail(st.error());
  return rebuilt;
}

runtime::Status Client::updateCredentials(const std::string& token, bool onlyIfChanged, bool* rebuilt) {
  *rebuilt = false;
  bool refused = false;
  runtime::Status st;
  std::lock_guard rb(rebuildMu_);
  {
    std::lock_guard lk(mu_);
    if (onlyIfChanged && token == password_) return runtime::Ok();
    password_ = token;
    if (cli_) {
      disconnectLocked();
      if (log_) log_->Debug().Msg("Выполнено отключение от MQTT");
    }
    dropClientLocked();
    st = rebuildLocked();
    if (st) st = connectLocked(&refused);
  }
  st = withTLSReason(std::move(st), broker_);
  if (st) {
    *rebuilt = true;
    notify(ClientEvent::Rebuilt);
    return st;
  }
  if (refused) notify(ClientEvent::CredentialsRefused);
  // A window that was connected stays wanted: the reconnection keeps trying with the new
  // password instead of leaving the rest of the window without a link.
  if (wantConnected_) {
    std::lock_guard ql(qmu_);
    reconnectPause_ = timings_.reconnectFirst;
    reconnectAt_ = runtime::Clock::now() + reconnectPause_;
    qcv_.notify_all();
  }
  return st;
}

void Client::SetConnectionBreakWill(const std::string& auid) {
  // Kept options only: the running connection keeps its will until the next rebuild.
  std::lock_guard lk(mu_);
  armWillLocked(auid);
  // attemptReconnect connects with these same options, so a later reconnection carries the new
  // will as well.
  if (opts_) opts_->set_will(::mqtt::will_options(willTopic_, std::string(), kWillQoS, false));
}

std::string Client::Password() const {
  std::lock_guard lk(mu_);
  return password_;
}

bool Client::HasWill() const {
  std::lock_guard lk(mu_);
  return !willTopic_.empty();
}

void Client::SetEventHook(EventHook hook) {
  std::lock_guard rl(routesMu_);
  hook_ = std::move(hook);
}

void Client::notify(ClientEvent ev) {
  EventHook hook;
  {
    std::lock_guard rl(routesMu_);
    // Copied so the hook runs without `routesMu_`; it can then subscribe or replace itself without
    // deadlocking.
    hook = hook_;
  }
  if (!hook) return;
  try {
    hook(ev);
  } catch (const std::exception& e) {
    if (log_) log_->Error().Msgf("Ошибка обработчика событий MQTT: {}", e.what());
  }
}

// ---------------------------------------------------------------- dispatcher

size_t Client::Event::Bytes() const { return msg.Topic.size() + msg.Payload.size(); }

void Client::enqueue(Event ev) {
  {
    std::unique_lock lk(qmu_);
    if (stopping_) return;
    if (ev.kind == Event::Kind::Message) {
      // Bounded for messages only: connection events are few and must not be lost. A message
      // larger than the byte bound still goes in alone.
      const size_t bytes = ev.Bytes();
      auto fits = [&] {
        return queuedMessages_ == 0 ||
               (queuedMessages_ < timings_.queueCapacity && queuedBytes_ + bytes <= timings_.queueBytes);
      };
      if (!fits()) {
        // Back-pressure: this is the library's receiving thread, and while it waits nothing
        // more is read from the socket.
        heldBack_.fetch_add(1);
        ++receiving_;
        roomCv_.wait(lk, [&] {
          return fits() || stopping_ || parked_ || releasing_ > 0 || ev.gen != generation_.load();
        });
        if (--receiving_ == 0) roomCv_.notify_all();
        if (stopping_ || ev.gen != generation_.load()) return;  // its client is gone
      }
      ++queuedMessages_;
      queuedBytes_ += bytes;
    }
    queue_.push_back(std::move(ev));
  }
  qcv_.notify_one();
}

void Client::dispatch(const std::weak_ptr<Client>& owner) {
  // Runs `work` with the client held. False when the client is gone or going: destroyed here by
  // an owner that let go during `work`, or on another thread that waits for this one. Then
  // nothing of it may be touched any more.
  auto held = [&owner](auto&& work) {
    {
      auto self = owner.lock();
      if (!self) return false;
      work();
    }
    return !owner.expired();
  };
  std::unique_lock lk(qmu_);
  for (;;) {
    if (stopping_) return;
    if (parked_) {
      // Disconnected: what is left came from the client just destroyed.
      queue_.clear();
      queuedMessages_ = 0;
      queuedBytes_ = 0;
      roomCv_.notify_all();
      dispatching_ = false;
      dispatcherID_ = std::thread::id();
      return;
    }
    if (!queue_.empty()) {
      Event ev = std::move(queue_.front());
      queue_.pop_front();
      if (ev.kind == Event::Kind::Message) {
        --queuedMessages_;
        queuedBytes_ -= ev.Bytes();
        if (receiving_ > 0) roomCv_.notify_all();
      }
      lk.unlock();
      if (!held([&] { handleEvent(ev); })) return;
      lk.lock();
      continue;
    }
    if (reconnectAt_ && !attemptInFlight_) {
      if (runtime::Clock::now() >= *reconnectAt_) {
        reconnectAt_.reset();
        attemptInFlight_ = true;
        lk.unlock();
        if (!held([&] { attemptReconnect(); })) return;
        lk.lock();
        continue;
      }
      auto at = *reconnectAt_;
      qcv_.wait_until(lk, at);
      continue;
    }
    qcv_.wait(lk);
  }
}

void Client::handleEvent(Event& ev) {
  const bool current = ev.gen == generation_.load();
  switch (ev.kind) {
    case Event::Kind::Message: {
      if (!current) return;
      std::vector<MessageHandler> handlers;
      {
        std::lock_guard rl(routesMu_);
        // Matching handlers are copied out and run without `routesMu_`, so a handler may change
        // the subscriptions. One message goes to each matching filter's handler, and an exception
        // in one does not keep the others from running.
        for (const auto& [filter, h] : routes_) {
          if (h && TopicMatches(filter, ev.msg.Topic)) handlers.push_back(h);
        }
      }
      if (handlers.empty()) {
        if (log_) log_->Warn().Msgf("Сообщение из неизвестного топика отброшено: {}", helpers::MaskTopic(ev.msg.Topic));
        return;
      }
      for (auto& h : handlers) {
        try {
          h(ev.msg);
        } catch (const std::exception& e) {
          if (log_) log_->Error().Msgf("Ошибка обработки сообщения {}: {}", helpers::MaskTopic(ev.msg.Topic), e.what());
        }
      }
      return;
    }
    case Event::Kind::Lost: {
      if (!current) return;
      if (log_) {
        log_->Warn().Msgf("Связь с MQTT потеряна (clientID={}): {}", helpers::MaskText(clientID_), ev.cause);
      }
      if (!wantConnected_) return;
      std::lock_guard lk(qmu_);
      reconnectPause_ = timings_.reconnectFirst;
      // The first attempt is due at once; `reconnectPause_` applies only after it fails.
      reconnectAt_ = runtime::Clock::now();
      return;
    }
    case Event::Kind::Connected: {
      if (!current) return;
      {
        // `qmu_` is released before `mu_` is taken below. Disconnect locks them in the opposite
        // nesting, so holding both here could deadlock.
        std::lock_guard lk(qmu_);
        attemptInFlight_ = false;
        reconnectAt_.reset();
      }
      if (!wantConnected_) {
        // Disconnect came while the attempt was on its way.
        std::lock_guard lk(mu_);
        disconnectLocked();
        return;
      }
      if (log_) {
        log_->Debug().Msgf("Подключение к MQTT выполнено (clientID={}, broker={})", helpers::MaskText(clientID_),
                           helpers::MaskText(broker_));
      }
      if (!ev.sessionPresent) notify(ClientEvent::SessionLost);
      return;
    }
    case Event::Kind::ConnectFailed: {
      if (!current) return;
      {
        std::lock_guard lk(qmu_);
        attemptInFlight_ = false;
        if (wantConnected_) {
          reconnectAt_ = runtime::Clock::now() + reconnectPause_;
          // Uses the current pause, then doubles it. With the defaults the waits after failures
          // run 1s, 2s, 4s and so on to 512s, then stay at 600s because 1024s exceeds the limit.
          reconnectPause_ = std::min(reconnectPause_ * 2, timings_.reconnectMax);
        }
      }
      if (log_) log_->Debug().Msgf("Попытка переподключения к MQTT не удалась: {}", ev.cause);
      if (ev.refused && wantConnected_) notify(ClientEvent::CredentialsRefused);
      return;
    }
  }
}

void Client::attemptReconnect() {
  const int64_t n = attempts_.fetch_add(1) + 1;
  if (log_) {
    log_->Debug().Msgf("Выполняется переподключение к MQTT (clientID={}, attempt={})", helpers::MaskText(clientID_), n);
  }
  std::lock_guard lk(mu_);
  auto clearAttempt = [this] {
    std::lock_guard ql(qmu_);
    attemptInFlight_ = false;
  };
  if (!wantConnected_ || !cli_) return clearAttempt();
  LibraryCall call(*this);
  try {
    if (cli_->is_connected()) return clearAttempt();
    auto listener = std::make_shared<ConnectListener>(this, generation_.load());
    // Paho keeps a reference only: the listener lives here until the client is replaced. The
    // attempts run one after another, so all but the last two have long completed.
    if (listeners_.size() >= 2) listeners_.erase(listeners_.begin());
    listeners_.push_back(listener);
    parkLocked(cli_->connect(*opts_, nullptr, *listener));
  } catch (const std::exception& e) {
    std::lock_guard ql(qmu_);
    attemptInFlight_ = false;
    reconnectAt_ = runtime::Clock::now() + reconnectPause_;
    reconnectPause_ = std::min(reconnectPause_ * 2, timings_.reconnectMax);
    if (log_) log_->Debug().Msgf("Попытка переподключения к MQTT не удалась: {}", e.what());
  }
}

// ---------------------------------------------------------------- topics

bool TopicMatches(std::string_view filter, std::string_view topic) {
  size_t fi = 0, ti = 0;
  for (;;) {
    // With no further slash, find gives npos, which min turns into the string's length, so the
    // last level needs no special case.
    const size_t fe = std::min(filter.find('/', fi), filter.size());
    const size_t te = std::min(topic.find('/', ti), topic.size());
    const std::string_view fl = filter.substr(fi, fe - fi);
    if (fl == "#") return true;
    if (ti > topic.size()) return false;
    const std::string_view tl = topic.substr(ti, te - ti);
    if (fl != "+" && fl != tl) return false;
    const bool fEnd = fe >= filter.size(), tEnd = te >= topic.size();
    if (fEnd || tEnd) {
      // For "a/#" and "a" the topic ends at index 1 and the rest of the filter is exactly "#", so
      // it matches. For "a/b/#" and "a" the rest is "b/#", so it does not.
      if (fEnd && tEnd) return true;
      // "a/#" also matches "a".
      return tEnd && !fEnd && filter.substr(fe + 1) == "#";
    }
    fi = fe + 1;
    ti = te + 1;
  }
}

}  // namespace agent::client::mqtt
