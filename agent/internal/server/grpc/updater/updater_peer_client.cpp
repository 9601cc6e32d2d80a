// A client of the updater endpoint in a process of its own, for the tests of who is served:
//   updater_peer_client <port> <uid>
// drops to <uid> (and its group of the same number) unless it is 0, then makes one call of each
// kind and prints a line per call: "<method> <status code number> <status message>".

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "agent/proto/updater_agent/updater_agent.grpc.pb.h"

namespace pb = ::updater_agent;
using ::google::protobuf::Empty;

namespace {

std::unique_ptr<::grpc::ClientContext> call() {
  auto c = std::make_unique<::grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return c;
}

void print(const char* method, const ::grpc::Status& st, const std::string& extra = "") {
  std::printf("%s %d %s%s\n", method, static_cast<int>(st.error_code()), st.error_message().c_str(), extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string port = argv[1];
  const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  // Before any socket exists: the kernel records the owner when a socket is created.
  if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) return 3;
  if (::geteuid() != uid) return 3;

  auto stub = pb::UpdateService::NewStub(
      ::grpc::CreateChannel("127.0.0.1:" + port, ::grpc::InsecureChannelCredentials()));
  {
    pb::SoftwareInfo info;
    auto c = call();
    auto st = stub->GetAgentInfo(c.get(), Empty(), &info);
    print("GetAgentInfo", st, st.ok() ? " name=" + info.name() : "");
  }
  {
    pb::OTAConnectionSettings ota;
    auto c = call();
    auto st = stub->GetOTAConnectionSettings(c.get(), Empty(), &ota);
    print("GetOTAConnectionSettings", st, st.ok() ? " login=" + ota.login() + " password=" + ota.password() : "");
  }
  {
    auto c = call();
    auto s = stub->Ping(c.get());
    std::string got;
    for (uint64_t id : {5u, 6u}) {
      pb::PingMessage ping, pong;
      ping.set_id(id);
      if (!s->Write(ping) || !s->Read(&pong)) break;
      got += " pong=" + std::to_string(pong.id());
    }
    s->WritesDone();
    print("Ping", s->Finish(), got);
  }
  {
    pb::Error out;
    auto c = call();
    print("StopRequest", stub->StopRequest(c.get(), Empty(), &out));
  }
  return 0;
}
