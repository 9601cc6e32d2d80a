/*
 * Sends JSON requests through the retrying client and returns its response unchanged. Get and Post
 * both end in send(), which builds the request, fills in the headers, waits for the transfer with
 * all its retries and then wipes its copy of the body.
 */
#include "agent/internal/client/rest/rest.h"

#include <algorithm>

namespace agent::client::rest {

ClientREST::ClientREST(logger::LoggerPtr log, Timings timings)
    : Log(log), client_(log, [&] {
        // Works on a copy, so the client's own logger replaces any logger set in the caller's
        // options.
        auto t = timings.transport;
        t.log = log;
        return t;
      }(), timings.retry) {}

Response ClientREST::Get(const runtime::Context& ctx, const std::string& url, const Headers& headers) {
  return send(ctx, "GET", url, headers, {});
}
Response ClientREST::Post(const runtime::Context& ctx, const std::string& url, const Headers& headers,
                          std::string body) {
  return send(ctx, "POST", url, headers, std::move(body));
}
std::shared_ptr<Transport> ClientREST::GetClient() { return client_.Plain(); }
void ClientREST::SkipRetry() { client_.SkipRetry(); }

Response ClientREST::send(const runtime::Context& ctx, std::string method, const std::string& url,
                          const Headers& headers, std::string body) {
  Request req{.Method = std::move(method), .URL = url, .Header = {}, .Body = std::move(body), .Sink = {}};
  req.Header["Content-Type"] = "application/json; charset=utf-8";
  // Canonical names let a caller's "content-type" replace the JSON default instead of being sent
  // beside it.
  for (const auto& [k, v] : headers) req.Header[CanonicalHeaderKey(k)] = v;
  Log->Debug().Msgf("Отправляем запрос {}", url);
  Response r = client_.Do(ctx, req);
  // The request body may hold a secret: it does not outlive the call.
  std::fill(req.Body.begin(), req.Body.end(), '\0');
  req.Body.clear();
  return r;
}

std::shared_ptr<IRestClient> NewRestClient(logger::LoggerPtr log, Timings timings) {
  return std::make_shared<ClientREST>(std::move(log), std::move(timings));
}

}  // namespace agent::client::rest
