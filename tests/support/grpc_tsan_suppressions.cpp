// Linked into the test programs that run gRPC. Debian's gRPC and Abseil are not built for
// ThreadSanitizer: their locks and atomics are invisible to it, so every access they order
// (inside the libraries, in the inline code of their headers and in generated message code)
// shows as a race. Those reports are suppressed here; our own threads, locks and the data they
// guard stay checked.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "race:libupb.so\n"
         "race:/usr/include/grpcpp/\n"
         "race:/usr/include/grpc/\n"
         "race:/usr/include/google/protobuf/\n"
         "race:/usr/include/absl/\n"
         "race:^grpc::\n"
         "race:^grpc_\n"
         "race:^gpr_\n"
         "race:^google::protobuf::\n"
         "race:^absl::\n"
         "race:updater_agent.pb.cc\n"
         "race:updater_agent.grpc.pb.cc\n"
         "race:software_agent.pb.cc\n"
         "race:software_agent.grpc.pb.cc\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n";
}
#endif
