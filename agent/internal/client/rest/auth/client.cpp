#include "agent/internal/client/rest/auth/client.h"

#include <fmt/format.h>

#include "agent/pkg/helpers/mask.h"

namespace agent::client::rest::auth {

namespace {

runtime::Error wrap(std::string_view prefix, const runtime::Error& cause) {
  return runtime::Error(fmt::format("{}{}", prefix, cause.Text()), cause);
}

// An encoder failure (only possible for texts our JSON writer cannot take).
template <class R>
runtime::Result<std::string> encode(const R& req) {
  try {
    return EncodeJSON(req);
  } catch (const std::exception& e) {
    return runtime::Fail(e.what());
  }
}

}  // namespace

Client::Client(std::shared_ptr<IRestClient> http, std::string baseURL, logger::LoggerPtr log)
    : http_(std::move(http)), baseURL_(std::move(baseURL)), log_(std::move(log)) {}

std::string Client::url(std::string_view path) const { return baseURL_ + std::string(path); }

void Client::warnClamped(const std::vector<std::string>& keys) const {
  for (const auto& k : keys) {
    log_->Warn().Msgf("Значение {} от сервера вне допустимых пределов (0..{} с), использовано ближайшее", k,
                      kMaxScheduleSeconds);
  }
}

runtime::Result<CredsNewResponse> Client::GetNewCreds(const runtime::Context& ctx, const CredsNewRequest& req) {
  log_->Info().Msgf("Регистрация агента: {}", helpers::MaskSensitiveFields(req));
  auto body = encode(req);
  if (!body) {
    log_->Warn().Msgf("Ошибка регистрации. Не удалось выполнить сериализацию данных: {}", body.error());
    return runtime::Fail(wrap("ошибка при сериализации данных: ", body.error()));
  }
  auto resp = http_->Post(ctx, url(kRegistrationPath), {}, std::move(*body));
  if (resp.Err) {
    log_->Error().Msgf("Ошибка POST запроса: {}", *resp.Err);
    return runtime::Fail(wrap("ошибка выполнения запроса: ", *resp.Err));
  }
  log_->Info().Msgf("POST запрос выполнен успешно. Статус: {}", resp.Status);
  if (resp.Status == 200) {
    std::vector<std::string> clamped;
    auto out = DecodeCredsNewResponse(resp.Body, &clamped);
    if (!out) {
      log_->Warn().Msgf("Ошибка регистрации. Не удалось выполнить десериализацию данных: {}", out.error());
      return runtime::Fail(wrap("ошибка при десериализации данных: ", out.error()));
    }
    // An identifier that would change the broker topics it is put into, or an answer without
    // credentials, is no registration.
    if (!ValidAUID(out->AUID)) {
      log_->Warn().Msg("Ошибка регистрации. Сервер выдал недопустимый идентификатор агента");
      return runtime::Fail("ошибка регистрации. Недопустимый идентификатор агента");
    }
    if (out->Token.empty()) {
      log_->Warn().Msg("Ошибка регистрации. Сервер не выдал токен");
      return runtime::Fail("ошибка регистрации. Пустой токен");
    }
    warnClamped(clamped);
    log_->Info().Msg("Регистрация успешна.");
    return out;
  }
  if (resp.Status == 422) {
    auto er = DecodeErrorResponse(resp.Body);
    if (!er) {
      log_->Warn().Msgf("Ошибка регистрации. Не удалось выполнить десериализацию данных: {}", er.error());
      return runtime::Fail(wrap("ошибка при десериализации данных: ", er.error()));
    }
    return runtime::Fail("ошибка регистрации. Подробно: " + er->ErrorDescription);
  }
  return runtime::Fail("ошибка регистрации. Неожиданный ответ от сервера");
}

runtime::Result<CredsUpdateResponse> Client::GetUpdateCreds(const runtime::Context& ctx,
                                                            const CredsUpdateRequest& req) {
  log_->Info().Msgf("Обновление токена агента: {}", helpers::MaskSensitiveFields(req));
  auto body = encode(req);
  if (!body) {
    log_->Warn().Msgf("Ошибка обновление агента. Не удалось выполнить сериализацию данных: {}", body.error());
    return runtime::Fail(wrap("ошибка при сериализации данных: ", body.error()));
  }
  auto resp = http_->Post(ctx, url(kRefreshTokenPath), {}, std::move(*body));
  if (resp.Err) {
    log_->Error().Msgf("Ошибка POST запроса: {}", *resp.Err);
    return runtime::Fail(wrap("ошибка выполнения запроса: ", *resp.Err));
  }
  log_->Info().Msgf("POST запрос выполнен успешно. Статус: {}", resp.Status);
  if (resp.Status == 200) {
    std::vector<std::string> clamped;
    auto out = DecodeCredsUpdateResponse(resp.Body, &clamped);
    if (!out) {
      log_->Warn().Msgf("Ошибка обновлени токена. Не удалось выполнить десериализацию данных: {}", out.error());
      return runtime::Fail(wrap("ошибка при десериализации данных: ", out.error()));
    }
    if (out->Token.empty()) {
      log_->Warn().Msg("Ошибка обновлени токена. Сервер не выдал токен");
      return runtime::Fail("ошибка обновлени токена. Пустой токен");
    }
    warnClamped(clamped);
    log_->Info().Msg("Обновление успешно.");
    return out;
  }
  if (resp.Status == 422) {
    auto er = DecodeErrorResponse(resp.Body);
    if (!er) {
      log_->Warn().Msgf("Ошибка обновлени токена. Не удалось выполнить десериализацию данных: {}", er.error());
      return runtime::Fail(wrap("ошибка при десериализации данных: ", er.error()));
    }
    std::string text = "ошибка обновлени токена. Подробно: " + er->ErrorDescription;
    log_->Warn().Msg(text);
    return runtime::Fail(text);
  }
  log_->Warn().Msg("неожиданная ошибка от сервера.");
  return runtime::Fail("неожиданная ошибка от сервера.");
}

runtime::Result<TimeoutResponse> Client::GetTimeout(const runtime::Context& ctx, const std::string& auid) {
  TimeoutRequest req{.AUID = auid};
  log_->Info().Msgf("Запрос таймаутов: {}", helpers::MaskSensitiveFields(req));
  auto body = encode(req);
  if (!body) {
    log_->Warn().Msgf("Ошибка сериализации тела запроса таймаутов: {}", body.error());
    return runtime::Fail(wrap("ошибка при сериализации данных: ", body.error()));
  }
  auto resp = http_->Post(ctx, url(kGetTimeoutPath), {}, std::move(*body));
  if (resp.Err) {
    log_->Error().Msgf("Ошибка POST запроса таймаутов: {}", *resp.Err);
    return runtime::Fail(wrap("ошибка выполнения запроса: ", *resp.Err));
  }
  log_->Info().Msgf("POST /getTimeout выполнен. Статус: {}", resp.Status);
  if (resp.Status == 200) {
    std::vector<std::string> clamped;
    auto out = DecodeTimeoutResponse(resp.Body, &clamped);
    if (!out) {
      log_->Warn().Msgf("Ошибка десериализации ответа таймаутов: {}", out.error());
      return runtime::Fail(wrap("ошибка при десериализации данных: ", out.error()));
    }
    warnClamped(clamped);
    return out;
  }
  if (resp.Status == 422) {
    auto er = DecodeErrorResponse(resp.Body);
    if (!er) {
      log_->Warn().Msgf("Ошибка десериализации ответа об ошибке таймаутов: {}", er.error());
      return runtime::Fail(wrap("ошибка при десериализации данных: ", er.error()));
    }
    return runtime::Fail("ошибка получения таймаутов. Подробно: " + er->ErrorDescription);
  }
  return runtime::Fail("ошибка получения таймаутов. Неожиданный ответ от сервера");
}

std::shared_ptr<IClient> NewClient(std::shared_ptr<IRestClient> http, std::string baseURL, logger::LoggerPtr log) {
  return std::make_shared<Client>(std::move(http), std::move(baseURL), std::move(log));
}

}  // namespace agent::client::rest::auth
