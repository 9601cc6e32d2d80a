/*
 * Opens the store and retries after any error, handing back the last error once three attempts
 * have failed.
 */
#include "agent/internal/app/store_open.h"

#include <thread>

#include "agent/pkg/helpers/retry.h"
#include "agent/pkg/runtime/text.h"

namespace agent::app {

runtime::Result<std::shared_ptr<storage::IStorage>> OpenStorage(const std::string& path, const logger::LoggerPtr& log,
                                                               const Sleeper& sleep) {
  constexpr int kAttempts = 3;
  runtime::Error last("");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto st = storage::NewBoltStorage(path, {"sessions", "tasks"}, log);
    if (st) {
      log->Info().Msg("Хранилище успешно инициализировано");
      return *st;
    }
    last = st.error();
    log->Warn().Msgf("Ошибка инициализации хранилища (попытка {}/{}): {}", attempt + 1, kAttempts, last.Text());
    // No pause follows the last attempt, so there are at most two. The back-off takes the
    // zero-based number: attempt 0 gives 5 s, attempt 1 about 18.6 s.
    if (attempt < kAttempts - 1) {
      auto delay = helpers::RetryTimeout(attempt);
      log->Info().Msgf("Повторная попытка через {}", runtime::FormatDuration(delay));
      if (sleep) sleep(delay);
      else std::this_thread::sleep_for(delay);
    }
  }
  return runtime::Fail(last);
}

}  // namespace agent::app
