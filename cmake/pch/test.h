// Precompiled for every unit test of a g++ build: the library set, GoogleTest and GoogleMock,
// and the project headers most tests include (bus, log capture, test support).
#pragma once

#include "cmake/pch/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/bus/event_bus.h"
#include "agent/pkg/logger/capture_sink.h"
#include "tests/support/test_support.h"
