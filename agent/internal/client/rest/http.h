#pragma once
// The HTTP transfer both programs use: one libcurl easy handle and one fresh connection per
// request, TLS verification always on, bounded time and body size, bound to the caller's
// Context, and a retrying client on top with exponential waits and Retry-After. Nothing here
// knows the agent's bus or store, so the updater's clients sit on it too.
//
//   rest::RetryingClient c(log);
//   auto r = c.Do(ctx, rest::Request{.Method = "POST", .URL = url, .Header = h, .Body = body, .Sink = {}});
//   if (r.Err) ...; else use r.Status, r.Body;

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/clock.h"
#include "agent/pkg/runtime/context.h"
#include "agent/pkg/runtime/error.h"

namespace agent::client::rest {

using runtime::Duration;

// Header names in canonical form ("Content-Type") mapped to their values.
using Headers = std::map<std::string, std::string>;

// "content-type" -> "Content-Type", as HTTP/1 peers expect.
std::string CanonicalHeaderKey(const std::string& name);

// Takes the body of a fitting answer as it arrives instead of keeping it (downloads). Runs on
// the transferring thread; it must not block for long.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once per attempt, before the answer's first body byte: true sends the body to Write, false
  // keeps it in Response::Body as usual (error pages, answers to retry).
  virtual bool Begin(int status, const Headers& header) = 0;
  // False ends the transfer; the error then is Failed()'s.
  virtual bool Write(std::string_view chunk) = 0;
  virtual runtime::Error Failed() const = 0;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
  std::shared_ptr<BodySink> Sink;  // none: the body is kept in the Response
};

// What a request gives back: the whole body and the final status, or an error (then the status
// is 0 and the body holds what was read before the failure).
struct Response {
  std::string Body;
  int Status = 0;
  Headers Header;  // the final answer's headers (canonical names; the last of repeated ones)
  std::optional<runtime::Error> Err;
  bool Streamed = false;  // the body went to the request's sink (a failure then is not retried)

  explicit operator bool() const { return !Err.has_value(); }
};

// Resolves a host name to its addresses in the resolver's order ("127.0.0.1", "::1").
using Resolver = std::function<runtime::Result<std::vector<std::string>>(const runtime::Context&, const std::string& host)>;

// The system's resolver configuration and hosts file, read by our own resolver (c-ares), not
// the C library's.
Resolver SystemResolver();

// One attempt's limits. Defaults are the production values.
struct TransportOptions {
  // TCP connection, per address.
  Duration connectTimeout = std::chrono::seconds(10);
  // The TLS handshake, counted from the moment the TCP connection stands (https only).
  Duration handshakeTimeout = std::chrono::seconds(10);
  // Redirects followed within one attempt (0: none; the redirect is the answer). Never from
  // https to http; the Authorization header goes only to the original scheme, host and port;
  // every other header (Range) is kept.
  int maxRedirects = 0;
  // The whole attempt, from name resolution to the last body byte.
  Duration attemptTimeout = std::chrono::seconds(60);
  // Bodies above this are an error (a body taken by a sink is not kept and not bounded here).
  size_t maxBody = 1 << 20;
  // An attempt during which no byte moves for this long fails (zero: no such limit); a
  // download that moves slowly but steadily is never cut.
  Duration stallTimeout = Duration::zero();
  Resolver resolve;  // empty: SystemResolver()
  // The system's hashed certificate directory (empty: OpenSSL's default), used alone when the
  // environment names no roots; see helpers::SystemTrustDir.
  std::string systemCertDir;
  // Trace and request lines go to this logger at debug level (none: not written).
  logger::LoggerPtr log;
};

// The plain client: one attempt, no retries. Trust comes from the system roots or the files
// named by SSL_CERT_FILE / SSL_CERT_DIR, read at each request. Safe for concurrent use.
class Transport {
 public:
  explicit Transport(TransportOptions opts = {});
  // Resolves the host, walks its addresses in order until one connects, then sends the
  // request there; then follows redirects as the options allow, each hop resolved and dialled
  // the same way. A stop of ctx ends the transfer within about a second with ctx's error.
  Response Do(const runtime::Context& ctx, const Request& req) const;

  const TransportOptions& Options() const { return opts_; }

 private:
  // One hop. `attempt` is ctx bounded by the attempt's limit, set once in Do for every hop of
  // a redirect chain, so that ctx's own stop and the limit's end are told apart.
  Response once(const runtime::Context& ctx, const runtime::Context& attempt, const Request& req) const;
  TransportOptions opts_;
};

// What kind of failure an attempt's error is (found with Error::As<TransferError>()).
enum class Failure {
  Transport,         // connection, TLS handshake, send or receive failed
  Dial,              // no address of the host accepted a connection
  Timeout,           // the attempt's time limit passed
  Canceled,          // the caller's context ended
  TLSVerify,         // the peer's certificate or name was refused
  BadRequest,        // malformed URL, unsupported scheme or invalid header
  TooManyRedirects,  // more redirects than TransportOptions::maxRedirects
  InsecureRedirect,  // a redirect from https to http, refused
  BodyTooLarge,      // the body exceeds TransportOptions::maxBody
  Stalled,           // nothing arrived for TransportOptions::stallTimeout
  SinkRefused,       // the request's sink refused the answer or failed to store it
};
struct TransferError : runtime::Error::Payload {
  explicit TransferError(Failure k) : kind(k) {}
  Failure kind;
};

// Whether an attempt's error is worth another attempt (connection and time-out failures are;
// a refused certificate, a bad URL or scheme, a bad header, too many or refused redirects, an
// oversized body and a stop are not).
bool Retryable(const runtime::Error& err);

// The retry policy. Defaults are the production values.
struct RetryOptions {
  int retries = 5;  // after the first attempt
  Duration waitMin = std::chrono::milliseconds(100);
  Duration waitMax = std::chrono::milliseconds(500);
  // A Retry-After demand longer than this ends the retries with that answer.
  Duration retryAfterCap = std::chrono::seconds(60);
  // "Now" for Retry-After dates.
  std::shared_ptr<const runtime::TimeSource> time = runtime::SystemTime();
};

// The wait before retry n (from 0) after `resp`: Retry-After of a 429/503 when present
// (seconds or an HTTP date, never negative), otherwise waitMin x 2^n capped at waitMax.
// nullopt: Retry-After asks for longer than retryAfterCap.
std::optional<Duration> RetryWait(const RetryOptions& opts, int n, const Response& resp);

// Whether to try again after this result (the context's end never is).
bool ShouldRetry(const runtime::Context& ctx, const Response& resp);

// Retries on top of a Transport. After the last attempt the last answer or error is passed
// through unchanged. Its own lines (one per attempt, and the waits) go to the log at debug.
class RetryingClient {
 public:
  RetryingClient(logger::LoggerPtr log, TransportOptions transport = {}, RetryOptions retry = {});

  Response Do(const runtime::Context& ctx, const Request& req) const;

  // Later requests make one attempt only (not synchronised with requests in flight).
  void SkipRetry();
  const std::shared_ptr<Transport>& Plain() const { return transport_; }

 private:
  logger::LoggerPtr log_;
  std::shared_ptr<Transport> transport_;
  RetryOptions retry_;
  std::atomic<int> retries_;
};

}  // namespace agent::client::rest
