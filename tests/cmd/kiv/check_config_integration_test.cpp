// kiv --check-config, run as the built program against configuration files in a temporary
// folder: its status and the lines that name each problem; and the warning a normal start
// gives for a key it does not know.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "kiv_run.h"
#include "nats_server.h"
#include "subprocess.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// Every occurrence of "{dir}" in text replaced by dir.
std::string inDir(std::string text, const std::string& dir) {
  // The search goes on behind the inserted text, so a dir that itself held "{dir}" would not be
  // expanded again and the loop always ends.
  for (auto p = text.find("{dir}"); p != std::string::npos; p = text.find("{dir}", p)) {
    text.replace(p, 5, dir);
    p += dir.size();
  }
  return text;
}

// Splits at newlines and drops a last piece that has none: "a\nb" gives only "a", and empty text
// gives no lines. An expected line is therefore found only if kiv also ended it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// kiv with args in dir, where dro-kiv.yaml is; the runner's own KIV_ variables removed.
ProcessSpec kivIn(const TempDir& dir, std::vector<std::string> args,
                  std::map<std::string, std::string> env = {}) {
  ProcessSpec proc;
  proc.argv = {KivBinary()};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  proc.env = std::move(env);
  // One case sets KIV_NATS_JETSTREAM through env although it is listed here, so the tests rely on
  // env being applied after these removals.
  proc.unsetEnv = {"KIV_NATS_URL",        "KIV_NATS_CA", "KIV_NATS_JETSTREAM", "KIV_NATS_QUEUE",
                   "KIV_SNAPSHOT_LENGTH", "KIV_LIVE",    "KIV_REQUESTS"};
  proc.cwd = dir.Path().string();
  return proc;
}

