/*
 * Sends each request through one template, post, which logs it masked, encodes it, posts it and
 * then branches on the status: a decoded record for 200, a refusal carrying the server's
 * description for 422, a fixed text for the rest. The public methods supply what differs: a table
 * of texts, a path, a decoder and a check on the decoded record. The check can turn a 200 into a
 * failure, and it runs before the clamp warnings and the success line, so a refused answer logs
 * neither.
 */
#include "agent/internal/client/rest/auth/client.h"

#include <fmt/format.h>

#include "agent/pkg/helpers/mask.h"

namespace agent::client::rest::auth {

namespace {

// The format adds no separator, so the prefix must end with its own ": ". The cause goes along as
// the second argument besides being part of the text.
runtime::Error wrap(std::string_view prefix, const runtime::Error& cause) {
  return runtime::Error(fmt::format("{}{}", prefix, cause.Text()), cause);
}

// An encoder failure (only possible for texts our JSON writer cannot take).
template <class R>
runtime::Result<std::string> encode(const R& req) {
  // Turns a throw into a Result, so post handles an encoding failure like its other failures.
  // Exceptions not derived from std::exception still propagate.
  try {
    return EncodeJSON(req);
  } catch (const std::exception& e) {
    return runtime::Fail(e.what());
  }
}

}  // namespace

// Both pointers must be non-null: the calls dereference them directly.
Client::Client(std::shared_ptr<IRestClient> http, std::string baseURL, logger::LoggerPtr log)
    : http_(std::move(http)), baseURL_(std::move(baseURL)), log_(std::move(log)) {}

// Plain concatenation: the path constants bring their own leading slash, so a base ending in one
// gives two in a row.
std::string Client::url(std::string_view path) const { return baseURL_ + std::string(path); }

// Only reports: the decoder has already put the nearest bound into the record. One line per key,
// and an empty list logs nothing.
void Client::warnClamped(const std::vector<std::string>& keys) const {
  for (const auto& k : keys) {
    log_->Warn().Msgf("Значение {} от сервера вне допустимых пределов (0..{} с), использовано ближайшее", k,
                      kMaxScheduleSeconds);
  }
}

// The texts of one call; empty ones are not logged.
struct CallTexts {
  // The six texts from here to errDecodeFailed are run-time formats given one argument each.
  // fmt::runtime skips the compile-time check, so a second {} in a table would show up only when
  // that line is logged.
  std::string_view start;           // info, with the masked request
  std::string_view encodeFailed;    // warn
  std::string_view transportError;  // error
  std::string_view answered;        // info, with the status
  std::string_view okDecodeFailed;  // warn
  std::string_view errDecodeFailed; // warn
  // Tested for emptiness before logging; kTimeout uses this to end a schedule request without a
  // success line.
  std::string_view success;         // info
  // The description follows directly, so this text ends with its own separator.
  std::string_view refused;         // returned for 422, the description appended
  bool warnRefused;                 // the 422 text is logged too
  std::string_view unexpected;      // returned for any other status
  bool warnUnexpected;
};

// Both warn flags are false: the texts for a 422 and for an unexpected status reach the caller in
// the returned error and are not logged here.
static constexpr CallTexts kNewCreds{
    .start = "Регистрация агента: {}",
    .encodeFailed = "Ошибка регистрации. Не удалось выполнить сериализацию данных: {}",
    .transportError = "Ошибка POST запроса: {}",
    .answered = "POST запрос выполнен успешно. Статус: {}",
    .okDecodeFailed = "Ошибка регистрации. Не удалось выполнить десериализацию данных: {}",
    .errDecodeFailed = "Ошибка регистрации. Не удалось выполнить десериализацию данных: {}",
    .success = "Регистрация успешна.",
    .refused = "ошибка регистрации. Подробно: ",
    .warnRefused = false,
    .unexpected = "ошибка регистрации. Неожиданный ответ от сервера",
    .warnUnexpected = false,
};

// Both warn flags are true, so a refused or unexpected answer to a refresh is logged here as well
// as returned.
static constexpr CallTexts kUpdateCreds{
    .start = "Обновление токена агента: {}",
    .encodeFailed = "Ошибка обновление агента. Не удалось выполнить сериализацию данных: {}",
    .transportError = "Ошибка POST запроса: {}",
    .answered = "POST запрос выполнен успешно. Статус: {}",
    .okDecodeFailed = "Ошибка обновлени токена. Не удалось выполнить десериализацию данных: {}",
    .errDecodeFailed = "Ошибка обновлени токена. Не удалось выполнить десериализацию данных: {}",
    .success = "Обновление успешно.",
    .refused = "ошибка обновлени токена. Подробно: ",
    .warnRefused = true,
    .unexpected = "неожиданная ошибка от сервера.",
    .warnUnexpected = true,
};

static constexpr CallTexts kTimeout{
    .start = "Запрос таймаутов: {}",
    .encodeFailed = "Ошибка сериализации тела запроса таймаутов: {}",
    .transportError = "Ошибка POST запроса таймаутов: {}",
    .answered = "POST /getTimeout выполнен. Статус: {}",
    .okDecodeFailed = "Ошибка десериализации ответа таймаутов: {}",
    .errDecodeFailed = "Ошибка десериализации ответа об ошибке таймаутов: {}",
    .success = "",
    .refused = "ошибка получения таймаутов. Подробно: ",
    .warnRefused = false,
    .unexpected = "ошибка получения таймаутов. Неожиданный ответ от сервера",
    .warnUnexpected = false,
};

// The call pattern shared by the three operations. `check` looks at a decoded success record
// and may refuse it.
template <class Resp, class Req, class Decode, class Check>
runtime::Result<Resp> Client::post(const runtime::Context& ctx, const CallTexts& t, std::string_view path,
                                   const Req& req, Decode decode, Check check) {
  // Logged before encoding, so a request that fails to encode still leaves a line. The masking
  // matters because the credential requests carry Secret.
  log_->Info().Msgf(fmt::runtime(t.start), helpers::MaskSensitiveFields(req));
  auto body = encode(req);
  if (!body) {
    log_->Warn().Msgf(fmt::runtime(t.encodeFailed), body.error());
    return runtime::Fail(wrap("ошибка при сериализации данных: ", body.error()));
  }
  // The body is moved out here and must not be read afterwards.
  auto resp = http_->Post(ctx, url(path), {}, std::move(*body));
  // Tested before the status, so a failed exchange is neither logged as answered nor compared with
  // 200 and 422.
  if (resp.Err) {
    log_->Error().Msgf(fmt::runtime(t.transportError), *resp.Err);
    return runtime::Fail(wrap("ошибка выполнения запроса: ", *resp.Err));
  }
  log_->Info().Msgf(fmt::runtime(t.answered), resp.Status);
  // Exactly 200 counts as success; a 201 or 204 ends in the unexpected branch below.
  if (resp.Status == 200) {
    std::vector<std::string> clamped;
    // Default arguments do not survive a call through a function pointer, so the list is passed
    // even though the decoders declare it optional.
    runtime::Result<Resp> out = decode(resp.Body, &clamped);
    if (!out) {
      log_->Warn().Msgf(fmt::runtime(t.okDecodeFailed), out.error());
      return runtime::Fail(wrap("ошибка при десериализации данных: ", out.error()));
    }
    // The check's error goes back without a prefix, because its text is already complete; a check
    // that refuses logs its own warning.
    if (auto st = check(*out); !st) return runtime::Fail(st.error());
    warnClamped(clamped);
    if (!t.success.empty()) log_->Info().Msg(t.success);
    return out;
  }
  // The one failure status whose body is decoded. A body of {} gives an empty description, so the
  // text then ends right after the prefix.
  if (resp.Status == 422) {
    auto er = DecodeErrorResponse(resp.Body);
    if (!er) {
      log_->Warn().Msgf(fmt::runtime(t.errDecodeFailed), er.error());
      return runtime::Fail(wrap("ошибка при десериализации данных: ", er.error()));
    }
    // The description is plain text: never a format.
    std::string text = std::string(t.refused) + er->ErrorDescription;
    if (t.warnRefused) log_->Warn().Msg(text);
    return runtime::Fail(std::move(text));
  }
  // Reached for any status but 200 and 422, for example 500. The body is ignored, and the number
  // appears only in the "answered" line above, not in the returned text.
  if (t.warnUnexpected) log_->Warn().Msg(t.unexpected);
  return runtime::Fail(std::string(t.unexpected));
}

runtime::Result<CredsNewResponse> Client::GetNewCreds(const runtime::Context& ctx, const CredsNewRequest& req) {
  return post<CredsNewResponse>(ctx, kNewCreds, kRegistrationPath, req, &DecodeCredsNewResponse,
                                [this](const CredsNewResponse& r) -> runtime::Status {
                                  // An identifier that would change the broker topics it is put
                                  // into, or an answer without credentials, is no registration.
                                  if (!ValidAUID(r.AUID)) {
                                    log_->Warn().Msg("Ошибка регистрации. Сервер выдал недопустимый идентификатор агента");
                                    return runtime::Fail("ошибка регистрации. Недопустимый идентификатор агента");
                                  }
                                  // Reached only with a usable AUID, so an answer of {} is
                                  // reported as a bad identifier and not as a missing token.
                                  if (r.Token.empty()) {
                                    log_->Warn().Msg("Ошибка регистрации. Сервер не выдал токен");
                                    return runtime::Fail("ошибка регистрации. Пустой токен");
                                  }
                                  return runtime::Ok();
                                });
}

runtime::Result<CredsUpdateResponse> Client::GetUpdateCreds(const runtime::Context& ctx,
                                                            const CredsUpdateRequest& req) {
  return post<CredsUpdateResponse>(ctx, kUpdateCreds, kRefreshTokenPath, req, &DecodeCredsUpdateResponse,
                                   [this](const CredsUpdateResponse& r) -> runtime::Status {
                                     // A refresh answer has no AUID field, so the token is the one
                                     // thing to check.
                                     if (!r.Token.empty()) return runtime::Ok();
                                     log_->Warn().Msg("Ошибка обновлени токена. Сервер не выдал токен");
                                     return runtime::Fail("ошибка обновлени токена. Пустой токен");
                                   });
}

runtime::Result<TimeoutResponse> Client::GetTimeout(const runtime::Context& ctx, const std::string& auid) {
  // The check accepts everything: an answer of {} is returned as a success whose Empty() is true,
  // and telling it from a real schedule is left to the caller.
  return post<TimeoutResponse>(ctx, kTimeout, kGetTimeoutPath, TimeoutRequest{.AUID = auid}, &DecodeTimeoutResponse,
                               [](const TimeoutResponse&) { return runtime::Ok(); });
}

std::shared_ptr<IClient> NewClient(std::shared_ptr<IRestClient> http, std::string baseURL, logger::LoggerPtr log) {
  return std::make_shared<Client>(std::move(http), std::move(baseURL), std::move(log));
}

}  // namespace agent::client::rest::auth
