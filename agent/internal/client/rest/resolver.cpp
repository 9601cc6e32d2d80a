#include "agent/internal/client/rest/http.h"

namespace agent::client::rest {
// WIP: c-ares resolver lands in the next commit.
Resolver SystemResolver() {
  return [](const runtime::Context&, const std::string&) -> runtime::Result<std::vector<std::string>> {
    return runtime::Fail("not implemented yet");
  };
}
}  // namespace agent::client::rest
