// kiv-sub against a real nats-server: what it prints for the records published on its
// subject, over plain and TLS connections with credentials, and how it ends; and the plain
// summary of --top for the records of a replay by kiv.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data/request.h"
#include "kiv_run.h"
#include "nats_server.h"
#include "subprocess.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// Publishes raw payloads on a subject, as kiv does: no reply subject, no headers.
class Publisher {
 public:
  // Takes TLS from the server object, but the user and password must be passed again in auth,
  // since NatsServer does not hand them out.
  Publisher(const NatsServer& server, const NatsServerOptions& auth = {}) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, server.Url().c_str());
    if (!server.CaFile().empty()) {
      natsOptions_SetSecure(opts, true);
      natsOptions_LoadCATrustedCertificates(opts, server.CaFile().c_str());
    }
    if (!auth.user.empty()) natsOptions_SetUserInfo(opts, auth.user.c_str(), auth.password.c_str());
    const natsStatus s = natsConnection_Connect(&conn_, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) throw std::runtime_error(std::string("publisher: ") + natsStatus_GetText(s));
  }
  ~Publisher() { natsConnection_Destroy(conn_); }

  void Publish(const std::string& subject, const std::string& payload) {
    // A failed ASSERT returns from Publish only: the test is marked as failed, but its body goes
    // on after the call.
    ASSERT_EQ(natsConnection_Publish(conn_, subject.c_str(), payload.data(),
                                     static_cast<int>(payload.size())),
              NATS_OK);
    // The round trip means that the server has taken the message before Publish returns, so a test
    // can go straight on to wait for the receiver.
    ASSERT_EQ(natsConnection_Flush(conn_), NATS_OK);
  }

 private:
  natsConnection* conn_ = nullptr;
};

// kiv-sub with args and env, the test runner's own KIV_NATS_* variables removed.
ProcessSpec subSpec(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {}) {
  ProcessSpec proc;
  proc.argv = {KivSubBinary()};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  proc.env = std::move(env);
  // Settings in the developer's shell would otherwise reach the child. Names that env also gives
  // are still set, because Subprocess adds env after the removal.
  proc.unsetEnv = {"KIV_NATS_URL", "KIV_NATS_CA", "KIV_NATS_USER", "KIV_NATS_PASSWORD",
                   "KIV_NATS_QUEUE"};
  return proc;
}

// Polls, because Subprocess::WaitForOutput watches standard output only. It looks at the text and
// not at whether the child still runs, so false comes only after the full 15 seconds.
bool waitForStderr(const Subprocess& proc, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (proc.Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Expects one JSON document per line, so a stray empty line throws as well. ordered_json keeps the
// keys as they were printed, which the check against kFieldOrder needs.
std::vector<nlohmann::ordered_json> jsonLines(const std::string& out) {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::ordered_json::parse(line));  // throws on anything but JSON
  }
  return lines;
}

// Copying by range keeps zero bytes inside the encoded record.
std::string encode(const data::Request& r) {
  const auto bytes = r.Marshal();
  return std::string(bytes->begin(), bytes->end());
}

// Gives every field named in kFieldOrder a value other than its default, some of them hard to
// print: numbers at the edge of their range, quotes and invalid UTF-8.
data::Request fullRecord() {
  data::Request r;
  r.Url = "/shop?q=a%20b";
  r.Reverse = "rev";
  r.IpSrc = "192.0.2.10";
  r.IpDst = "2001:db8::1";
  r.PortSrc = 51234;
  r.PortDst = 443;
  // The largest unsigned 32-bit value; printed through a signed 32-bit type it would come out as
  // -1.
  r.TcpSeq = 4294967295u;
  // Above 2^53, where a double no longer holds every integer, so the last digits would change on a
  // detour through one.
  r.CreatedAt = 1700000000123456789;
  r.XForwardedFor = "203.0.113.5, 10.0.0.1";
  r.XRealIP = "203.0.113.5";
  r.Method = "GET";
  r.Origin = "https://example.org";
  r.Referer = "https://example.org/\"quoted\"";
  // The bytes ff and fe never occur in UTF-8, while c3 a9 is a valid two-byte character, so one
  // value tests both replacing and keeping.
  r.UserAgent = std::string("bad \xff\xfe utf-8 \xc3\xa9");
  r.Source = "203.0.113.5";
  r.Host = "example.org";
  r.Protocol = "HTTP/1.1";
  r.Connection = "keep-alive";
  r.XRequestedWith = "XMLHttpRequest";
  r.AcceptEncoding = "gzip";
  r.AcceptLanguage = "de-CH";
  r.Accept = "*/*";
  r.Cookie = "a=1; b=2";
  r.Via = "1.1 proxy";
  return r;
}

