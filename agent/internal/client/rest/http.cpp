/*
 * Sends HTTP requests through libcurl and turns each outcome into a Response whose error, if there
 * is one, carries a failure kind. RetryingClient::Do repeats Transport::Do as long as ShouldRetry
 * and RetryWait permit; Transport::Do follows redirects and calls once for each hop; once checks
 * the request, resolves the host and runs perform on one address after another until a dial gets
 * through. Within perform, libcurl's callbacks share a TransferState, and the flags they leave
 * there pick the failure that is reported. Retry decisions read the kind, not the text.
 */
#include "agent/internal/client/rest/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "agent/pkg/helpers/trust.h"
#include "agent/pkg/runtime/text.h"

// libcurl's Debian build loads GnuTLS (for its RTMP and LDAP back ends, which transfers here never
// use: they are held to http and https over OpenSSL). GnuTLS initialises itself when it is loaded,
// which pages in much of it and of p11-kit for nothing: about 0.7 MiB of the idle agent. GnuTLS
// asks this exported hook first; code that does use GnuTLS calls gnutls_global_init itself.
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip() { return 1; }

namespace agent::client::rest {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// curl_global_init has to run before the first easy handle is made; call_once lets several
// Transports be constructed at the same time and still run it once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The kind travels as a TransferError attached to the error, where Retryable and once find it
// again with As<TransferError>().
runtime::Error failure(Failure kind, std::string text) {
  return runtime::Error(std::move(text), std::make_shared<TransferError>(kind));
}
// Keeps the original error as well; used for cancellation and for a sink's refusal, where the kind
// alone would not say what ended the transfer.
runtime::Error failure(Failure kind, std::string text, const runtime::Error& cause) {
  return runtime::Error(std::move(text), std::make_shared<TransferError>(kind), cause);
}

// "Post", "Get": the operation as our peers' error texts name it.
std::string opName(const std::string& method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    // The casts matter: toupper and tolower are undefined for negative values, which a plain char
    // may hold.
    op += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                   : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return op;
}

// Accepts the characters HTTP allows in a token and refuses an empty name: "X-Trace" passes, "X
// Trace" fails on its space. CanonicalHeaderKey uses the same test to decide whether a name may be
// rewritten.
bool validHeaderName(const std::string& name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kTokenExtra.find(c) != std::string_view::npos;
  });
}

// A CR or LF would end the header line and let the rest of the value pass as another header; a NUL
// would cut the C string that perform hands to libcurl.
bool validHeaderValue(const std::string& v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The host is kept as libcurl returns it, so an IPv6 literal still has its brackets; go through
// bareHost before comparing, resolving or joining it.
struct UrlParts {
  std::string scheme, host, port;
};

// Splits the URL with libcurl's own parser, the one the transfer will use, so the checks made here
// and the connection made later agree on scheme, host and port. A URL without a scheme fails here.
runtime::Result<UrlParts> parseURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return runtime::Fail("out of memory");
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return runtime::Fail(fmt::format("parse {:?}: {}", url, curl_url_strerror(rc)));
  }
  UrlParts p;
  // libcurl allocates the text it returns, so it is copied and then freed with curl_free. A part
  // that is absent leaves the output string untouched.
  auto part = [&](CURLUPart what, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), what, &v, flags) != CURLUE_OK) return false;
    out = v;
    curl_free(v);
    return true;
  };
  if (!part(CURLUPART_SCHEME, p.scheme, 0) || !part(CURLUPART_HOST, p.host, 0)) {
    return runtime::Fail(fmt::format("parse {:?}: no host", url));
  }
  // Fills in the scheme's default port when the URL names none: an https URL without a port yields
  // "443". sameOrigin and the CURLOPT_RESOLVE entry rely on that.
  part(CURLUPART_PORT, p.port, CURLU_DEFAULT_PORT);
  return p;
}

// Expects a host without brackets, as inet_pton refuses them. The buffer is sized for IPv6, the
// larger of the two forms, and its content is not used.
bool isLiteralIP(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Go's text of a list of resolved addresses: [{127.0.0.1 } {::1 }].
std::string addrList(const std::vector<std::string>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ' ';
    out += '{' + addrs[i] + " }";
  }
  return out + "]";
}