// Each case writes its own dro-kiv.yaml, runs the check in that folder and compares the exit
// status and chosen whole lines. One error is enough for status 1, while warnings alone leave it
// at 0, as the case with the followed pattern shows. Lines that a case does not list are not
// rejected, so a new finding needs its own entry here.
TEST(CheckConfig, ReportsEachProblemAndExitsOneOnErrors) {
  struct Case {
    std::string name;
    std::string file;  // dro-kiv.yaml; {dir} is the folder it is in
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> expectedLines;  // each must be a whole line of the output
  };
  // A file that selects the request list replay of an existing file, with a plain NATS
  // connection, so that each case shows only its own problem.
  const std::string good = "nats-ca: \"\"\nrequests: {dir}/requests.txt\n";
  // In the bad nginx format, YAML's single quotes keep the backslash, so the format is $a\x. The
  // pattern for $a excludes the character that follows it, which gives [^\], and there the
  // backslash escapes the bracket and leaves the class open: hence "missing ]". The case without a
  // source needs --live=false, because live capture is on by default and would count as one.
  const std::vector<Case> cases = {
      {"typo'd key",
       good + "nginx_log: /var/log/nginx/access.log\n",
       {},
       {},
       1,
       {"error: unknown key 'nginx_log' (did you mean 'nginx-log'?)"}},
      {"key far from every known one",
       good + "colour: blue\n",
       {},
       {},
       1,
       {"error: unknown key 'colour'"}},
      {"bad number",
       good + "snapshot-length: 8k\n",
       {},
       {},
       1,
       {"error: cannot parse 'snapshot-length' as int: strconv.ParseInt: parsing \"8k\": invalid "
        "syntax (from the configuration file)"}},
      {"bad boolean in the environment",
       good,
       {{"KIV_NATS_JETSTREAM", "yes"}},
       {},
       1,
       {"error: cannot parse 'nats-jetstream' as bool: strconv.ParseBool: parsing \"yes\": "
        "invalid syntax (from KIV_NATS_JETSTREAM)"}},
      {"missing replay file",
       "nats-ca: \"\"\nrequests: {dir}/missing.txt\n",
       {},
       {},
       1,
       {"source: requests (selected by requests: the first source configured, number 1 of 12 in "
        "the order of sources)",
        "error: requests: open {dir}/missing.txt: no such file or directory"}},
      {"bad nginx format",
       "nats-ca: \"\"\nnginx-replay: {dir}/requests.txt\nnginx-format: '$a\\x'\n",
       {},
       {},
       1,
       {"error: nginx-format: log format \"$a\\\\x\" gives no valid pattern: missing ]: "
        "[^\\]*)\\\\x$"}},
      {"followed pattern that matches nothing yet, and a source that is not used",
       "nats-ca: \"\"\nnginx-log: {dir}/logs/*.log\nnginx-format: $remote_addr\n"
       "velmora-replay: {dir}/shop.log\n",
       {},
       {},
       0,
       {"source: nginx-log (selected by nginx-log with nginx-format: the first source "
        "configured, number 6 of 12 in the order of sources)",
        "warning: nginx-log: \"{dir}/logs/*.log\" matches no file now; it is followed once it "
        "appears",
        "warning: velmora-replay is set but not used: nginx-log comes first in the order of "
        "sources",
        "configuration check: 0 errors, 2 warnings"}},
      {"syslog with an unreadable TLS key and a bad address",
       "nats-ca: \"\"\nsyslog-listen: 4514\nsyslog-tls-cert: {dir}/requests.txt\n"
       "syslog-tls-key: {dir}/key.pem\n",
       {},
       {},
       1,
       {"error: syslog-listen \"4514\" is not a host:port address",
        "error: syslog TLS: open {dir}/key.pem: no such file or directory"}},
      {"no source",
       "nats-ca: \"\"\n",
       {},
       {"--live=false"},
       1,
       {"error: No source selected: set one of --requests, --regexp-log with --regexp-log-pattern "
        "and --regexp-log-fields, --apache-replay, --nginx-replay with --nginx-format, "
        "--apache-log, --nginx-log with --nginx-format, --webspherecommerce-replay, "
        "--velmora-replay, --php-log-capture, --syslog-listen, --pcap-replay, or leave --live "
        "on"}},
      {"good file",
       good + "nats-password: s3cret\n",
       {},
       {},
       0,
       {"configuration file: {dir}/dro-kiv.yaml", "configuration check: no problems found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps missing.txt, key.pem and the logs folder absent, which
    // some cases name just because nothing creates them.
    TempDir dir;
    const std::string d = dir.Path().string();
    // Written for each case, also where it is not a request list: it is the existing file for
    // nginx-replay and for the TLS certificate, so that only the format or the key is reported.
    dir.Write("requests.txt", "192.0.2.1 /\n");
    dir.Write("dro-kiv.yaml", inDir(c.file, d));
    std::vector<std::string> args = c.args;
    args.push_back("--check-config");
    // Inside this namespace, testing means kiv::testing and not GoogleTest's ::testing.
    const ProcessResult r = testing::Run(kivIn(dir, args, c.env), 30s);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> out = lines(r.out);
    for (const std::string& expected : c.expectedLines) {
      // The expected line gets the same folder as the file did, so that paths inside messages
      // compare exactly.
      EXPECT_NE(std::find(out.begin(), out.end(), inDir(expected, d)), out.end())
          << "missing line: " << inDir(expected, d) << "\nin:\n"
          << r.out;
    }
    // The print-out comes first, as at a start, with the password masked.
    EXPECT_EQ(out.empty() ? "" : out.front(), "(config.Config) {");
    // Only the good file sets this password. The search covers the whole standard output, so a
    // finding that quoted the value would fail here as well as the print-out.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    // A check writes nothing else: conversion errors are among its findings, not logged.
    EXPECT_EQ(r.err, "");
  }
}

// Puts a real listening socket at the address in nats-url, runs the check to its end, and then
// looks for a connection in the socket's queue.
TEST(CheckConfig, ConnectsNowhere) {
  // A listener where the configuration puts NATS: a check must not knock.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in at is still 0, so the kernel picks a free one and parallel runs do not collide.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // From here on the kernel completes connections by itself and queues them, so one made during
  // the run is still found when accept is called after it.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof at;
  // Overwrites at with the address really bound. Its port is in network byte order, which is why
  // ntohs is applied before it goes into the URL.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);

  TempDir dir;
  // With an existing source the configuration has no errors, so status 0 shows that the check ran
  // through and did not stop early at a finding.
  dir.Write("requests.txt", "192.0.2.1 /\n");
  dir.Write("dro-kiv.yaml",
            "nats-ca: \"\"\nnats-url: nats://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) +
                "\nrequests: " + dir.File("requests.txt") + "\n");
  const ProcessResult r = testing::Run(kivIn(dir, {"--check-config"}), 30s);
  EXPECT_EQ(r.status, 0) << r.out;
  // SOCK_NONBLOCK makes accept return at once with a negative result when the queue is empty. On a
  // blocking socket the passing case would hang here.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "kiv connected to NATS during a check";
  ::close(listener);
}

// A normal start, unlike a check, treats unknown keys as warnings: the status stays 0 and the
// three records are still sent.
TEST(UnknownKeys, AStartWarnsOnceForEachAndRunsAsUsual) {
  NatsServer server;
  TempDir dir;
  const std::string list = dir.Write("requests.txt", RequestList(3));
  // The subscriber comes before the run, because plain NATS keeps no messages for one that joins
  // later.
  Subscriber sub(server.Url(), "check.requests");
  const ProcessSpec start = KivSpec(dir, server, "check.requests", {"--requests=" + list},
                                    {{"nginx_log", "\"/x\""}, {"colour", "\"blue\""}});
  const ProcessResult r = testing::Run(start, 30s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(CountOf(r.out,
                    "level=warning msg=\"unknown key 'nginx_log' (did you mean "
                    "'nginx-log'?)\""),
            1)
      << r.out;
  EXPECT_EQ(CountOf(r.out, "level=warning msg=\"unknown key 'colour'\""), 1) << r.out;
  // The total of two rules out a warning about any other key, which the two counts above would
  // miss.
  EXPECT_EQ(CountOf(r.out, "level=warning"), 2) << r.out;
  EXPECT_EQ(sub.WaitFor(3, 15s), 3u) << "the replay's records did not all arrive";
}

}  // namespace
}  // namespace kiv::testing