// Compared as a whole with the keys of a printed line, so a missing, additional or moved key fails
// the test. A new field has to be added here at the place where kiv-sub prints it.
const std::vector<std::string> kFieldOrder = {"Url",
                                              "Reverse",
                                              "IpSrc",
                                              "IpDst",
                                              "PortSrc",
                                              "PortDst",
                                              "TcpSeq",
                                              "CreatedAt",
                                              "XForwardedFor",
                                              "XRealIP",
                                              "Method",
                                              "Origin",
                                              "Referer",
                                              "UserAgent",
                                              "Source",
                                              "Host",
                                              "Protocol",
                                              "Connection",
                                              "XRequestedWith",
                                              "AcceptEncoding",
                                              "AcceptLanguage",
                                              "Accept",
                                              "Cookie",
                                              "Via"};

// Gives the printed order only because ordered_json iterates by insertion; a plain nlohmann::json
// would return the names sorted.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Four messages are published and three reach the subject. The one that does not decode still
// counts towards --count, so kiv-sub must end after the last message with two JSON lines and one
// complaint on stderr.
TEST(KivSub, PrintsEachRecordAsJsonAndReportsBadMessages) {
  NatsServer server;
  Subprocess proc(
      subSpec({"--nats-url", server.Url(), "--nats-ca=", "--nats-queue=recs", "--count", "3"}));
  // Core NATS does not keep messages for later subscribers, so nothing may be published before
  // kiv-sub reports its subscription.
  ASSERT_TRUE(waitForStderr(proc, "subscribed")) << proc.Stderr();

  Publisher pub(server);
  pub.Publish("recs", encode(fullRecord()));
  // The explicit length makes this a payload of one zero byte. In protobuf that byte reads as a
  // tag with field number 0 and wire type 0, which is not allowed, hence the error text expected
  // below.
  pub.Publish("recs", std::string("\x00", 1));  // does not decode
  pub.Publish("other", encode(fullRecord()));   // another subject: not for us
  pub.Publish("recs", "");                      // the all-zero record

  // The output is read only after the exit, when nothing more can be added to it.
  const auto status = proc.Wait(15s);
  ASSERT_TRUE(status.has_value()) << "kiv-sub did not stop after --count messages";
  EXPECT_EQ(*status, 0) << proc.Stderr();
  EXPECT_NE(proc.Stderr().find("does not decode: proto: Request: illegal tag 0 (wire type 0)"),
            std::string::npos)
      << proc.Stderr();

  const auto lines = jsonLines(proc.Stdout());
  ASSERT_EQ(lines.size(), 2u) << proc.Stdout();
  const auto& full = lines[0];
  EXPECT_EQ(keys(full), kFieldOrder);
  EXPECT_EQ(full["Url"], "/shop?q=a%20b");
  EXPECT_EQ(full["PortSrc"], 51234);
  EXPECT_EQ(full["TcpSeq"], 4294967295u);
  EXPECT_EQ(full["CreatedAt"], 1700000000123456789);
  EXPECT_EQ(full["Referer"], "https://example.org/\"quoted\"");
  // Invalid bytes become U+FFFD; valid UTF-8 stays.
  EXPECT_EQ(full["UserAgent"], "bad \xef\xbf\xbd\xef\xbf\xbd utf-8 \xc3\xa9");
  EXPECT_EQ(full["Via"], "1.1 proxy");

  const auto& zero = lines[1];
  // Fields with default values are printed too: the record has the same 24 keys, and a number
  // stays a number instead of turning into null or being left out.
  EXPECT_EQ(keys(zero), kFieldOrder);
  EXPECT_EQ(zero["Url"], "");
  EXPECT_TRUE(zero["PortDst"].is_number());
  EXPECT_EQ(zero["PortDst"], 0);
  EXPECT_EQ(zero["CreatedAt"], 0);
}