// "[::1]" -> "::1": the URL form of an IPv6 literal without its brackets.
std::string bareHost(const std::string& host) {
  // For "[::1]", five characters long, this takes three characters from position 1 and yields
  // "::1".
  return host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port: "::1" and "443" become "[::1]:443". Pass the bare host, or the brackets are doubled.
std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// The state of one perform call, handed to the callbacks as their user pointer. They run inside
// curl_easy_perform or the handle's cleanup, on the calling thread, so no lock is needed.
struct TransferState {
  const runtime::Context* ctx;
  size_t maxBody;
  std::string body;
  Headers header;
  bool tooLarge = false;
  CURL* handle = nullptr;
  BodySink* sink = nullptr;
  bool begun = false;      // the sink was asked about this answer
  bool streaming = false;  // and took it
  bool sinkFailed = false;
  Duration stall = Duration::zero();  // zero: no stall limit
  // No real byte count equals -1, so the first comparison in onProgress counts as movement and
  // starts the stall clock.
  curl_off_t lastBytes = -1;
  runtime::Clock::time_point lastMove{};
  bool stalled = false;
  // libcurl's one connect limit covers TCP and TLS together, and it tells no time between them:
  // the sockets it opens are ours to watch, and the progress callback holds each phase to its
  // own limit from the moment one of them is connected.
  runtime::Clock::time_point started{};
  // Zero turns off both phase checks in onProgress, the handshake's included.
  Duration connectLimit = Duration::zero();
  Duration handshakeLimit = Duration::zero();  // zero: no TLS on this attempt
  std::vector<curl_socket_t> sockets{};        // open connection sockets of this attempt
  // Set once, when a socket is first seen connected; the handshake limit counts from here.
  std::optional<runtime::Clock::time_point> tcpAt{};
  bool dialTimedOut = false;
  bool handshakeTimedOut = false;
};

// getpeername fails while a connect is still pending and does not block, so the socket can be
// probed without disturbing libcurl's work on it.
bool socketConnected(curl_socket_t fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// The first sighting stands: later calls return at once, so another socket connecting cannot
// restart the handshake's clock. The time noted is that of the check, which may be somewhat later
// than the connection itself.
void noteConnected(TransferState* st) {
  if (st->tcpAt) return;
  for (curl_socket_t fd : st->sockets) {
    if (socketConnected(fd)) {
      st->tcpAt = runtime::Clock::now();
      return;
    }
  }
}

// Takes over socket creation from libcurl so that the descriptor can be recorded for
// noteConnected, and opened close-on-exec so that a program started by the agent does not inherit
// it.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto* st = static_cast<TransferState*>(user);
  curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN) st->sockets.push_back(fd);
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* st = static_cast<TransferState*>(user);
  // Must come before the close, after which the socket can no longer be asked. A connection that
  // opens and fails between two progress calls still leaves its mark in tcpAt, which perform reads
  // afterwards.
  noteConnected(st);
  // Forgotten before it is closed, because the kernel may give the same number to an unrelated
  // descriptor, which noteConnected would then probe.
  st->sockets.erase(std::remove(st->sockets.begin(), st->sockets.end(), fd), st->sockets.end());
  return ::close(fd);
}

// Returning anything but the length received makes libcurl end the transfer with a write error.
// Both the sink's refusal and the size cap use this, so each sets its flag first for perform to
// tell them apart.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  size_t len = size * n;
  // The sink is asked once, at the first body bytes, when status and headers are known; an answer
  // without a body does not reach Begin. If the sink declines, the body is gathered in memory
  // under the usual cap.
  if (st->sink != nullptr && !st->begun) {
    st->begun = true;
    long status = 0;
    curl_easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &status);
    st->streaming = st->sink->Begin(static_cast<int>(status), st->header);
  }
  if (st->streaming) {
    if (!st->sink->Write(std::string_view(data, len))) {
      st->sinkFailed = true;
      return 0;
    }
    return len;
  }
  if (st->body.size() + len > st->maxBody) {
    // Keeps the body up to exactly the cap: with maxBody 100, 90 bytes held and 30 arriving, 10
    // are added and the transfer ends. The subtraction cannot wrap, as the body does not grow past
    // maxBody.
    st->body.append(data, st->maxBody - st->body.size());
    st->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  st->body.append(data, len);
  return len;
}

