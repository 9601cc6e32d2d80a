// Precompiled for the unit tests that opt in with PCH_GRPC: the test set and the gRPC and
// protobuf headers.
#pragma once

#include "cmake/pch/test.h"

#include <google/protobuf/message_lite.h>
#include <grpcpp/grpcpp.h>