TEST(KivSub, TlsAndCredentialsFromTheEnvironment) {
  // The values are tls, user and password in the order of the struct; jetstream keeps its default.
  const NatsServerOptions auth{true, "reader", "s3cret pass"};
  NatsServer server(auth);
  // The password is a parameter so that the refused run below differs from the accepted one in
  // nothing else.
  const auto envFor = [&](const std::string& password) {
    return std::map<std::string, std::string>{{"KIV_NATS_URL", server.Url()},
                                              {"KIV_NATS_CA", server.CaFile()},
                                              {"KIV_NATS_USER", auth.user},
                                              {"KIV_NATS_PASSWORD", password},
                                              {"KIV_NATS_QUEUE", "secure.requests"}};
  };

  // All connection settings come from the environment here, where the test above gives them as
  // options.
  Subprocess proc(subSpec({"--count=1"}, envFor(auth.password)));
  ASSERT_TRUE(waitForStderr(proc, "subscribed to \"secure.requests\"")) << proc.Stderr();
  Publisher pub(server, auth);
  data::Request r;
  r.Url = "/tls";
  r.PortDst = 443;
  pub.Publish("secure.requests", encode(r));
  // Wait returns an optional, so this fails on a timeout, when it holds no value, as well as on a
  // status other than 0.
  ASSERT_EQ(proc.Wait(15s), 0) << proc.Stderr();
  const auto lines = jsonLines(proc.Stdout());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["Url"], "/tls");
  EXPECT_EQ(lines[0]["PortDst"], 443);

  // A wrong password is refused by the server: no output, status 1, and the password itself
  // appears nowhere.
  const auto refused = testing::Run(subSpec({"--count=1"}, envFor("wrong-password")), 30s);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("connecting to NATS"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("wrong-password"), std::string::npos) << refused.err;

  // A plain connection to a TLS server is refused too when a CA is named.
  const auto noCa = testing::Run(
      subSpec({"--count=1", "--nats-ca", "/nonexistent/ca.pem"}, envFor(auth.password)), 30s);
  // The environment still names the server's real CA and the right password, so status 1 is
  // expected only if --nats-ca, with its path that does not exist, wins over KIV_NATS_CA.
  EXPECT_EQ(noCa.status, 1);
}

TEST(KivSub, EndsCleanlyOnSignal) {
  NatsServer server;
  // Each signal needs a child of its own. Status 0 means that kiv-sub handled the signal and left
  // by itself; a child killed by SIGTERM, signal 15, would show up as 143.
  for (const int sig : {SIGTERM, SIGINT}) {
    Subprocess proc(subSpec({"--nats-url=" + server.Url(), "--nats-ca="}));
    ASSERT_TRUE(waitForStderr(proc, "subscribed")) << proc.Stderr();
    proc.Signal(sig);
    EXPECT_EQ(proc.Wait(10s), 0) << "signal " << sig << ": " << proc.Stderr();
    EXPECT_EQ(proc.Stdout(), "");
  }
}

// The last summary of --top's plain output: summaries are separated by an empty line.
std::string lastSummary(const std::string& out) {
  // Text after the last empty line is ignored, so a summary that was not finished is never
  // returned.
  const std::size_t end = out.rfind("\n\n");
  if (end == std::string::npos) return "";
  // Starting at end - 1 keeps the search from finding the same separator again, and the check for
  // 0 keeps that subtraction from wrapping. For "A\n\nB\n\n" end is 4 and before is 1, which gives
  // "B" with its two newlines. With one summary before is npos, the length wraps to end + 1, and
  // one newline stays.
  const std::size_t before = out.rfind("\n\n", end == 0 ? 0 : end - 1);
  return out.substr(before == std::string::npos ? 0 : before + 2, end - before);
}

