#include "agent/internal/bus/event_bus.h"

#include <openssl/rand.h>

#include <cstdint>
#include <random>

#include "agent/pkg/runtime/task.h"

namespace agent::bus {

namespace {

// Without a logger the hub's own report on standard error stands.
HandlerCrash defaultCrash(const logger::LoggerPtr& log) {
  if (!log) return nullptr;
  return [log](const std::string& topic, const std::exception_ptr& crash) {
    log->Error().Msgf("Сбой обработчика топика {}: {}", topic, runtime::CrashText(crash));
  };
}

Hub::Options hubOptions(const logger::LoggerPtr& log, EventBus::Options opts) {
  Hub::Options h;
  h.pool = opts.pool;
  h.onCrash = opts.onCrash ? std::move(opts.onCrash) : defaultCrash(log);
  return h;
}

}  // namespace

EventBus::EventBus(logger::LoggerPtr log) : EventBus(std::move(log), Options{}) {}

EventBus::EventBus(logger::LoggerPtr log, Options opts) : log_(std::move(log)), raw_(hubOptions(log_, std::move(opts))) {}

std::string NewRequestID() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The identifier only tells calls apart; a seeded generator is enough when the system
    // source fails.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (auto& x : b) x = static_cast<uint8_t>(gen());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

namespace detail {

void logSubscribeFailure(EventBus& bus, std::string_view topic, const runtime::Error& err) {
  if (bus.Log()) bus.Log()->Error().Msgf("Не удалось подписаться на топик {} {}", topic, err);
}

void logCallSubscribeFailure(EventBus& bus, std::string_view topic, const runtime::Error& err) {
  if (bus.Log()) bus.Log()->Error().Msgf("Ошибка подписки на {}: {}", topic, err);
}

void logUnsubscribeFailure(EventBus& bus, std::string_view topic, const runtime::Error& err) {
  if (bus.Log()) bus.Log()->Warn().Msgf("Не удалось отписаться от {}: {}", topic, err);
}

}  // namespace detail

}  // namespace agent::bus
