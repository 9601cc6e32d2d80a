/*
 * Pins codes and texts of the predefined errors and shows that deriving from one leaves the shared
 * object alone.
 */
#include "updater/internal/commonerrors/commonerrors.h"

#include <gtest/gtest.h>

namespace updater::commonerrors {
namespace {

TEST(UpdaterErrors, PredefinedAndDescription) {
  EXPECT_EQ(ErrServerUnavailable().Extend(agent::runtime::Error("timeout")).Error(),
            "error 3: сервер недоступен: [extends: timeout]");
  EXPECT_EQ(ErrServiceStopped().Code, 5005);
  EXPECT_EQ(ErrAlreadyRunning().Error(), "error 5004: утилита уже запущена");
  EXPECT_EQ(ErrUnknownGrpc().Code, 1001);

  CustomError e = ErrUnexpectedStatus().Extend(agent::runtime::Error("cause"));
  EXPECT_EQ(Description(e), "неожиданный статус ответа от сервера");
  e.SetPrm("404");
  EXPECT_EQ(Description(e), "неожиданный статус ответа от сервера [param: 404]");
  // Extend gave a separate object, so the parameter set on e must not show up in the shared
  // record.
  EXPECT_EQ(Description(ErrUnexpectedStatus()), "неожиданный статус ответа от сервера");
}

}  // namespace
}  // namespace updater::commonerrors
