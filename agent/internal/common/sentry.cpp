/*
 * Builds crash events and posts them to a Sentry server as envelopes over libcurl, with one
 * process-wide client behind a mutex. A caught exception is reduced to a type and a text, sent as
 * an exception or a message event, passed through the optional BeforeSend hook, and delivered
 * synchronously on the calling thread. A count of deliveries in flight lets Flush wait for those
 * of other threads. InitSentry has to run before crashes are reported; without a client the report
 * is skipped, while SendToSentry still logs and may end the process.
 */
#include "agent/internal/common/sentry.h"

#include <unistd.h>


#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <typeinfo>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "agent/pkg/helpers/token.h"
#include "agent/pkg/runtime/task.h"
#include "agent/pkg/runtime/text.h"
#include "qor/build_info.h"

namespace agent::common {

namespace {

constexpr std::string_view kClientName = "qor.crash";

runtime::Error dsnError(std::string_view reason) { return runtime::Error(fmt::format("invalid DSN: {}", reason)); }

std::string utcTimestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The remainder after whole seconds, 0 to 999, padded to three digits so that 7 ms prints as
  // .007.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, ms);
}

// The event id: a random (version 4) UUID as 32 lower-case hex digits.
std::string uuid4Hex() {
  std::string id = helpers::NewUUID4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

std::string hostName() {
  char buf[256] = {};
  // The last byte is kept out of the call and stays zero, because a truncated name may come back
  // unterminated. An empty result makes newEvent leave out server_name.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Frames from the stack text ("module(function+0x1f) [0x55d0c0]" a line), outermost first as
// the protocol wants them.
nlohmann::ordered_json stackFrames(std::string_view stack) {
  std::vector<nlohmann::ordered_json> frames;
  std::istringstream in{std::string(stack)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::ordered_json f;
    auto open = line.find('(');
    auto close = line.rfind(')');
    auto bracket = line.rfind('[');
    // A missing character gives npos, the largest value, so min picks the one present and substr
    // takes the whole line when both are missing. From "app(run+0x1f) [0x55d0c0]" come package
    // app, function run and address 0x55d0c0.
    std::string module = line.substr(0, std::min(open, bracket));
    while (!module.empty() && module.back() == ' ') module.pop_back();
    std::string function;
    if (open != std::string::npos && close != std::string::npos && close > open) {
      function = line.substr(open + 1, close - open - 1);
      auto plus = function.rfind('+');
      if (plus != std::string::npos) function.resize(plus);
    }
    f["function"] = function.empty() ? std::string("<unknown>") : function;
    if (!module.empty()) f["package"] = module;
    if (bracket != std::string::npos) {
      auto end = line.find(']', bracket);
      if (end != std::string::npos) f["instruction_addr"] = line.substr(bracket + 1, end - bracket - 1);
    }
    frames.push_back(std::move(f));
  }
  std::reverse(frames.begin(), frames.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& f : frames) out.push_back(std::move(f));
  return out;
}

// Loopback is never sent through a proxy; the rest follows no_proxy as usual.
std::string noProxyList() {
  std::string list = "127.0.0.1,localhost,::1";
  // The lower-case name is read first, and the first non-empty value ends the search. A lone "*"
  // is returned without the loopback names because libcurl treats it as a wildcard only when it is
  // the whole string.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      if (std::string_view(v) == "*") return "*";
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

// Claiming the full size tells libcurl that the data was consumed; a smaller number would abort
// the transfer. Without this callback the answer would be written to standard output.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

struct CrashValue {
  bool isError = false;  // an error value (reported as an exception) or anything else (a message)
  std::string type;
  std::string text;
};

// Rethrowing is the way to look inside an exception_ptr. The handlers are tried in order, so the
// specific types stand before the general ones. A null pointer is answered first, since it must
// not be rethrown.
CrashValue describeCrash(const std::exception_ptr& crash) {
  if (!crash) return {false, "", "<nil>"};
  try {
    std::rethrow_exception(crash);
  } catch (const runtime::Panic& p) {
    // A panic-level log line: the crash value is its message text.
    return {false, "", p.what()};
  } catch (const runtime::Error& e) {
    return {true, runtime::Demangle(typeid(e).name()), e.Text()};
  } catch (const std::exception& e) {
    // On a polymorphic reference typeid gives the type actually thrown, so a std::runtime_error is
    // reported under that name and not as std::exception.
    return {true, runtime::Demangle(typeid(e).name()), e.what()};
  } catch (...) {
    return {false, "", runtime::CrashText(crash)};
  }
}

std::mutex gMu;
std::shared_ptr<SentryClient> gClient;  // guarded by gMu

void report(SentryClient& client, const CrashValue& value, const std::string& stack) {
  // A failed delivery has nowhere better to go than the caller's log line.
  if (value.isError) {
    (void)client.CaptureException(value.type, value.text, stack);
  } else {
    (void)client.CaptureMessage(value.text, stack);
  }
  // This report is already finished when the capture call returns, so the wait of up to 5 s is for
  // deliveries still running in other threads.
  client.Flush(std::chrono::seconds(5));
}

}  // namespace

// ---- DSN ----

runtime::Result<SentryDsn> ParseSentryDsn(std::string_view dsn) {
  SentryDsn out;
  auto sep = dsn.find("://");
  if (sep == std::string_view::npos) return runtime::Fail(dsnError("missing scheme"));
  out.Scheme = std::string(dsn.substr(0, sep));
  if (out.Scheme != "http" && out.Scheme != "https") return runtime::Fail(dsnError("unsupported scheme"));
  std::string_view rest = dsn.substr(sep + 3);
  // Cut before the search for the slash, since a query or fragment may contain slashes of its own.
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  // The last @ separates the key from the host, so an earlier one stays in the user part.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return runtime::Fail(dsnError("missing public key"));
  std::string_view user = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  auto colon = user.find(':');
  out.PublicKey = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) out.SecretKey = std::string(user.substr(colon + 1));
  if (out.PublicKey.empty()) return runtime::Fail(dsnError("missing public key"));

  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return runtime::Fail(dsnError("invalid host"));
    // The brackets stay in Host, so EnvelopeURL can append the port directly: "[::1]:9000" splits
    // into "[::1]" and 9000.
    out.Host = std::string(hostport.substr(0, end + 1));
    std::string_view after = hostport.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return runtime::Fail(dsnError("invalid host"));
      port = after.substr(1);
      if (port.empty()) return runtime::Fail(dsnError("invalid port"));
    }
  } else {
    auto pc = hostport.rfind(':');
    out.Host = std::string(hostport.substr(0, pc));
    if (pc != std::string_view::npos) {
      port = hostport.substr(pc + 1);
      if (port.empty()) return runtime::Fail(dsnError("invalid port"));
    }
  }
  if (out.Host.empty()) return runtime::Fail(dsnError("missing host"));
  if (!port.empty()) {
    // Five digits at most keeps stoi from overflowing; what remains, up to 99999, is caught by the
    // range check. Port 0 is refused because 0 stands for "no port given" in EnvelopeURL.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return runtime::Fail(dsnError("invalid port"));
    }
    out.Port = std::stoi(std::string(port));
    if (out.Port < 1 || out.Port > 65535) return runtime::Fail(dsnError("invalid port"));
  }

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The project id is the last segment, and what precedes it is a path prefix of the server:
  // "/sub/42/" gives Path "/sub" and ProjectID "42", and "/42" gives an empty Path.
  auto last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 >= path.size()) return runtime::Fail(dsnError("missing project id"));
  out.ProjectID = std::string(path.substr(last + 1));
  out.Path = std::string(path.substr(0, last));
  return out;
}

