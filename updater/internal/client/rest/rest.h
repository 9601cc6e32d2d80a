#pragma once
// The updater's small HTTP client: a base address and the shared retrying transfer (libcurl, TLS
// verification always on, Retry-After capped, redirects followed). Paths that are full http(s)
// addresses are used whole; any other path is appended to the base address as plain text.
//
//   auto c = updater::rest::NewRestClient("https://ota.example", log);
//   auto r = c->Get(ctx, "/api/v1.2/applications", {{"Authorization", "Bearer ..."}});

#include <chrono>
#include <memory>
#include <string>

#include "agent/internal/client/rest/http.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"

namespace updater::rest {

using agent::client::rest::BodySink;
using agent::client::rest::Headers;
using agent::client::rest::Response;

// Limits and retries of a ClientREST. Defaults are the production values.
struct Timings {
  std::chrono::nanoseconds Connect = std::chrono::seconds(30);    // TCP connection
  std::chrono::nanoseconds Handshake = std::chrono::seconds(10);  // TLS handshake, after the connection
  // Redirects followed for the list and for downloads (a CDN or object store behind the link).
  int Redirects = 10;
  // No byte for this long ends a transfer: a slow but moving link always completes.
  std::chrono::nanoseconds Stall = std::chrono::seconds(10);
  // Outer bound of one ordinary request (the list); downloads have none besides the stall limit.
  std::chrono::nanoseconds Request = std::chrono::minutes(10);
  size_t MaxBody = 16u << 20;  // an ordinary answer's body
  agent::client::rest::RetryOptions Retry;
};

class IRestClient {
 public:
  virtual ~IRestClient() = default;
  // GET with the JSON content type; the whole body and the status (0 with the error on failure).
  virtual Response Get(const agent::runtime::Context& ctx, const std::string& path, const Headers& headers) = 0;
  // GET with the given headers only; the body of an answer the sink takes goes to it.
  virtual Response GetStream(const agent::runtime::Context& ctx, const std::string& path, const Headers& headers,
                             std::shared_ptr<BodySink> sink) = 0;
  // POST of a JSON body; the path is always appended to the base address.
  virtual Response Post(const agent::runtime::Context& ctx, const std::string& path, const Headers& headers,
                        std::string body) = 0;
};

class ClientREST final : public IRestClient {
 public:
  ClientREST(std::string url, agent::logger::LoggerPtr log, Timings timings = {});

  Response Get(const agent::runtime::Context& ctx, const std::string& path, const Headers& headers) override;
  Response GetStream(const agent::runtime::Context& ctx, const std::string& path, const Headers& headers,
                     std::shared_ptr<BodySink> sink) override;
  Response Post(const agent::runtime::Context& ctx, const std::string& path, const Headers& headers,
                std::string body) override;

  agent::logger::LoggerPtr Log;

 private:
  std::string url_;
  agent::client::rest::RetryingClient client_;
  agent::client::rest::RetryingClient stream_;
};

// "https://h" + "/p" -> "https://h/p"; a full http(s) address is taken as it is. Nothing is
// normalised (a base ending in "/" gives a double slash).
std::string ResolvePath(const std::string& base, const std::string& path);

std::shared_ptr<IRestClient> NewRestClient(std::string url, agent::logger::LoggerPtr log, Timings timings = {});

}  // namespace updater::rest
