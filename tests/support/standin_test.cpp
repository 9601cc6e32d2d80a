// The stand-in platform through its C++ launcher: the registration server over verified HTTPS,
// its modes and canned answers, and the broker's token check, message recording and restart.

#include "tests/support/standin.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <curl/curl.h>

#include "tests/support/test_support.h"

using namespace tests::support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// status stays 0 when no HTTP response arrived, so a transport failure has to be read from rc.
struct Answer {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Returning less than the offered byte count would make libcurl abort the transfer with a write
// error.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per header line, the status line and the closing blank line included;
// lines without a colon are skipped. "Retry-After: 2" is stored as retry-after with the value 2,
// and a repeated name keeps its last value.
size_t Header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // For an empty value find_last_not_of gives npos, and npos + 1 wraps to 0, so the leftover
    // line end is erased completely.
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// One request with peer and host verification on; ca_file empty means the system's roots.
Answer Post(const std::string& url, const std::string& body, const std::string& ca_file) {
  Answer a;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // This also turns the request into a POST. libcurl measures the body with strlen and does not
  // copy it, so body must hold no NUL byte and must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Keeps proxy settings in the environment from diverting requests meant for loopback.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
  a.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return a;
}

// Decodes the middle part of a token and parses it as JSON; the signature is not checked. In
// "aa.bb.cc" the dots are at 2 and 5, so the part starts at 3 and has 5 - 2 - 1 = 2 characters.
json Claims(const std::string& jwt) {
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  std::string part = jwt.substr(first + 1, second - first - 1);
  // Tokens use the URL form of base64, which has - and _ where the alphabet below has + and /.
  for (auto& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part += '=';
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : part) {
    if (c == '=') break;
    // Each character adds six bits, and a byte is taken from the top once eight are there. For
    // "ey" the values are 30 and 50: bits is 30 * 64 + 50 = 1970 and count 12, then count drops to
    // 4 and 1970 >> 4 is 123, the character {. Older bits shifted out on the left were already
    // written.
    bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return json::parse(out);
}

// The first test compares the recorded request with this text byte for byte. Its secret and
// agent_session_id appear again as literals in the refresh request and the MQTT client ids, so
// they have to change together.
const std::string kNewCreds =
    R"({"auid":"temp_ab12cd34","secret":"s3cr3t","version":"0.2.2.0","agent_session_id":"k9x2m4p7"})";

// A mosquitto client command line against the stand-in's broker (TLS, our CA, host checked).
std::string MqttArgs(const Standin& s, const std::string& user, const std::string& password) {
  // The leading space lets the result follow a program name directly. The single quotes protect
  // the values from the shell only as long as no value contains a quote itself.
  return " -h 127.0.0.1 -p " + std::to_string(s.MqttPort()) + " --cafile '" + s.CaFile() +
         "' -u '" + user + "' -P '" + password + "'";
}

// Exit status of a shell command (mosquitto_pub's is the CONNACK code on refusal).
int Shell(const std::string& command) {
  // std::system returns a wait status, not an exit code. A command that did not exit normally
  // gives -1, which cannot be mistaken for an exit code of 0 to 255.
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// EXPECT is used because the ASSERT macros return without a value and so need a void function.
// After a failed check the parse still runs, and a body that is not JSON throws into the calling
// test.
json Register(const Standin& s) {
  const Answer a = Post(s.RegURL() + "/api/v1/registration", kNewCreds, s.CaFile());
  EXPECT_EQ(a.rc, CURLE_OK) << curl_easy_strerror(a.rc);
  EXPECT_EQ(a.status, 200) << a.body;
  return json::parse(a.body);
}

// facts is const, and operator[] on a const json requires the key to exist. The client may not be
// known yet, so it is looked up with find, and the fields are read only after it was found.
bool Subscribed(const Standin& s, const std::string& client_id, const std::string& filter) {
  const json facts = s.Control("GET", "/control/clients");
  const auto it = facts["clients"].find(client_id);
  return it != facts["clients"].end() && (*it)["connected"] == true &&
         (*it)["subscriptions"].contains(filter);
}

}  // namespace

// The three schedule values differ from one another, so fields filled in the wrong order would
// fail the checks. The broker is off because only the HTTPS side is used.
TEST(Standin, RegistersOverVerifiedTlsAndRecordsTheRequest) {
  StandinOptions options;
  options.broker = false;
  options.schedule = std::array<int, 3>{5, 3, 7};
  Standin s(options);
  // The port is not known beforehand, so only the start is compared: rfind with position 0 can
  // match nowhere else.
  ASSERT_EQ(s.RegURL().rfind("https://127.0.0.1:", 0), 0u);

  const json creds = Register(s);
  EXPECT_FALSE(creds["auid"].get<std::string>().empty());
  EXPECT_EQ(creds["connection_ttl"], 5);
  EXPECT_EQ(creds["next_connection"], 3);
  EXPECT_EQ(creds["next_timeout_update"], 7);
  const json claims = Claims(creds["token"].get<std::string>());
  ASSERT_TRUE(claims["iat"].is_number_integer() && claims["exp"].is_number_integer()) << claims;
  EXPECT_EQ(claims["exp"].get<long>() - claims["iat"].get<long>(), 3600);
  // The minute of tolerance covers the time between issuing the token and this check.
  EXPECT_NEAR(claims["iat"].get<double>(), static_cast<double>(std::time(nullptr)), 60);

  // The certificate names localhost as well; without our CA the peer is refused.
  const std::string port = s.RegURL().substr(s.RegURL().rfind(':'));
  const Answer by_name =
      Post("https://localhost" + port + "/api/v1/getTimeout", R"({"auid":"a1"})", s.CaFile());
  EXPECT_EQ(by_name.status, 200) << curl_easy_strerror(by_name.rc);
  const Answer untrusted = Post(s.RegURL() + "/api/v1/getTimeout", R"({"auid":"a1"})", "");
  EXPECT_EQ(untrusted.rc, CURLE_PEER_FAILED_VERIFICATION);

  const json requests = s.Control("GET", "/control/requests");
  // The refused TLS handshake carries no HTTP request, so only the registration and the getTimeout
  // call by name are counted on.
  ASSERT_GE(requests.size(), 2u) << requests;
  EXPECT_EQ(requests[0]["path"], "/api/v1/registration");
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["body"], kNewCreds);
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(requests[1]["path"], "/api/v1/getTimeout");
}

// The order of steps matters: each control call changes how the requests after it are answered,
// and the script entries are used up one per request.
TEST(Standin, ModesAndCannedAnswers) {
  StandinOptions options;
  options.broker = false;
  Standin s(options);
  const std::string reg = s.RegURL() + "/api/v1/registration";

  // The count limits the mode to two requests, so the third one succeeds without a call that
  // resets it.
  s.Control("POST", "/control/registration", {{"mode", "503"}, {"count", 2}});
  EXPECT_EQ(Post(reg, kNewCreds, s.CaFile()).status, 503);
  EXPECT_EQ(Post(reg, kNewCreds, s.CaFile()).status, 503);
  const Answer after = Post(reg, kNewCreds, s.CaFile());
  EXPECT_EQ(after.status, 200);

  s.Control("POST", "/control/registration",
            {{"mode", "422"}, {"error_code", 7}, {"error_description", "отказ 100%s"}});
  const Answer refused = Post(reg, kNewCreds, s.CaFile());
  EXPECT_EQ(refused.status, 422);
  // Comparing parsed JSON makes key order and the escaping of the Cyrillic text irrelevant, while
  // the text and its percent sign must come back unchanged.
  EXPECT_EQ(json::parse(refused.body),
            (json{{"error_code", 7}, {"error_description", "отказ 100%s"}}));
  s.Control("POST", "/control/registration", {{"mode", "ok"}, {"auid", "fixed-auid"}});
  EXPECT_EQ(json::parse(Post(reg, kNewCreds, s.CaFile()).body)["auid"], "fixed-auid");

  // A refresh with the registration's secret gets a new token; a wrong secret is refused.
  const json first = json::parse(after.body);
  const std::string refresh = s.RegURL() + "/api/v1/refreshToken";
  const json update = {{"auid", first["auid"]}, {"secret", "s3cr3t"}, {"agent_session_id", "x"}};
  const Answer renewed = Post(refresh, update.dump(), s.CaFile());
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_NE(json::parse(renewed.body)["token"], first["token"]);
  json wrong = update;
  wrong["secret"] = "other";
  EXPECT_EQ(Post(refresh, wrong.dump(), s.CaFile()).status, 422);

  // Four answers in request order, whatever the path: a text body with its own header, a delayed
  // JSON body, a connection closed without an answer, and a body given only by its size. The
  // requests below must keep this order.
  s.Control("POST", "/control/script",
            json::array({{{"status", 429}, {"headers", {{"Retry-After", "2"}}}, {"body", "busy"}},
                         {{"status", 200}, {"body", {{"any", "json"}}}, {"delay_ms", 50}},
                         {{"close", true}},
                         {{"body_size", 2 << 20}}}));
  const Answer canned = Post(s.RegURL() + "/whatever", "{}", s.CaFile());
  EXPECT_EQ(canned.status, 429);
  EXPECT_EQ(canned.headers.at("retry-after"), "2");
  EXPECT_EQ(canned.body, "busy");
  EXPECT_EQ(json::parse(Post(reg, kNewCreds, s.CaFile()).body), (json{{"any", "json"}}));
  // The third entry closes the connection after the request, which libcurl reports as an empty
  // reply and not as a failed connection.
  EXPECT_EQ(Post(reg, kNewCreds, s.CaFile()).rc, CURLE_GOT_NOTHING);
  // 2 << 20 is 2 * 1,048,576 = 2,097,152 bytes, filled with the letter x.
  EXPECT_EQ(Post(reg, kNewCreds, s.CaFile()).body, std::string(2 << 20, 'x'));
  EXPECT_EQ(Post(s.RegURL() + "/whatever", "{}", s.CaFile()).status, 404);  // script used up
}

TEST(Standin, BrokerChecksTokensAndRecordsTraffic) {
  Standin s;
  ASSERT_EQ(s.MqttHost(), "mqtts://127.0.0.1");
  ASSERT_GT(s.MqttPort(), 0);
  const json creds = Register(s);
  const std::string auid = creds["auid"], token = creds["token"];
  const std::string user = "agent:" + auid, client_id = user + ":k9x2m4p7";
  const std::string stats = "external/svc:qor.stats/agent:" + auid + "/static";

  // 5 is MQTT's "not authorized" CONNACK code, so this shows a refused login and not, say, an
  // unreachable port.
  EXPECT_EQ(Shell("mosquitto_pub" + MqttArgs(s, user, "wrong") + " -t x -m x"), 5);
  // With QoS 1 the client waits for the broker's acknowledgement, so 0 means that the message was
  // accepted. Recording happens separately, hence the wait that follows.
  EXPECT_EQ(Shell("mosquitto_pub" + MqttArgs(s, user, token) + " -q 1 -t '" + stats + "' -m '{\"a\":1}'"), 0);
  ASSERT_TRUE(WaitUntil([&] { return !s.Control("GET", "/control/messages").empty(); }, 5s));
  const json messages = s.Control("GET", "/control/messages");
  // Exactly one message also shows that the refused client's publish was not recorded.
  ASSERT_EQ(messages.size(), 1u) << messages;
  EXPECT_EQ(messages[0]["topic"], stats);
  EXPECT_EQ(messages[0]["payload"], R"({"a":1})");
  EXPECT_EQ(messages[0]["qos"], 1);
  // Learnt from the broker's log, which may trail the connection's end by a moment.
  EXPECT_TRUE(WaitUntil([&] { return !s.Control("GET", "/control/clients")["refused"].empty(); }, 10s));

  // A command from the platform reaches a persistent-session subscriber with a last will; the
  // platform's own publish is not recorded as the agent's.
  const std::string command = "external/agent:" + auid + "/svc:plt.config/config_export";
  const std::string will = "external/svc:plt.update/agent:" + auid + "/connection_break";
  // -c with a fixed client id asks for a persistent session, -C 1 ends the subscriber after one
  // message, and -W 15 limits its life, so the read below cannot block forever if the command does
  // not arrive.
  FILE* sub = ::popen(("mosquitto_sub" + MqttArgs(s, user, token) + " -i '" + client_id +
                       "' -c -q 1 -C 1 -W 15 -t '" + command + "' -t other/# --will-topic '" + will +
                       "' --will-qos 2 2>&1").c_str(), "r");
  ASSERT_NE(sub, nullptr);
  // Publishing before the subscription exists would lose the command, because the broker would
  // have no session to deliver it to.
  ASSERT_TRUE(WaitUntil([&] { return Subscribed(s, client_id, command); }, 10s)) << s.LogTail();
  s.Control("POST", "/control/publish", {{"topic", command}, {"payload", "{\"id\":1}"}, {"qos", 1}});
  char buf[256] = {};
  // fread returns at end of file, when the subscriber has exited. mosquitto_sub adds a newline to
  // the payload, and its error output shares the pipe, so any warning would fail the comparison.
  const size_t n = std::fread(buf, 1, sizeof buf - 1, sub);
  EXPECT_EQ(::pclose(sub), 0);
  EXPECT_EQ(std::string(buf, n), "{\"id\":1}\n");
  EXPECT_EQ(s.Control("GET", "/control/messages").size(), 1u);

  // Each call fetches the state anew. The result is not const, so a missing client or key reads as
  // null and compares unequal while the wait goes on.
  const auto facts = [&] { return s.Control("GET", "/control/clients")["clients"][client_id]; };
  EXPECT_TRUE(WaitUntil([&] { return facts()["last_end"] == "disconnect"; }, 5s)) << facts();
  const json client = facts();
  EXPECT_EQ(client["username"], user);
  EXPECT_EQ(client["clean_session"], false);
  EXPECT_EQ(client["will"]["topic"], will);
  EXPECT_EQ(client["will"]["qos"], 2);
  // The facts map each topic filter to its QoS; -q 1 applies to both filters.
  EXPECT_EQ(client["subscriptions"], (json{{command, 1}, {"other/#", 1}}));
}

// Registration is off, so tokens come from the control API. The first subscriber ends without a
// goodbye to trigger its last will, the second is thrown out by a newer token.
TEST(Standin, LastWillOnAbruptEndAndKickOnNewToken) {
  StandinOptions options;
  options.registration = false;
  Standin s(options);
  const std::string first = s.Control("POST", "/control/token", {{"auid", "a1"}})["token"];
  const std::string will = "external/svc:plt.update/agent:a1/connection_break";
  const auto client = [&](const std::string& id) {
    return s.Control("GET", "/control/clients")["clients"][id];
  };
  // A subscriber in the background; its pid comes back on stdout.
  const auto spawn = [&](const std::string& id, const std::string& extra) {
    // The subscriber's own output goes to /dev/null, so the pipe carries just the pid echoed by
    // the shell. The shell exits at once and the subscriber is not a child of the test, so it is
    // killed by pid and never waited for.
    FILE* f = ::popen(("mosquitto_sub" + MqttArgs(s, "agent:a1", first) + " -i " + id +
                       " -t t " + extra + " >/dev/null 2>&1 & echo $!").c_str(), "r");
    int pid = 0;
    EXPECT_EQ(std::fscanf(f, "%d", &pid), 1);
    ::pclose(f);
    // Returning before the connection is up would let the caller kill a client whose will the
    // broker has not received.
    EXPECT_TRUE(WaitUntil([&] { return client(id)["connected"] == true; }, 10s)) << s.LogTail();
    return static_cast<pid_t>(pid);
  };

  // SIGKILL leaves the client no chance to send DISCONNECT, and only then does the broker publish
  // the will.
  const pid_t abrupt = spawn("agent:a1:s1", "--will-topic '" + will + "' --will-qos 2");
  ::kill(abrupt, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !s.Control("GET", "/control/messages").empty(); }, 10s));
  const json messages = s.Control("GET", "/control/messages");
  EXPECT_EQ(messages[0]["topic"], will);
  EXPECT_EQ(messages[0]["qos"], 2);
  // The broker's log may trail the delivery by a moment. A killed client's socket ends with a
  // plain close, or with a reset when data it had not read yet was waiting (the broker then
  // reports a protocol error): both are abrupt ends, neither is a disconnect.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json end = client("agent:a1:s1")["last_end"];
        return end == "closed" || end == "error";
      },
      5s))
      << client("agent:a1:s1") << "\n" << ReadFile(s.Workdir() / "mosquitto.log");

  // A new token for the AUID replaces the old one: the live connection is closed, the old
  // token refused, the new one accepted.
  const pid_t live = spawn("agent:a1:s2", "");
  const std::string second = s.Control("POST", "/control/token", {{"auid", "a1"}})["token"];
  // This checks the broker's view only; the process itself is ended by the kill that follows.
  EXPECT_TRUE(WaitUntil([&] { return client("agent:a1:s2")["last_end"] == "kicked"; }, 10s));
  ::kill(live, SIGKILL);
  // The same user and command with the two tokens, so the token alone decides between refusal and
  // success.
  EXPECT_EQ(Shell("mosquitto_pub" + MqttArgs(s, "agent:a1", first) + " -t t -m x"), 5);
  EXPECT_EQ(Shell("mosquitto_pub" + MqttArgs(s, "agent:a1", second) + " -t t -m x"), 0);
}