TEST(KivSub, TopSummarizesAReplayWhenPiped) {
  NatsServer server;
  TempDir dir;
  // Six records: client addresses 3, 2 and 1 times; paths /shop 4 and /cart 2 times once the
  // queries are cut off.
  const std::string list = dir.Write("requests.txt",
                                     "192.0.2.1 /shop?item=1\n"
                                     "192.0.2.1 /shop?item=2\n"
                                     "192.0.2.1 /cart\n"
                                     "192.0.2.2 /shop\n"
                                     "198.51.100.7 /shop?q=x\n"
                                     "192.0.2.2 /cart?step=2\n");
  // Started before the replay so that it sees all six records; it then ends by itself, and its
  // last summary covers the whole replay.
  Subprocess top(subSpec({"--top", "--nats-url", server.Url(),
                          "--nats-ca=", "--nats-queue=top.requests", "--count=6"}));
  ASSERT_TRUE(waitForStderr(top, "subscribed")) << top.Stderr();

  // KivSpec writes dro-kiv.json next to the request list and makes dir the working folder; the
  // list itself is passed by its full path.
  const auto replay =
      testing::Run(KivSpec(dir, server, "top.requests", {"--quiet", "--requests=" + list}), 30s);
  ASSERT_EQ(replay.status, 0) << replay.out << replay.err;
  ASSERT_EQ(top.Wait(15s), 0) << "kiv-sub --top did not stop after --count records";

  const std::string summary = lastSummary(top.Stdout());
  ASSERT_NE(summary, "") << top.Stdout();
  EXPECT_TRUE(summary.starts_with("records/s  now ")) << summary;
  // The replay takes far less than a minute, so the sum of the last minute equals the total.
  EXPECT_NE(summary.find("last minute 6  seen 6"), std::string::npos) << summary;
  EXPECT_EQ(summary.find('?'), std::string::npos) << "queries are not part of a path";
  std::istringstream in(summary);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    // The summary has to fit 80 columns and, below, 24 rows even when piped. The length is in
    // bytes, so a multi-byte character would count more than once.
    EXPECT_LE(line.size(), 80u) << line;
    rows.push_back(line);
  }
  EXPECT_LE(rows.size(), 24u);
  // Each entry with its count and share, in its table's order (most first).
  const std::vector<std::string> entries = {
      "unknown.invalid +6 +100%", "192.0.2.1 +3 +50%", "192.0.2.2 +2 +33%",
      "198.51.100.7 +1 +17%",     "/shop +4 +67%",     "/cart +2 +33%",
      "dro-kiv/1.0 +6 +100%",     "- +6 +100%"};
  std::size_t previousRow = 0;
  std::string previousTable;
  // Shares are parts of six records in whole percent: 4 of 6 is 66.7 and reads 67%, 1 of 6 is 16.7
  // and reads 17%.
  for (const std::string& entry : entries) {
    // Dots and slashes are escaped, but " +" stays a repetition, so the padding between columns
    // may vary: "/cart +2 +33%" becomes "\/cart +2 +33%" and matches any number of spaces. The
    // groups around it ask for a space or the edge of the row, so an entry cannot match inside a
    // longer word.
    const std::regex pattern("(^| )" + std::regex_replace(entry, std::regex(R"([./])"), R"(\$&)") +
                             "( |$)");
    // Each search begins at the top again, because entries of different tables may share a row.
    std::size_t row = 0;
    while (row < rows.size() && !std::regex_search(rows[row], pattern)) ++row;
    ASSERT_LT(row, rows.size()) << "no " << entry << " in\n" << summary;
    if (entry.starts_with("192.0.2.2") || entry.starts_with("198") || entry.starts_with("/cart")) {
      EXPECT_EQ(row, previousRow + 1) << entry << " does not follow " << previousTable;
    }
    previousRow = row;
    previousTable = entry;
  }
}

// No server is started, so each case has to end on its command line alone; one that ran on would
// be killed after ten seconds and give 137 instead of the expected status.
TEST(KivSub, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected in stdout
    std::string err;  // expected in stderr
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: kiv-sub", ""},
      {{"--nats-password=x"}, 2, "", "KIV_NATS_PASSWORD, not from the command line"},
      {{"--count", "many"}, 2, "", "invalid value \"many\" for --count"},
      {{"--nats-url"}, 2, "", "option --nats-url needs a value"},
      {{"--bogus"}, 2, "", "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    const auto r = testing::Run(subSpec(c.args), 10s);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // An empty expectation is found in any text, so a case can leave one of the two streams
    // unchecked.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // An error prints the usage on stderr next to its message, while --help prints it on stdout.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage: kiv-sub"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kiv::testing