// libcurl passes one header line per call, the status line and the closing blank line among them.
// Lines without a colon, such as the blank one, are accepted and skipped; returning less than
// their length would end the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    st->header.clear();  // a new answer (after an interim one)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  // Stored under the canonical name, so that "retry-after" and "location" are found as
  // "Retry-After" and "Location" later. When a header is repeated, the last value stands.
  st->header[CanonicalHeaderKey(name)] = std::string(value);
  return size * n;
}

// libcurl calls this about once a second even while nothing moves, which bounds how long a stop
// takes to end a transfer.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* st = static_cast<TransferState*>(user);
  // A non-zero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK. A stop sets no flag,
  // whereas the limits below do, which is how perform tells them apart.
  if (st->ctx->Done()) return 1;
  if (st->connectLimit > Duration::zero()) {
    curl_off_t connected = 0, tlsDone = 0;  // libcurl sets these once TCP and TLS both stand
    curl_easy_getinfo(st->handle, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(st->handle, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
    if (connected == 0 && tlsDone == 0) {
      // The dial is measured from started and the handshake from tcpAt, so a slow dial does not
      // eat into the handshake's time: with limits of 10 s and 5 s, a dial of 9 s still leaves the
      // handshake its 5 s.
      noteConnected(st);
      const auto now = runtime::Clock::now();
      if (!st->tcpAt) {
        if (now - st->started > st->connectLimit) {
          st->dialTimedOut = true;
          return 1;
        }
      } else if (st->handshakeLimit > Duration::zero() && now - *st->tcpAt > st->handshakeLimit) {
        st->handshakeTimedOut = true;
        return 1;
      }
    }
  }
  // Bytes are summed in both directions, so a long upload counts as movement. Once connected, the
  // wait for the server's first byte counts as well: a server that stays silent longer than the
  // stall limit after taking the request is cut off.
  if (st->stall > Duration::zero()) {
    const auto now = runtime::Clock::now();
    curl_off_t connected = 0;
    curl_easy_getinfo(st->handle, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0 || dlnow + ulnow != st->lastBytes) {  // connecting has a limit of its own
      st->lastBytes = dlnow + ulnow;
      st->lastMove = now;
    } else if (now - st->lastMove > st->stall) {
      st->stalled = true;
      return 1;
    }
  }
  return 0;
}

// dialFailed is what sends once on to the next address; with any other outcome the loop there
// ends.
struct Attempt {
  Response resp;
  bool dialFailed = false;
  std::string dialErr;  // the connection failure alone, for the trace line
};

}  // namespace

// Capitalises the first letter and each letter after a hyphen and lowers the rest: "content-TYPE"
// becomes "Content-Type". A name that is not a valid token comes back unchanged.
std::string CanonicalHeaderKey(const std::string& name) {
  if (!validHeaderName(name)) return name;
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)) {
  if (!opts_.resolve) opts_.resolve = SystemResolver();
  globalInit();
}

