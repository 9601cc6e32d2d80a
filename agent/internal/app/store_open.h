#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/internal/storage/bolt_storage.h"
#include "agent/pkg/logger/logger.h"
#include "agent/pkg/runtime/context.h"

namespace agent::app {

using Sleeper = std::function<void(runtime::Duration)>;

// Opens the store with up to three attempts, waiting the retry back-off between them.
runtime::Result<std::shared_ptr<storage::IStorage>> OpenStorage(const std::string& path, const logger::LoggerPtr& log,
                                                               const Sleeper& sleep = {});

}  // namespace agent::app
