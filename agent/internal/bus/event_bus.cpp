/*
 * Holds the parts of the typed bus that need no template: construction of the hub with its crash
 * handler, request identifiers, and log lines for failed subscriptions. The logging helpers do
 * nothing when the bus has no logger.
 */
#include "agent/internal/bus/event_bus.h"

#include <cstdint>

#include "agent/pkg/helpers/token.h"
#include "agent/pkg/runtime/task.h"

namespace agent::bus {

namespace {

// Without a logger the hub's own report on standard error stands.
HandlerCrash defaultCrash(const logger::LoggerPtr& log) {
  if (!log) return nullptr;
  // Captures its own copy of the pointer, not a reference to the parameter.
  return [log](const std::string& topic, const std::exception_ptr& crash) {
    log->Error().Msgf("Сбой обработчика топика {}: {}", topic, runtime::CrashText(crash));
  };
}

Hub::Options hubOptions(const logger::LoggerPtr& log, EventBus::Options opts) {
  Hub::Options h;
  h.pool = opts.pool;
  // A handler given by the caller replaces the default one entirely.
  h.onCrash = opts.onCrash ? std::move(opts.onCrash) : defaultCrash(log);
  return h;
}

}  // namespace

EventBus::EventBus(logger::LoggerPtr log) : EventBus(std::move(log), Options{}) {}

// The parameter is moved from first, so the hub options must read log_.
EventBus::EventBus(logger::LoggerPtr log, Options opts) : log_(std::move(log)), raw_(hubOptions(log_, std::move(opts))) {}

std::string NewRequestID() { return helpers::NewUUID4(); }

namespace detail {

void logSubscribeFailure(EventBus& bus, std::string_view topic, const runtime::Error& err) {
  if (bus.Log()) bus.Log()->Error().Msgf("Не удалось подписаться на топик {} {}", topic, err);
}

void logCallSubscribeFailure(EventBus& bus, std::string_view topic, const runtime::Error& err) {
  if (bus.Log()) bus.Log()->Error().Msgf("Ошибка подписки на {}: {}", topic, err);
}

// Only a warning, since the call returns its answer or time-out regardless.
void logUnsubscribeFailure(EventBus& bus, std::string_view topic, const runtime::Error& err) {
  if (bus.Log()) bus.Log()->Warn().Msgf("Не удалось отписаться от {}: {}", topic, err);
}

}  // namespace detail

}  // namespace agent::bus
