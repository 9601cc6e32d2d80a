#include "agent/internal/client/rest/http.h"

namespace agent::client::rest {

// WIP: the libcurl transfer lands in the next commit.
Transport::Transport(TransportOptions opts) : opts_(std::move(opts)) {}
Response Transport::Do(const runtime::Context&, const Request&) const {
  Response r;
  r.Err = runtime::Error("not implemented yet");
  return r;
}
RetryingClient::RetryingClient(logger::LoggerPtr log, TransportOptions transport, RetryOptions retry)
    : log_(std::move(log)), transport_(std::make_shared<Transport>(std::move(transport))), retry_(std::move(retry)),
      retries_(retry_.retries) {}
Response RetryingClient::Do(const runtime::Context& ctx, const Request& req) const { return transport_->Do(ctx, req); }
void RetryingClient::SkipRetry() { retries_.store(0); }

}  // namespace agent::client::rest