namespace {

// One attempt against one address (empty: the URL's literal host).
Attempt perform(const TransportOptions& opts, const runtime::Context& ctx, const Request& req, const UrlParts& url,
                const std::string& address, const std::string& prefix) {
  Attempt out;
  // Outlives the handle: libcurl's socket callbacks may run until the handle is cleaned up.
  TransferState st{.ctx = &ctx, .maxBody = opts.maxBody, .body = {}, .header = {}, .handle = nullptr,
                   .sink = req.Sink.get()};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) {
    out.resp.Err = failure(Failure::Transport, prefix + "out of memory");
    return out;
  }
  CURL* c = h.get();
  st.handle = c;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* raw = nullptr;
  for (const auto& [k, v] : req.Header) raw = curl_slist_append(raw, (k + ": " + v).c_str());
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, &curl_slist_free_all);
  // Pins the host name to the chosen address, as in "example.com:443:[::1]". The URL keeps the
  // name, so the Host header, the TLS server name and the certificate check still use it.
  if (!address.empty()) {
    std::string entry = bareHost(url.host) + ":" + url.port + ":" + (address.find(':') != std::string::npos ? "[" + address + "]" : address);
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
  }

  auto remaining = opts.attemptTimeout;
  // Takes the nearer of the attempt limit and the context's deadline. A deadline already past
  // gives a negative span, which the next line raises to 1 ms.
  if (auto dl = ctx.Deadline()) remaining = std::min<Duration>(remaining, *dl - runtime::Clock::now());
  // At least 1, because libcurl reads 0 as no limit at all; 400 microseconds would otherwise be
  // cut to 0.
  long timeoutMs = std::max<long>(1, static_cast<long>(duration_cast<milliseconds>(remaining).count()));
  // Both phases as libcurl's outer bound; the progress callback ends each at its own limit.
  const Duration handshake = url.scheme == "https" ? opts.handshakeTimeout : Duration::zero();
  long connectMs = std::max<long>(1, static_cast<long>(duration_cast<milliseconds>(opts.connectTimeout + handshake).count()));

  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would not be sound in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // This and the next option give each attempt a new connection and close it afterwards. The phase
  // limits in onProgress depend on that, since they time the opening of a connection.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The asterisk matches every host, so proxies named in the environment are not used.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Redirects are left to Transport::Do, which refuses a step from https to http and drops the
  // Authorization header for another origin.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name in the URL, not merely that it be
  // issued by a known authority.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The environment can name a bundle file or a directory of its own, but a directory found by
  // SystemTrustDir below replaces both.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') curl_easy_setopt(c, CURLOPT_CAPATH, d);
  if (auto dir = helpers::SystemTrustDir(opts.systemCertDir)) {
    // Not the bundle file, which this handle would parse whole for one request.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, dir->c_str());
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &st);
  // Refuses a body whose announced length is over the cap before reading it; onBody catches one
  // that comes without a length. With a sink the limit is left off, as a streamed body may be
  // larger than maxBody.
  if (!req.Sink) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.maxBody));
  if (req.Sink) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);  // fewer, larger writes
  st.stall = opts.stallTimeout;
  st.lastMove = runtime::Clock::now();
  st.connectLimit = opts.connectTimeout;
  st.handshakeLimit = handshake;
  if (req.Method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Keeps libcurl's POST handling for the body but puts the method's own name, "PUT" for
    // example, in the request line.
    if (req.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy the body, so req must stay unchanged until the
    // transfer ends. The size is given separately because the body may contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }

  st.started = runtime::Clock::now();
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connectTime = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connectTime);
  curl_off_t tlsTime = 0;
  curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &tlsTime);
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  // libcurl's own connect limit, met in the handshake: the handshake's time is up.
  const bool handshakeTimedOut = st.handshakeTimedOut || (rc == CURLE_OPERATION_TIMEDOUT && connectTime == 0 &&
                                                          st.tcpAt && handshake > Duration::zero() && tlsTime == 0);

  // Set on failure too: ShouldRetry must know that the sink already holds part of the body.
  out.resp.Streamed = st.streaming;
  // Any complete HTTP answer counts as success here, a 404 or 503 included; judging the status is
  // left to Do and ShouldRetry.
  if (rc == CURLE_OK) {
    out.resp.Status = static_cast<int>(status);
    out.resp.Body = std::move(st.body);
    out.resp.Header = std::move(st.header);
    return out;
  }
  // libcurl does not fill the error buffer for every failure, hence the general text as a
  // fallback.
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  out.resp.Body = std::move(st.body);  // what was read before the failure
  // The order of these tests matters. The callbacks' flags come before the bare result code, since
  // a refused sink and an oversized body both end in a write error, while a stall, a dial limit
  // and a stop all end as aborted by callback.
  if (st.sinkFailed) {
    out.resp.Err = failure(Failure::SinkRefused, prefix + st.sink->Failed().Text(), st.sink->Failed());
  } else if (st.stalled) {
    out.resp.Err = failure(Failure::Stalled, fmt::format("{}transfer stalled: no data for {}", prefix,
                                                         runtime::FormatDuration(opts.stallTimeout)));
  } else if (st.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    out.resp.Err = failure(Failure::BodyTooLarge,
                           fmt::format("{}http: response body too large (over {} bytes)", prefix, opts.maxBody));
  } else if (handshakeTimedOut && !ctx.Done()) {
    // dialFailed stays false: the address did accept the connection, so once does not try the next
    // one.
    out.resp.Err = failure(Failure::Timeout, prefix + "net/http: TLS handshake timeout");
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && st.dialTimedOut && !ctx.Done()) {
    out.dialFailed = true;
    out.dialErr = fmt::format("dial tcp {}: i/o timeout", joinHostPort(address.empty() ? bareHost(url.host) : address, url.port));
    out.resp.Err = failure(Failure::Dial, prefix + out.dialErr);
  } else if (rc == CURLE_ABORTED_BY_CALLBACK || (ctx.Done() && ctx.Err())) {
    // ctx is the attempt's context here, so running out of attempt time can also land in this
    // branch; once turns that case into a Timeout.
    auto cause = ctx.Err().value_or(runtime::ErrCanceled());
    out.resp.Err = failure(Failure::Canceled, prefix + cause.Text(), cause);
  } else if (rc == CURLE_COULDNT_CONNECT || (rc == CURLE_OPERATION_TIMEDOUT && connectTime == 0)) {
    out.dialFailed = true;
    std::string why = rc == CURLE_COULDNT_CONNECT && osErrno != 0 ? "connect: " + runtime::ErrnoText(static_cast<int>(osErrno))
                                                                  : std::string("i/o timeout");
    out.dialErr = fmt::format("dial tcp {}: {}",
                              joinHostPort(address.empty() ? bareHost(url.host) : address, url.port), why);
    out.resp.Err = failure(Failure::Dial, prefix + out.dialErr);
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    out.resp.Err = failure(Failure::Timeout, prefix + "context deadline exceeded (Client.Timeout exceeded)");
  } else if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_CERTPROBLEM ||
             rc == CURLE_SSL_ISSUER_ERROR || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    out.resp.Err = failure(Failure::TLSVerify, prefix + "tls: failed to verify certificate: " + detail);
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) {
    out.resp.Err = failure(Failure::BadRequest, prefix + detail);
  } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
    out.resp.Err = failure(Failure::TooManyRedirects, prefix + "stopped after 10 redirects");
  } else {
    out.resp.Err = failure(Failure::Transport, prefix + detail);
  }
  return out;
}

}  // namespace

