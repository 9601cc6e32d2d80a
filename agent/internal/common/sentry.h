#pragma once
// A small client for crash-report services that speak Sentry's protocol, and the routine that
// every task's crash handler calls.
//
// Events are delivered by one synchronous HTTP POST in the caller's thread (the crashing task
// is the one that waits), bounded by the transport time-out.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/error.h"

namespace agent::common {

// scheme://publickey[:secretkey]@host[:port][/path]/projectid
struct SentryDsn {
  std::string Scheme;  // "http" or "https"
  std::string PublicKey;
  std::string SecretKey;
  std::string Host;
  int Port = 0;      // 0: the scheme's default
  std::string Path;  // without the trailing slash, "" or "/prefix"
  std::string ProjectID;

  // scheme://host[:port]/path/api/<project>/envelope/
  std::string EnvelopeURL() const;
  // "Sentry sentry_version=7, sentry_client=..., sentry_key=...[, sentry_secret=...]"
  std::string AuthHeader() const;
};

runtime::Result<SentryDsn> ParseSentryDsn(std::string_view dsn);

using SentryEvent = nlohmann::ordered_json;

struct SentryOptions {
  // Empty: the client is disabled and sends nothing.
  std::string Dsn;
  // Stack traces on message events too (exceptions always carry theirs).
  bool AttachStacktrace = true;
  bool EnableTracing = true;
  double TracesSampleRate = 1.0;
  // Sees every event before it is sent; returning nothing drops it. Passes events unchanged.
  std::function<std::optional<SentryEvent>(SentryEvent)> BeforeSend = [](SentryEvent e) {
    return std::optional<SentryEvent>(std::move(e));
  };
  // The whole HTTP exchange of one event.
  std::chrono::milliseconds HTTPTimeout{3000};
};

class SentryClient {
 public:
  // Fails on a malformed DSN; an empty DSN gives a disabled client.
  static runtime::Result<std::shared_ptr<SentryClient>> New(SentryOptions options);

  bool Enabled() const { return dsn_.has_value(); }
  const SentryOptions& Options() const { return options_; }

  // One fatal event for an error value: its type, its text and the stack (CurrentStack text).
  // Returns the event id; empty when disabled or dropped by BeforeSend.
  runtime::Result<std::string> CaptureException(std::string_view type, std::string_view value,
                                                std::string_view stack);
  // One fatal event for any other crash value.
  runtime::Result<std::string> CaptureMessage(std::string_view message, std::string_view stack);

  // Waits until no event is being delivered, at most `timeout`; false when time ran out.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  SentryClient(SentryOptions options, std::optional<SentryDsn> dsn)
      : options_(std::move(options)), dsn_(std::move(dsn)) {}
  SentryEvent newEvent() const;
  runtime::Result<std::string> deliver(SentryEvent event);
  runtime::Status post(const std::string& body) const;

  SentryOptions options_;
  std::optional<SentryDsn> dsn_;
  std::mutex mu_;
  std::condition_variable idle_;
  int inFlight_ = 0;
};

// Sets up the process-wide client (once, at start; a later call replaces it). The DSN comes from
// the settings, whose default is the build-time value.
runtime::Status InitSentry(const std::string& dsn);
runtime::Status InitSentry(SentryOptions options);
// The process-wide client, or nullptr before InitSentry.
std::shared_ptr<SentryClient> CurrentSentry();

// Reports a caught crash as a fatal event (an error value as an exception, anything else, a
// panic-level log line included, as a message) and waits up to 5 s for its delivery. Nothing is
// sent before InitSentry.
void ReportCrash(const std::exception_ptr& crash);

// Reports a caught crash as a fatal event (an error value as an exception, anything else as a
// message), waits up to 5 s for delivery, then logs "<value>:<stack>" at error level. With
// `stop` the fatal "Принудительное завершение сервиса" follows and the process ends with status
// 1. Without a logger the process ends with status 1 right after the report.
void SendToSentry(const std::exception_ptr& crash, bool stop, const logger::LoggerPtr& log);

}  // namespace agent::common