TEST(Standin, BrokerRestartKeepsTokensAndForgetsSessions) {
  StandinOptions options;
  options.registration = false;
  Standin s(options);
  const json issued = s.Control("POST", "/control/token", {{"auid", "a1"}, {"exp_in", 600}});
  const std::string token = issued["token"];
  EXPECT_EQ(issued["claims"]["sub"], "a1");
  const std::string user = "agent:a1";
  const std::string topic = "external/agent:a1/svc:plt.update/v1/push_update";
  // The client id is the subscriber's and -c asks for its stored session, so this publish doubles
  // as a probe of whether the broker still knows it.
  const std::string reconnect = "mosquitto_pub" + MqttArgs(s, user, token) + " -i agent:a1:s1 -c -t t -m x";
  const auto session = [&] {
    return s.Control("GET", "/control/clients")["clients"]["agent:a1:s1"];
  };
  // connects is a running total: the subscriber makes it 1, the first reconnect 2 and the one
  // after the restart 3. Both values must match in the same snapshot.
  const auto connected = [&](int times, bool present) {
    return WaitUntil([&] {
      const json c = session();
      return c["connects"] == times && c["session_present"] == present;
    }, 5s);
  };
  // A persistent session with one subscription, found again at the next connection.
  Shell("mosquitto_sub" + MqttArgs(s, user, token) + " -i agent:a1:s1 -c -q 1 -W 1 -t '" + topic + "'");
  // The subscriber above leaves after one second because of -W 1. Its status is not checked, since
  // ending by timeout is not reported as success.
  EXPECT_EQ(Shell(reconnect), 0);
  EXPECT_TRUE(connected(2, true)) << session();
  EXPECT_EQ(session()["subscriptions"][topic], 1);

  const json restarted = s.Control("POST", "/control/broker", {{"action", "restart"}});
  // The port has to stay the same, because reconnect was built with it before the restart.
  EXPECT_EQ(restarted["port"], s.MqttPort());
  EXPECT_TRUE(session()["subscriptions"].empty());
  EXPECT_EQ(Shell(reconnect), 0);
  EXPECT_TRUE(connected(3, false)) << session();

  // Expired and revoked tokens are refused; other users are untouched.
  const std::string old = s.Control("POST", "/control/token",
                                    {{"auid", "a2"}, {"exp_in", -5}})["token"];
  EXPECT_EQ(Shell("mosquitto_pub" + MqttArgs(s, "agent:a2", old) + " -t t -m x"), 5);
  // This login is a plain user and password pair, accepted until it is revoked by user name.
  s.Control("POST", "/control/tokens", {{"accept", json::array({{{"user", "u9"}, {"password", "p9"}}})}});
  EXPECT_EQ(Shell("mosquitto_pub" + MqttArgs(s, "u9", "p9") + " -t t -m x"), 0);
  s.Control("POST", "/control/tokens", {{"revoke", json::array({"u9"})}});
  EXPECT_EQ(Shell("mosquitto_pub" + MqttArgs(s, "u9", "p9") + " -t t -m x"), 5);
  EXPECT_EQ(Shell("mosquitto_pub" + MqttArgs(s, user, token) + " -t t -m x"), 0);

  s.Control("POST", "/control/broker", {{"action", "stop"}});
  // Without a broker there is no CONNACK, so just some failure is expected and no particular code.
  EXPECT_NE(Shell("mosquitto_pub" + MqttArgs(s, user, token) + " -t t -m x"), 0);
  EXPECT_THROW(s.Control("POST", "/control/publish", {{"topic", "t"}}), std::runtime_error);
  s.Control("POST", "/control/broker", {{"action", "start"}});
  // There is no wait here, so the start call must not return before the broker accepts
  // connections.
  EXPECT_EQ(Shell("mosquitto_pub" + MqttArgs(s, user, token) + " -t t -m x"), 0);
}
