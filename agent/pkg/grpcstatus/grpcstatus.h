#pragma once

#include <grpcpp/support/status.h>

#include <string>

namespace agent::grpcstatus {

// The CamelCase name of a status code as the Go gRPC library prints it ("Unauthenticated",
// "DeadlineExceeded", ...); an unknown code reads "Code(<n>)".
std::string CodeName(::grpc::StatusCode code);

// A failed call's text in the Go form the platform and the logs use:
// "rpc error: code = Unauthenticated desc = ...".
std::string StatusText(const ::grpc::Status& st);

}  // namespace agent::grpcstatus
