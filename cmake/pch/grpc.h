// Precompiled for the packages that opt in with PCH_GRPC (gRPC servers and clients) and for
// the code generated for gRPC services: the library set and the gRPC and protobuf headers,
// which dominate their compile time.
#pragma once

#include "cmake/pch/library.h"

#include <google/protobuf/message_lite.h>
#include <grpcpp/grpcpp.h>