std::string SentryDsn::EnvelopeURL() const {
  std::string url = Scheme + "://" + Host;
  if (Port != 0) url += fmt::format(":{}", Port);
  // The prefix comes before the API part: Path "/sub" and project 42 give "/sub/api/42/envelope/".
  return url + Path + "/api/" + ProjectID + "/envelope/";
}

std::string SentryDsn::AuthHeader() const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kClientName,
                              qor::build::kAgentVersion, PublicKey);
  if (!SecretKey.empty()) h += ", sentry_secret=" + SecretKey;
  return h;
}

// ---- client ----

runtime::Result<std::shared_ptr<SentryClient>> SentryClient::New(SentryOptions options) {
  static std::once_flag curlInit;
  // libcurl's global set-up has to precede the first handle and need not be thread-safe, so it
  // runs once for the process however many clients are created.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::optional<SentryDsn> dsn;
  // An empty Dsn is not an error: the client is created without one. Only a malformed Dsn makes
  // New fail.
  if (!options.Dsn.empty()) {
    auto parsed = ParseSentryDsn(options.Dsn);
    if (!parsed) return runtime::Fail(parsed.error());
    dsn = std::move(*parsed);
  }
  return std::shared_ptr<SentryClient>(new SentryClient(std::move(options), std::move(dsn)));
}

