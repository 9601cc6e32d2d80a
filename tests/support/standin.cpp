/*
 * Runs a Python script as a child process and talks to it over three channels: its stdin, whose
 * closing tells it to stop, its stdout, which delivers one JSON line of addresses, and HTTP
 * requests to the control URL named in that line. The constructor completes this handshake or
 * throws, so Control is used only once its URL has been read. Shutdown serves the destructor and
 * the constructor's failure paths alike, because a constructor that throws gets no destructor
 * call.
 */
#include "tests/support/standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "tests/support/test_support.h"

extern char** environ;

namespace tests::support {
namespace {

using Clock = std::chrono::steady_clock;

// Debian's interpreter carries python3-paho-mqtt; a python3 earlier on PATH may not.
std::string Interpreter() {
  // An empty QOR_PYTHON counts as unset; a non-empty one is used without a check, so a bad path
  // shows only at the spawn.
  if (const char* p = std::getenv("QOR_PYTHON"); p != nullptr && *p != '\0') return p;
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

// A missing key or a value of another type gives an empty string instead of an exception.
std::string Field(const nlohmann::json& line, const char* key) {
  const auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// libcurl treats any return value other than the offered byte count as a write error and aborts
// the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

Standin::Standin(StandinOptions options) {
  if (options.workdir.empty()) {
    own_dir_ = std::make_unique<TempDir>("qor-standin");
    workdir_ = own_dir_->Path();
  } else {
    workdir_ = options.workdir;
    std::filesystem::create_directories(workdir_);
  }

  std::vector<std::string> args = {Interpreter(), QOR_STANDIN_SCRIPT, "--workdir", workdir_.string()};
  if (!options.broker) args.emplace_back("--no-broker");
  if (!options.registration) args.emplace_back("--no-registration");
  if (options.schedule) {
    const auto& s = *options.schedule;
    args.emplace_back("--schedule");
    args.push_back(std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]));
  }
  if (options.show) args.emplace_back("--show");

  // Our ends are close-on-exec so that no other child keeps the stand-in's stdin open.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates do not carry close-on-exec, so the child keeps descriptors 0 and 1 while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  // The child's ends are closed here as well: a copy of out[1] held by the parent would keep read
  // from reporting end of file when the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  // posix_spawnp returns its error number instead of setting errno. With pid_ at -1, Shutdown
  // closes the pipe ends and waits for no process.
  if (rc != 0) {
    pid_ = -1;
    Shutdown();
    throw std::runtime_error(std::string("cannot start the stand-in: ") + std::strerror(rc));
  }

  // The one address line, within the time limit.
  std::string line;
  const auto deadline = Clock::now() + options.start_timeout;
  while (line.find('\n') == std::string::npos) {
    // The remaining time is worked out anew on each pass, so partial reads and interrupted polls
    // do not extend the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{stdout_fd_, POLLIN, 0};
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    char buf[512];
    const ssize_t n = ready > 0 ? ::read(stdout_fd_, buf, sizeof buf) : 0;
    // n is 0 after a timeout and at end of file; ready tells the two apart. The log is read after
    // Shutdown, so it includes what the child wrote while stopping.
    if (n <= 0) {
      const std::string why = ready > 0 ? "exited" : "gave no address line in time";
      Shutdown();
      throw std::runtime_error("stand-in platform " + why + "; its log ends:\n" + LogTail());
    }
    line.append(buf, static_cast<size_t>(n));
  }
  try {
    const auto parsed = nlohmann::json::parse(line.substr(0, line.find('\n')));
    ca_file_ = Field(parsed, "ca_file");
    reg_url_ = Field(parsed, "reg_url");
    mqtt_host_ = Field(parsed, "mqtt_host");
    control_url_ = Field(parsed, "control_url");
    if (parsed.contains("mqtt_port") && parsed["mqtt_port"].is_number_integer())
      mqtt_port_ = parsed["mqtt_port"].get<int>();
  } catch (const nlohmann::json::exception& e) {
    Shutdown();
    throw std::runtime_error(std::string("stand-in address line is not JSON: ") + e.what());
  }
}

Standin::~Standin() { Shutdown(); }

// Each descriptor and the pid go back to -1 once handled, so a repeated call does nothing.
void Standin::Shutdown() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t done = 0;
    // waitpid gives 0 only while the child still runs; a reaped child or an error ends the loop
    // and skips the kill.
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Closed after the child is gone, so that output written during its exit does not meet a broken
  // pipe.
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
}

nlohmann::json Standin::Control(const std::string& method, const std::string& path,
                                const nlohmann::json& body) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  const std::string url = control_url_ + path;
  // CURLOPT_POSTFIELDS keeps the pointer and makes no copy, so payload must live until the
  // transfer ends.
  const std::string payload = body.is_null() ? std::string() : body.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a broker restart takes a few seconds
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  if (!body.is_null()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK)
    throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(rc));
  if (status >= 400)
    throw std::runtime_error(method + " " + path + ": " + std::to_string(status) + " " + answer);
  // An empty answer fails the parse too, so even a call made only for its effect needs a JSON
  // reply.
  try {
    return nlohmann::json::parse(answer);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(method + " " + path + ": answer is not JSON: " + answer);
  }
}

std::string Standin::LogTail(std::size_t max_bytes) const {
  const std::string log = ReadFile(workdir_ / "standin.log");
  return log.size() > max_bytes ? log.substr(log.size() - max_bytes) : log;
}

Standin* StartTrusted(StandinOptions options) {
  // A workdir given in the options wins over the environment variable.
  if (const char* dir = ::getenv("QOR_STANDIN_WORKDIR"); dir != nullptr && options.workdir.empty()) {
    options.workdir = dir;
  }
  auto* s = new Standin(options);
  ::setenv("SSL_CERT_FILE", s->CaFile().c_str(), 1);
  return s;
}

void StopTrusted(Standin*& standin) {
  ::unsetenv("SSL_CERT_FILE");
  delete standin;
  standin = nullptr;
}

}  // namespace tests::support