// Sends the request for one hop. ctx is the caller's context and actx the attempt's, derived from
// it with a deadline; both are needed to tell a stop by the caller from time running out.
Response Transport::once(const runtime::Context& ctx, const runtime::Context& actx, const Request& req) const {
  const std::string prefix = fmt::format("{} \"{}\": ", opName(req.Method), req.URL);
  Response bad;
  auto url = parseURL(req.URL);
  if (!url) {
    bad.Err = failure(Failure::BadRequest, prefix + url.error().Text());
    return bad;
  }
  if (url->scheme != "http" && url->scheme != "https") {
    bad.Err = failure(Failure::BadRequest, fmt::format("{}unsupported protocol scheme \"{}\"", prefix, url->scheme));
    return bad;
  }
  for (const auto& [k, v] : req.Header) {
    if (!validHeaderName(k)) {
      bad.Err = failure(Failure::BadRequest, fmt::format("{}net/http: invalid header field name \"{}\"", prefix, k));
      return bad;
    }
    if (!validHeaderValue(v)) {
      bad.Err = failure(Failure::BadRequest, fmt::format("{}net/http: invalid header field value for \"{}\"", prefix, k));
      return bad;
    }
  }
  // The caller's context is tested first: when it ends, actx ends with it, and the reverse order
  // would report a stop as a time-out.
  if (ctx.Done()) {
    auto cause = ctx.Err().value_or(runtime::ErrCanceled());
    bad.Err = failure(Failure::Canceled, prefix + cause.Text(), cause);
    return bad;
  }
  if (actx.Done()) {
    // The earlier hops of this attempt used up its time.
    bad.Err = failure(Failure::Timeout, prefix + "context deadline exceeded (Client.Timeout exceeded)");
    return bad;
  }

  const std::string host = bareHost(url->host);
  const auto& log = opts_.log;

  std::vector<std::string> addrs;
  if (isLiteralIP(host)) {
    addrs.push_back(host);
  } else {
    if (log) log->Debug().Msgf("DNS start: {}", host);
    auto r = opts_.resolve(actx, host);
    if (log) log->Debug().Msgf("DNS done: addrs={} err={}", addrList(r ? *r : std::vector<std::string>{}),
          r ? std::string("<nil>") : r.error().Text());
    if (!r) {
      if (ctx.Done()) {
        auto cause = ctx.Err().value_or(runtime::ErrCanceled());
        bad.Err = failure(Failure::Canceled, prefix + cause.Text(), cause);
      } else {
        bad.Err = failure(Failure::Dial, prefix + "dial tcp: " + r.error().Text());
      }
      return bad;
    }
    if (r->empty()) {
      bad.Err = failure(Failure::Dial, fmt::format("{}dial tcp: lookup {}: no addresses", prefix, host));
      return bad;
    }
    addrs = std::move(*r);
  }

  Attempt last;
  // Addresses are tried in the resolver's order and share the time left in the attempt.
  for (const auto& a : addrs) {
    std::string addr = joinHostPort(a, url->port);
    if (log) log->Debug().Msgf("Dial start: {} {}", "tcp", addr);
    last = perform(opts_, actx, req, *url, isLiteralIP(host) ? std::string() : a, prefix);
    if (log) log->Debug().Msgf("Dial done: {} {} err={}", "tcp", addr, last.dialFailed ? last.dialErr : std::string("<nil>"));
    // Past the dial the server may already have received the request, so a later failure is
    // returned and not tried on another address.
    if (!last.dialFailed) break;
    if (ctx.Done()) {
      auto cause = ctx.Err().value_or(runtime::ErrCanceled());
      // Drops the dial error, so that a stop during the dial is reported as a cancellation and not
      // as an unreachable address.
      last.resp = Response{};
      last.resp.Err = failure(Failure::Canceled, prefix + cause.Text(), cause);
      break;
    }
  }
  // The result of As is used unchecked, which holds because the errors of perform are built by
  // failure and so carry a TransferError. A new error path there has to do the same.
  if (last.resp.Err && !ctx.Done() && actx.Done() && last.resp.Err->As<TransferError>()->kind == Failure::Canceled) {
    // The attempt's own limit, not the caller's stop.
    last.resp.Err = failure(Failure::Timeout, prefix + "context deadline exceeded (Client.Timeout exceeded)");
  }
  return last.resp;
}

