/*
 * Runs a Python server as a child process for tests and talks to it in JSON over HTTP. The
 * constructor spawns it with pipes on its stdin and stdout, takes its addresses from the one line
 * it prints, and exports its CA file to the whole test process through SSL_CERT_FILE. Control
 * requests then go to the printed control address through curl. The open stdin pipe spans the
 * child's life: closing it is the first step of stopping.
 */
#include "tests/ota_standin/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

#include "tests/support/test_support.h"

extern char** environ;

namespace tests::ota {

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // curl treats any other count as a write error and aborts the transfer.
  return size * n;
}

// Reads one line from fd within `ms`; empty on time-out or end.
std::string readLine(int fd, int ms) {
  std::string line;
  // One deadline for the whole line, so output arriving in pieces cannot extend the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

OtaStandin::OtaStandin() : dir_(std::make_unique<support::TempDir>("qor-ota-standin")) {
  std::string script = std::string(QOR_SOURCE_DIR) + "/tests/ota_standin/ota_standin.py";
  std::string workdir = dir_->Str();
  std::vector<std::string> args = {"/usr/bin/python3", script, "--workdir", workdir};
  int in[2], out[2];
  // Close-on-exec keeps the original descriptors out of the child; the dup2 copies on 0 and 1
  // survive. If the child inherited in[1], it would hold its own stdin open and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  // The parent's out[1] must be closed by now, or a child that dies early would cost the full 15 s
  // instead of ending the read at once.
  const std::string line = rc == 0 ? readLine(out[0], 15000) : std::string();
  ::close(out[0]);
  if (rc != 0) pid_ = -1;
  // A failed spawn or a time-out leaves the line empty, which does not parse, so those failures
  // also end in the handler below.
  try {
    auto j = nlohmann::json::parse(line);
    url_ = j.at("url").get<std::string>();
    ca_ = j.at("ca_file").get<std::string>();
    control_ = j.at("control_url").get<std::string>();
    alt_ = j.at("alt_url").get<std::string>();
    http_ = j.at("http_url").get<std::string>();
  } catch (const std::exception&) {
    // A throwing constructor runs no destructor, so the child is stopped here; the log is copied
    // first because its directory goes with dir_.
    const std::string tail = LogTail();
    stop();
    throw std::runtime_error("the OTA stand-in did not start; its log ends:\n" + tail);
  }
  ::setenv("SSL_CERT_FILE", ca_.c_str(), 1);
}

OtaStandin::~OtaStandin() {
  ::unsetenv("SSL_CERT_FILE");
  stop();
}

void OtaStandin::stop() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  if (pid_ > 0) {
    int status = 0;
    // Up to 250 polls of 20 ms give the child about 5 s to exit by itself.
    for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::kill(pid_, 0) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
}

nlohmann::json OtaStandin::Control(const std::string& method, const std::string& path, const nlohmann::json& body) const {
  CURL* c = curl_easy_init();
  const std::string url = control_ + path;
  const std::string payload = body.is_null() ? std::string() : body.dump();
  std::string answer;
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  if (!body.is_null()) {
    // curl keeps only the pointer, so payload must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(rc));
  if (status >= 400) throw std::runtime_error(method + " " + path + ": " + std::to_string(status) + " " + answer);
  return nlohmann::json::parse(answer);
}

nlohmann::json OtaStandin::Publish(nlohmann::json offer) const { return Control("POST", "/control/publish", offer); }

std::string OtaStandin::LogTail() const {
  const std::string log = support::ReadFile(dir_->Path() / "ota_standin.log");
  // A 5000-byte log yields bytes 1000 to 4999, so the first line may be cut.
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

}  // namespace tests::ota