SentryEvent SentryClient::newEvent() const {
  SentryEvent ev;
  ev["event_id"] = uuid4Hex();
  ev["timestamp"] = utcTimestamp();
  ev["level"] = "fatal";
  ev["platform"] = "native";
  if (auto host = hostName(); !host.empty()) ev["server_name"] = host;
  ev["sdk"] = {{"name", kClientName}, {"version", qor::build::kAgentVersion}};
  return ev;
}

runtime::Result<std::string> SentryClient::CaptureException(std::string_view type, std::string_view value,
                                                            std::string_view stack) {
  // An empty id without an error means that nothing was sent. Returning here also keeps a disabled
  // client away from post, which uses dsn_ without checking it.
  if (!Enabled()) return std::string();
  SentryEvent ev = newEvent();
  SentryEvent exc;
  exc["type"] = std::string(type);
  exc["value"] = std::string(value);
  exc["stacktrace"] = {{"frames", stackFrames(stack)}};
  ev["exception"] = {{"values", SentryEvent::array({exc})}};
  return deliver(std::move(ev));
}

runtime::Result<std::string> SentryClient::CaptureMessage(std::string_view message, std::string_view stack) {
  if (!Enabled()) return std::string();
  SentryEvent ev = newEvent();
  ev["message"] = {{"formatted", std::string(message)}};
  // A message event has no exception to carry the frames, so they hang on an entry for the calling
  // thread, and only when the option asks for them. CaptureException attaches its frames
  // regardless.
  if (options_.AttachStacktrace) {
    SentryEvent thread;
    thread["id"] = std::to_string(static_cast<long>(gettid()));
    thread["current"] = true;
    thread["crashed"] = true;
    thread["stacktrace"] = {{"frames", stackFrames(stack)}};
    ev["threads"] = {{"values", SentryEvent::array({thread})}};
  }
  return deliver(std::move(ev));
}

runtime::Result<std::string> SentryClient::deliver(SentryEvent event) {
  // The hook takes over the event and returns it, perhaps changed, or returns nothing to drop it;
  // a dropped event gives an empty id and no error.
  if (options_.BeforeSend) {
    auto kept = options_.BeforeSend(std::move(event));
    if (!kept) return std::string();
    event = std::move(*kept);
  }
  // Read after the hook, so the envelope header and the returned id agree with what is sent, even
  // if the hook changed it.
  std::string id = event.value("event_id", std::string());
  std::string payload = runtime::MarshalJSON(event);
  SentryEvent header;
  header["event_id"] = id;
  header["sent_at"] = utcTimestamp();
  SentryEvent item;
  item["type"] = "event";
  // The byte length of the payload exactly as sent, which is why the event is serialised once and
  // that same string goes into the envelope: a header line, an item line, then the payload.
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  std::string body = runtime::MarshalJSON(header) + "\n" + runtime::MarshalJSON(item) + "\n" + payload + "\n";

  {
    std::lock_guard lk(mu_);
    // Counted before the transfer starts so that Flush sees it. The lock is not held during the
    // network call, so other threads can send or wait meanwhile.
    ++inFlight_;
  }
  auto st = post(body);
  {
    std::lock_guard lk(mu_);
    --inFlight_;
  }
  // Waiters are woken after a failed delivery too; the result is looked at only afterwards.
  idle_.notify_all();
  if (!st) return runtime::Fail(st.error());
  return id;
}