namespace {

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The Location value against the address that answered with it (relative references allowed).
runtime::Result<std::string> resolveReference(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return runtime::Fail("out of memory");
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return runtime::Fail(fmt::format("parse {:?}: {}", base, curl_url_strerror(rc)));
  }
  // Setting a URL on a handle that already holds one resolves it as a reference: against the path
  // /a/b, "c" gives /a/c and "/c" gives /c, while an absolute URL replaces the base.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0); rc != CURLUE_OK) {
    return runtime::Fail(fmt::format("failed to parse Location header {:?}: {}", location, curl_url_strerror(rc)));
  }
  char* v = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &v, 0) != CURLUE_OK) return runtime::Fail("out of memory");
  std::string out = v;
  curl_free(v);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Ports are compared as text, which works because parseURL has filled in the defaults: an https
// URL with ":443" and one without a port are the same origin.
bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return lower(a.scheme) == lower(b.scheme) && lower(bareHost(a.host)) == lower(bareHost(b.host)) && a.port == b.port;
}

}  // namespace

// Runs one attempt with its redirects. With maxRedirects at zero or below, a redirect answer is
// returned to the caller as it came.
Response Transport::Do(const runtime::Context& ctx, const Request& req) const {
  // One limit for the attempt, redirects included: a chain of slow hops does not get one each.
  auto [actx, cancel] = runtime::Context::WithTimeout(ctx, opts_.attemptTimeout);
  // Cancels the timed context on whichever return is taken, so it does not have to last until its
  // deadline.
  struct CancelOnExit {
    runtime::CancelFunc f;
    ~CancelOnExit() { f(); }
  } guard{cancel};
  Response r = once(ctx, actx, req);
  if (opts_.maxRedirects <= 0) return r;
  auto origin = parseURL(req.URL);
  if (!origin) return r;
  Request hop = req;
  // n counts the hops already followed: with maxRedirects 10, ten are followed and the eleventh
  // redirect answer is refused.
  for (int n = 0; !r.Err && isRedirect(r.Status); ++n) {
    auto loc = r.Header.find("Location");
    if (loc == r.Header.end() || loc->second.empty()) return r;  // nowhere to go: the answer stands
    const std::string prefix = fmt::format("{} \"{}\": ", opName(hop.Method), hop.URL);
    Response refused;
    if (n >= opts_.maxRedirects) {
      refused.Err = failure(Failure::TooManyRedirects, fmt::format("{}stopped after {} redirects", prefix, opts_.maxRedirects));
      return refused;
    }
    auto next = resolveReference(hop.URL, loc->second);
    auto from = parseURL(hop.URL);
    auto to = next ? parseURL(*next) : runtime::Result<UrlParts>(runtime::Fail(next.error()));
    if (!to) {
      refused.Err = failure(Failure::BadRequest, prefix + to.error().Text());
      return refused;
    }
    if (from && lower(from->scheme) == "https" && lower(to->scheme) == "http") {
      // Whatever the first hop protected would travel in the clear.
      refused.Err = failure(Failure::InsecureRedirect,
                            fmt::format("{}redirect to {:?} refused: from https to http", prefix, *next));
      return refused;
    }
    if (opts_.log) opts_.log->Debug().Msgf("Redirect {}: {}", r.Status, *next);
    hop.URL = *next;
    // Starts again from the caller's headers at each hop, so a chain that leaves the original
    // origin and comes back gets its Authorization header again.
    hop.Header = req.Header;
    // The bearer token is the original server's; another one never sees it.
    if (!sameOrigin(*origin, *to)) hop.Header.erase("Authorization");
    // A 303 turns into a GET whatever the method was, a 301 or 302 only after a POST. Otherwise
    // method and body are kept: a PUT answered with 302 goes out again as a PUT, and 307 and 308
    // repeat a POST with its body.
    if (r.Status == 303 || ((r.Status == 301 || r.Status == 302) && hop.Method == "POST")) {
      hop.Method = "GET";
      hop.Body.clear();
    }
    r = once(ctx, actx, hop);
  }
  return r;
}

