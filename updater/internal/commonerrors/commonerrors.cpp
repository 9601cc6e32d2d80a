/*
 * Builds the updater's fixed error records on first use and renders a record as text for a reader,
 * without its code or cause.
 */
#include "updater/internal/commonerrors/commonerrors.h"

#include <fmt/format.h>

namespace updater::commonerrors {

std::string Description(const CustomError& e) {
  if (e.Prm().empty()) return e.Message;
  return fmt::format("{} [param: {}]", e.Message, e.Prm());
}

// Each accessor hands out one function-local static, so it is built on the first call, even if
// that comes from another file's static initialiser, and every caller shares the same object.
#define QOR_CODED_ERROR(name, code, message) \
  const CustomError& name() {                \
    static const CustomError e(code, message); \
    return e;                                \
  }

QOR_CODED_ERROR(ErrServerUnavailable, 3, "сервер недоступен")
QOR_CODED_ERROR(ErrConfigFileMissing, 4, "отсутствует файл конфигурации")
QOR_CODED_ERROR(ErrUnmarshal, 8, "некорректная структура данных, ошибка десериализации")
QOR_CODED_ERROR(ErrUnexpectedStatus, 9, "неожиданный статус ответа от сервера")
QOR_CODED_ERROR(ErrUnknownGrpc, 1001,
                "Неизвестный тип ошибки grpc при подключении к Агенту, проверьте доступность службы")
QOR_CODED_ERROR(ErrUnknown, 1002, "Неизвестный тип ошибки")
QOR_CODED_ERROR(ErrAlreadyRunning, 5004, "утилита уже запущена")
QOR_CODED_ERROR(ErrServiceStopped, 5005, "сервис остановлен")

#undef QOR_CODED_ERROR

}  // namespace updater::commonerrors
