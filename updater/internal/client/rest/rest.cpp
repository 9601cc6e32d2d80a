#include "updater/internal/client/rest/rest.h"

namespace updater::rest {

namespace arest = agent::client::rest;

namespace {

arest::TransportOptions transportOptions(const Timings& t, const agent::logger::LoggerPtr& log, bool stream) {
  arest::TransportOptions o;
  o.connectTimeout = t.Connect;
  o.handshakeTimeout = t.Handshake;
  o.maxRedirects = t.Redirects;
  o.stallTimeout = t.Stall;
  // A download may take as long as it keeps moving; the bound only keeps the deadline finite.
  o.attemptTimeout = stream ? std::chrono::nanoseconds(std::chrono::hours(24)) : t.Request;
  o.maxBody = t.MaxBody;
  o.log = log;
  return o;
}

// Names that differ only in spelling fall together here, and the one visited last wins.
Headers canonical(const Headers& in) {
  Headers out;
  for (const auto& [k, v] : in) out[arest::CanonicalHeaderKey(k)] = v;
  return out;
}

}  // namespace

std::string ResolvePath(const std::string& base, const std::string& path) {
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) return path;
  return base + path;
}

// log is copied, not moved, because the later initialisers still read it.
ClientREST::ClientREST(std::string url, agent::logger::LoggerPtr log, Timings timings)
    : Log(log),
      url_(std::move(url)),
      client_(log, transportOptions(timings, log, false), timings.Retry),
      stream_(log, transportOptions(timings, log, true), timings.Retry) {}

Response ClientREST::Get(const agent::runtime::Context& ctx, const std::string& path, const Headers& headers) {
  arest::Request req{.Method = "GET", .URL = ResolvePath(url_, path), .Header = canonical(headers), .Body = {}, .Sink = {}};
  // Set after the caller's headers are made canonical, so it replaces a "content-type" of theirs
  // instead of standing beside it.
  req.Header["Content-Type"] = "application/json; charset=utf-8";
  return client_.Do(ctx, req);
}

Response ClientREST::GetStream(const agent::runtime::Context& ctx, const std::string& path, const Headers& headers,
                               std::shared_ptr<BodySink> sink) {
  arest::Request req{.Method = "GET", .URL = ResolvePath(url_, path), .Header = canonical(headers), .Body = {},
                     .Sink = std::move(sink)};
  return stream_.Do(ctx, req);
}

Response ClientREST::Post(const agent::runtime::Context& ctx, const std::string& path, const Headers& headers,
                          std::string body) {
  arest::Request req{.Method = "POST", .URL = url_ + path, .Header = canonical(headers), .Body = std::move(body), .Sink = {}};
  req.Header["Content-Type"] = "application/json; charset=utf-8";
  return client_.Do(ctx, req);
}

std::shared_ptr<IRestClient> NewRestClient(std::string url, agent::logger::LoggerPtr log, Timings timings) {
  return std::make_shared<ClientREST>(std::move(url), std::move(log), std::move(timings));
}

}  // namespace updater::rest