// True for failures that may pass by themselves. The other kinds, such as a refused certificate, a
// malformed request or an oversized body, would most likely end the same way again.
bool Retryable(const runtime::Error& err) {
  const auto* t = err.As<TransferError>();
  // An error without a transfer kind is treated as passing and may be retried.
  if (t == nullptr) return true;
  switch (t->kind) {
    case Failure::Transport:
    case Failure::Dial:
    case Failure::Timeout:
    case Failure::Stalled:
      return true;
    default:
      return false;
  }
}

namespace {

// Retry-After: whole seconds or an HTTP date (the three forms HTTP/1.1 allows).
std::optional<Duration> parseRetryAfter(const std::string& v, runtime::WallTime now) {
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (v.size() > 12) return Duration::max();
    return std::chrono::seconds(std::stoll(v));
  }
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"};
  for (const char* f : kForms) {
    tm t{};
    const char* end = strptime(v.c_str(), f, &t);
    // The form has to match to the end of the text; anything left over moves on to the next form.
    if (end == nullptr || *end != '\0') continue;
    // HTTP dates are in GMT, so timegm is used; mktime would shift them by the local time zone.
    time_t at = timegm(&t);
    auto when = std::chrono::system_clock::from_time_t(at);
    // A date already past means no wait, which is different from no value: the retry follows at
    // once.
    if (when <= now) return Duration::zero();
    return duration_cast<Duration>(when - now);
  }
  return std::nullopt;
}

}  // namespace

