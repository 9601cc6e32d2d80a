#pragma once
// The stand-in management platform (tests/standin/standin.py) as a child process of a test: an
// HTTPS registration server, a TLS mosquitto broker that checks the issued tokens, and the
// platform's own MQTT driver, all on free loopback ports, steered through a JSON control API.
//
//   tests::support::Standin platform;
//   curl against platform.RegURL() trusting platform.CaFile();
//   platform.Control("POST", "/control/registration", {{"mode", "503"}, {"count", 5}});
//   auto messages = platform.Control("GET", "/control/messages");
//
// The control API is described in tests/standin/README.md.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tests::support {

class TempDir;

struct StandinOptions {
  // Where certificates, configuration and logs go; empty: a fresh temporary directory that is
  // removed with the stand-in.
  std::filesystem::path workdir;
  bool broker = true;        // mosquitto and the platform driver
  bool registration = true;  // the HTTPS registration server
  // connection_ttl, next_connection, next_timeout_update in seconds handed out by the server.
  std::optional<std::array<int, 3>> schedule;
  // Prints what happens (requests, connections, messages) to stderr while the test runs.
  bool show = false;
  std::chrono::milliseconds start_timeout{10000};
};

class Standin {
 public:
  // Starts the process and waits for its address line; throws std::runtime_error (with the tail
  // of its log) when it does not come up within start_timeout.
  explicit Standin(StandinOptions options = {});
  // Closes its stdin (it stops mosquitto and exits), waits a few seconds, kills it if need be.
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::string& CaFile() const { return ca_file_; }
  const std::string& RegURL() const { return reg_url_; }        // "https://127.0.0.1:PORT"
  const std::string& MqttHost() const { return mqtt_host_; }    // "mqtts://127.0.0.1"
  int MqttPort() const { return mqtt_port_; }
  const std::string& ControlURL() const { return control_url_; }  // "http://127.0.0.1:PORT"
  const std::filesystem::path& Workdir() const { return workdir_; }

  // One control call (plain HTTP, JSON both ways; a null body sends none). Throws
  // std::runtime_error on a transport failure or an answer of 400 and above (with its text).
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;

  // The last lines of the stand-in's own log, for failure messages.
  std::string LogTail(std::size_t max_bytes = 4000) const;

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::filesystem::path workdir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string ca_file_, reg_url_, mqtt_host_, control_url_;
  int mqtt_port_ = 0;

  void Shutdown();
};

// For a test suite that shares one stand-in: starts it and trusts its CA through SSL_CERT_FILE
// (with QOR_STANDIN_WORKDIR set, its files stay there for a look after a failure); the stop
// undoes both.
Standin* StartTrusted(StandinOptions options = {});
void StopTrusted(Standin*& standin);

}  // namespace tests::support