runtime::Status SentryClient::post(const std::string& body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return runtime::Fail("crash report delivery: cannot create an HTTP handle");
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/x-sentry-envelope");
  raw = curl_slist_append(raw, ("X-Sentry-Auth: " + dsn_->AuthHeader()).c_str());
  // libcurl keeps only pointers to this list and to the body, so both have to live until the
  // transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);
  const std::string url = dsn_->EnvelopeURL();
  const std::string noProxy = noProxyList();
  const std::string agent = fmt::format("{}/{}", kClientName, qor::build::kAgentVersion);
  const long timeoutMs = static_cast<long>(options_.HTTPTimeout.count());

  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, connecting included. A value of 0 would switch this limit off.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
  // With the size given, libcurl does not look for a terminating zero in the body.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, noProxy.c_str());

  CURLcode rc = curl_easy_perform(h.get());
  // CURLE_OK says only that the HTTP exchange completed; whether the server took the report is
  // decided by the status below.
  if (rc != CURLE_OK) return runtime::Fail(fmt::format("crash report delivery: {}", curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return runtime::Fail(fmt::format("crash report rejected: HTTP {}", status));
  return runtime::Ok();
}

bool SentryClient::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Returns the condition itself: true at once when nothing is in flight, false when the time ran
  // out first.
  return idle_.wait_for(lk, timeout, [this] { return inFlight_ == 0; });
}

// ---- process-wide ----

runtime::Status InitSentry(const std::string& dsn) {
  SentryOptions options;
  options.Dsn = dsn;
  return InitSentry(std::move(options));
}

runtime::Status InitSentry(SentryOptions options) {
  // Built outside the lock, so a bad DSN returns an error and leaves the current client in place.
  auto client = SentryClient::New(std::move(options));
  if (!client) return runtime::Fail(client.error());
  std::lock_guard lk(gMu);
  gClient = std::move(*client);
  return runtime::Ok();
}

std::shared_ptr<SentryClient> CurrentSentry() {
  std::lock_guard lk(gMu);
  // The caller gets its own reference, so a client replaced by a later InitSentry lives until its
  // running report is done.
  return gClient;
}

void ReportCrash(const std::exception_ptr& crash) {
  if (auto client = CurrentSentry()) report(*client, describeCrash(crash), runtime::CrashStack(crash));
}

void SendToSentry(const std::exception_ptr& crash, bool stop, const logger::LoggerPtr& log) {
  // One reading of the crash serves the report and the log line, so both show the same stack.
  const CrashValue value = describeCrash(crash);
  const std::string stack = runtime::CrashStack(crash);
  // The report goes out before anything that may end the process, because neither _Exit nor the
  // fatal entry would leave time for it.
  if (auto client = CurrentSentry()) report(*client, value, stack);
  // Without a logger the process ends here whatever stop says, and _Exit runs no destructors or
  // exit handlers.
  if (!log) std::_Exit(1);
  log->Error().Msgf("{}:{}", value.text, stack);
  if (stop) {
    log->Fatal().Msg("Принудительное завершение сервиса");
    std::_Exit(1);  // the fatal entry has ended the process already
  }
}

}  // namespace agent::common