// How long to wait before the next try, where n is the number of retries already made. No value
// means do not retry. On 429 and 503 a readable Retry-After takes precedence over the growing
// pause; an unreadable one falls back to it.
std::optional<Duration> RetryWait(const RetryOptions& opts, int n, const Response& resp) {
  if (!resp.Err && (resp.Status == 429 || resp.Status == 503)) {
    if (auto it = resp.Header.find("Retry-After"); it != resp.Header.end()) {
      auto now = opts.time ? opts.time->Wall() : std::chrono::system_clock::now();
      if (auto d = parseRetryAfter(it->second, now)) {
        // A longer wait than the cap is not shortened: coming back earlier than the server asked
        // would likely be refused again.
        if (*d > opts.retryAfterCap) return std::nullopt;
        return *d;
      }
    }
  }
  // Doubles the wait n times up to waitMax: from 1 s with a maximum of 30 s, n = 3 gives 8 s, and
  // n = 5 reaches 32 s and is cut to 30 s. The loop stops at the maximum, so a large n does not
  // keep doubling.
  Duration wait = opts.waitMin;
  for (int i = 0; i < n && wait < opts.waitMax; ++i) wait *= 2;
  return std::min(wait, opts.waitMax);
}

bool ShouldRetry(const runtime::Context& ctx, const Response& resp) {
  if (ctx.Done()) return false;
  // Part of the body is stored already: the caller resumes from what it has.
  if (resp.Streamed && resp.Err) return false;
  if (resp.Err) return Retryable(*resp.Err);
  // A status of 0 without an error means no answer was recorded. 501 is left out of the server
  // errors because a server that does not support the method will not do so on the next try.
  return resp.Status == 0 || resp.Status == 429 || (resp.Status >= 500 && resp.Status != 501);
}

// retries_ is read from the member retry_, since the parameter has been moved from by then; retry_
// must therefore stay declared before retries_.
RetryingClient::RetryingClient(logger::LoggerPtr log, TransportOptions transport, RetryOptions retry)
    : log_(std::move(log)), transport_(std::make_shared<Transport>(std::move(transport))), retry_(std::move(retry)),
      retries_(retry_.retries) {}

// Takes effect for calls to Do that start afterwards; one already running keeps the count it
// loaded at its start.
void RetryingClient::SkipRetry() { retries_.store(0); }

// The count covers repeats, not requests: with 3 retries up to 4 requests go out, as remain falls
// from 3 to 0 and the answer to the fourth is returned.
Response RetryingClient::Do(const runtime::Context& ctx, const Request& req) const {
  const int retries = retries_.load();
  for (int attempt = 0;; ++attempt) {
    log_->Printf("[DEBUG] {} {}", req.Method, req.URL);
    Response r = transport_->Do(ctx, req);
    if (!ShouldRetry(ctx, r)) return r;
    const int remain = retries - attempt;
    if (remain <= 0) return r;  // the last answer or error, unchanged
    auto wait = RetryWait(retry_, attempt, r);
    if (!wait) {
      log_->Printf("[DEBUG] {} {} (status: {}): Retry-After longer than {}, not retrying", req.Method, req.URL,
                   r.Status, runtime::FormatDuration(retry_.retryAfterCap));
      return r;
    }
    std::string desc = fmt::format("{} {}", req.Method, req.URL);
    if (r.Err) {
      log_->Printf("[ERR] {} request failed: {}", desc, *r.Err);
    } else {
      desc += fmt::format(" (status: {})", r.Status);
    }
    log_->Printf("[DEBUG] {}: retrying in {} ({} left)", desc, runtime::FormatDuration(*wait), remain);
    // WaitFor returns true when the context ends during the pause; the caller then gets a
    // cancellation in place of the last failure.
    if (ctx.WaitFor(*wait)) {
      Response stopped;
      auto cause = ctx.Err().value_or(runtime::ErrCanceled());
      stopped.Err = failure(Failure::Canceled, cause.Text(), cause);
      return stopped;
    }
  }
}

}  // namespace agent::client::rest
