// The PHP endpoint in the whole program: build/kiv serves on loopback and publishes to a real
// nats-server; curl and php-cli post as real PHP setups do.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv_run.h"
#include "nats_server.h"
#include "server_variables_fixture.h"
#include "subprocess.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// build/kiv with the endpoint on a free loopback port, listening once constructed.
struct RunningKiv {
  // With an option given, port still receives a free number but plays no part in the address; such
  // a test has to know the port itself.
  explicit RunningKiv(const NatsServer& server, const std::string& option = "")
      : port(FreePort()),
        listen(option.empty() ? "127.0.0.1:" + std::to_string(port) : option),
        kiv(KivSpec(dir, server, "php", {"--php-log-capture=" + listen})) {}

  // address: the end of the address logged, e.g. "127.0.0.1:PORT", or ":9111" for every
  // interface (logged as "[::]:9111" or "0.0.0.0:9111").
  bool WaitListening(const std::string& address) {
    // The first wait allows for a slow start. The second includes the closing quote of the logged
    // address, so ":9111" cannot match the beginning of a longer port such as ":91110".
    return kiv.WaitForOutput("PHP endpoint listening on ", 20s) &&
           kiv.WaitForOutput(address + "\"", 1s);
  }

  // The order of the members matters: listen is built from port, and kiv from dir and listen. They
  // are destroyed in reverse, so kiv goes before the directory it was given.
  TempDir dir;
  int port;
  std::string listen;
  Subprocess kiv;
};

ProcessResult Curl(const std::vector<std::string>& args) {
  ProcessSpec proc;
  // The -w text puts a newline and the status after the body, so callers compare both as one
  // string: an empty reply with status 500 reads "\n500". With -sS the progress meter is gone but
  // error messages still reach standard error.
  proc.argv = {"/usr/bin/curl", "-sS", "-o", "-", "-w", "\n%{http_code}"};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  return Run(proc, 30s);
}

// The soft and hard "Max open files" of a running process, as /proc shows them.
std::pair<std::string, std::string> DescriptorLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    // The label is cut off first because its own blanks would otherwise split into fields. The
    // limits stay text, since /proc may show "unlimited" in place of a number.
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  // Two empty strings when the file cannot be read or lacks the line. They would compare equal, so
  // the caller checks that soft is not empty before it compares.
  return {};
}

// Two good posts, one as a plain form and one as multipart, and two refused requests go through
// one run of kiv; only the good ones may reach the subscriber.
TEST(PhpIntegrationTest, CurlPostsArePublishedUntilTerminated) {
  NatsServer server;
  Subscriber sub(server.Url(), "php");
  // kiv starts with a soft descriptor limit below the hard one, as from many shells.
  rlimit limits{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
  rlimit low = limits;
  // A child process inherits the limits of its parent, so the test lowers its own just before kiv
  // starts and restores them right after. Only the soft limit changes: a hard limit of 4096 gives
  // a soft one of 512, and a hard limit below 512 makes both equal.
  low.rlim_cur = std::min<rlim_t>(limits.rlim_max, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  RunningKiv run(server);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limits), 0);
  ASSERT_TRUE(run.WaitListening(run.listen)) << run.kiv.Stdout() << run.kiv.Stderr();
  const std::string vars = run.dir.Write("vars.json", Json(BaseMembers()));
  const std::string url = "http://" + run.listen + "/php";
  // kiv raised its descriptor limit at start, so that many clients can be served at once.
  const auto [soft, hard] = DescriptorLimits(run.kiv.Pid());
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);

  // The form log@file makes curl read the file, URL-encode its content and send it as the value of
  // log.
  const auto form = Curl({"--data-urlencode", "log@" + vars, url});
  EXPECT_EQ(form.out, std::string(kBaseReply) + "\n200") << form.err;
  // With "<" curl sends the content as an ordinary field. An "@" would attach it as a file part,
  // which the endpoint does not take for the log value.
  const auto multipart = Curl({"-F", "log=<" + vars, url});
  EXPECT_EQ(multipart.out, std::string(kBaseReply) + "\n200") << multipart.err;
  const auto get = Curl({url});
  EXPECT_EQ(get.out, "404 page not found\n404") << get.err;
  // An empty object is valid JSON but has none of the required members, hence a 500 with an empty
  // body and a message that names REMOTE_ADDR.
  const auto bad = Curl({"--data-urlencode", "log={}", url});
  EXPECT_EQ(bad.out, "\n500") << bad.err;

  ASSERT_EQ(sub.WaitFor(2, 10s), 2u) << run.kiv.Stdout();
  for (const data::Request& r : sub.Records()) EXPECT_EQ(r, BaseRecord());
  // One request-log line per request; the failed post reported on standard error.
  EXPECT_TRUE(run.kiv.WaitForOutput("| 404 |", 5s)) << run.kiv.Stdout();
  EXPECT_NE(run.kiv.Stdout().find("| 200 |"), std::string::npos);
  EXPECT_NE(run.kiv.Stdout().find("POST    \"/php\""), std::string::npos);
  EXPECT_NE(run.kiv.Stderr().find(R"(member "REMOTE_ADDR" is missing)"), std::string::npos)
      << run.kiv.Stderr();

  run.kiv.Signal(SIGTERM);
  EXPECT_EQ(run.kiv.Wait(15s), 0) << run.kiv.Stdout() << run.kiv.Stderr();
  // Counted again after kiv has ended, so that a further record published during the stop can be
  // noticed.
  EXPECT_EQ(sub.Count(), 2u);
}

TEST(PhpIntegrationTest, ConcurrentPostersAllPublishedBeforeTheProgramEnds) {
  NatsServer server;
  Subscriber sub(server.Url(), "php");
  RunningKiv run(server);
  ASSERT_TRUE(run.WaitListening(run.listen)) << run.kiv.Stdout() << run.kiv.Stderr();
  constexpr int kPosters = 6;
  constexpr int kPosts = 40;
  std::atomic<int> ok{0};
  {
    // The block ends by joining the posters, so ok is final when it is read below and no post is
    // under way when the signal is sent.
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        httplib::Client client("127.0.0.1", run.port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        for (int i = 0; i < kPosts; ++i) {
          // Each post carries a port of its own as its mark: post 3 of poster 2 sends 20000 + 2 *
          // 40 + 3 = 20083. The range 20000 to 20239 stays within valid ports.
          const auto members =
              With(BaseMembers(), "REMOTE_PORT", std::to_string(20000 + p * kPosts + i));
          const auto res = client.Post("/php", "log=" + FormEscape(Json(members)),
                                       "application/x-www-form-urlencoded");
          if (res && res->status == 200) ++ok;
        }
      });
    }
  }
  ASSERT_EQ(ok.load(), kPosters * kPosts);
  // Every answered post was queued: the stop publishes them all.
  run.kiv.Signal(SIGTERM);
  EXPECT_EQ(run.kiv.Wait(15s), 0) << run.kiv.Stderr();
  ASSERT_EQ(sub.WaitFor(kPosters * kPosts, 10s), static_cast<std::size_t>(kPosters * kPosts));
  // The number of records alone would not reveal one published twice in place of another; 240
  // different ports do.
  std::set<std::uint32_t> ports;
  for (const data::Request& r : sub.Records()) ports.insert(r.PortSrc);
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kPosters * kPosts));
  // One whole request-log line per post, however many workers wrote at once.
  std::istringstream out(run.kiv.Stdout());
  int logged = 0;
  for (std::string line; std::getline(out, line);) {
    // Other output is passed over. A request line that lost its beginning is passed over too, and
    // then shows as a shortfall in the count.
    if (!line.starts_with("[PHP] ")) continue;
    EXPECT_TRUE(line.ends_with("| POST    \"/php\"")) << line;
    ++logged;
  }
  EXPECT_EQ(logged, kPosters * kPosts);
}

// The script prints three lines for the test to read: the HTTP status line, the request time it
// sent and the URI decoded from the reply. SERVER_PORT is set as a number and REMOTE_PORT as text,
// to cover both forms. With ignore_errors PHP returns the body even for an error status, so a
// refusal can still be reported.
constexpr const char* kPhpScript = R"php(<?php
// A $_SERVER as a web server's PHP fills it, posted the way a PHP application reports it.
$vars = $_SERVER;
$vars['REMOTE_ADDR'] = '198.51.100.23';
$vars['REMOTE_PORT'] = '53412';
$vars['SERVER_ADDR'] = '192.0.2.10';
$vars['SERVER_PORT'] = 8443;
$vars['REQUEST_URI'] = '/catalog/äpfel?q=<b>&x=1';
$vars['REQUEST_METHOD'] = 'POST';
$vars['SERVER_NAME'] = 'shop.example';
$vars['SERVER_PROTOCOL'] = 'HTTP/2.0';
$vars['HTTP_USER_AGENT'] = 'Mozilla/5.0 (X11; Linux x86_64)';
$vars['HTTP_CONNECTION'] = 'keep-alive';
$vars['HTTP_ACCEPT'] = 'text/html,application/xhtml+xml';
$vars['HTTP_ACCEPT_ENCODING'] = 'gzip, deflate, br';
$vars['HTTP_ACCEPT_LANGUAGE'] = 'de-DE,de;q=0.9';
$vars['HTTP_COOKIE'] = 'session=abc; theme=dark';
$vars['HTTP_REFERER'] = 'https://shop.example/';
$body = http_build_query(['log' => json_encode($vars)]);
$context = stream_context_create(['http' => [
    'method' => 'POST',
    'header' => "Content-Type: application/x-www-form-urlencoded\r\n",
    'content' => $body,
    'ignore_errors' => true,
]]);
$reply = file_get_contents($argv[1], false, $context);
echo $http_response_header[0], "\n";
echo $vars['REQUEST_TIME'], "\n";
echo json_decode($reply, true)['REQUEST_URI'], "\n";
)php";

TEST(PhpIntegrationTest, PhpClientPostsItsServerVariables) {
  if (!std::filesystem::exists("/usr/bin/php")) GTEST_SKIP() << "php-cli is not installed";
  NatsServer server;
  Subscriber sub(server.Url(), "php");
  RunningKiv run(server);
  ASSERT_TRUE(run.WaitListening(run.listen)) << run.kiv.Stdout() << run.kiv.Stderr();
  const std::string script = run.dir.Write("report.php", kPhpScript);
  // Run is written with its namespace because inside a test body the plain name finds the member
  // Run of the gtest base class first.
  const auto php =
      kiv::testing::Run({.argv = {"/usr/bin/php", script, "http://" + run.listen + "/php"},
                         .env = {},
                         .unsetEnv = {},
                         .cwd = {}},
                        30s);
  ASSERT_EQ(php.status, 0) << php.out << php.err;
  std::istringstream lines(php.out);
  std::string status, requestTime, uri;
  std::getline(lines, status);
  std::getline(lines, requestTime);
  std::getline(lines, uri);
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  // The URI has passed through JSON and form encoding on the way in and JSON again on the way
  // back, so the umlaut, the angle brackets and the ampersand must all survive.
  EXPECT_EQ(uri, "/catalog/äpfel?q=<b>&x=1");
  ASSERT_EQ(sub.WaitFor(1, 10s), 1u) << run.kiv.Stdout() << run.kiv.Stderr();
  const data::Request r = sub.Records()[0];
  EXPECT_EQ(r.Source, "198.51.100.23");
  EXPECT_EQ(r.Origin, "198.51.100.23");
  EXPECT_EQ(r.IpSrc, "198.51.100.23");
  EXPECT_EQ(r.IpDst, "192.0.2.10");
  EXPECT_EQ(r.PortSrc, 0u);  // PHP reports the client's port as text
  EXPECT_EQ(r.PortDst, 8443u);
  // PHP gives whole seconds and the record holds nanoseconds: 1572950408 becomes
  // 1572950408000000000.
  EXPECT_EQ(r.CreatedAt, std::stoll(requestTime) * 1'000'000'000);
  EXPECT_EQ(r.Url, "/catalog/äpfel?q=<b>&x=1");
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Host, "shop.example");
  EXPECT_EQ(r.Protocol, "HTTP/2.0");
  EXPECT_EQ(r.UserAgent, "Mozilla/5.0 (X11; Linux x86_64)");
  EXPECT_EQ(r.Cookie, "session=abc; theme=dark");
  EXPECT_EQ(r.Referer, "https://shop.example/");
  EXPECT_EQ(r.XForwardedFor, "");
  EXPECT_EQ(r.AcceptLanguage, "de-DE,de;q=0.9");
  run.kiv.Signal(SIGTERM);
  EXPECT_EQ(run.kiv.Wait(15s), 0);
}

// True when nothing listens on 127.0.0.1:port and it can be bound.
bool PortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  // Lets the bind succeed despite old connections still in TIME_WAIT; on Linux a socket that is
  // listening on the port still makes it fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Tries every interface, as kiv's fallback address does, so a listener on just one local address
  // also makes the port count as taken.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(PhpIntegrationTest, AValueThatIsNoAddressListensOnPort9111) {
  if (!PortFree(9111)) GTEST_SKIP() << "port 9111 is taken on this machine";
  NatsServer server;
  Subscriber sub(server.Url(), "php");
  // "yes" holds no port, so kiv falls back to 9111 on every interface. The post below therefore
  // uses that number and not run.port.
  RunningKiv run(server, "yes");
  ASSERT_TRUE(run.WaitListening(":9111")) << run.kiv.Stdout() << run.kiv.Stderr();
  const std::string vars = run.dir.Write("vars.json", Json(BaseMembers()));
  const auto form = Curl({"--data-urlencode", "log@" + vars, "http://127.0.0.1:9111/php"});
  EXPECT_EQ(form.out, std::string(kBaseReply) + "\n200") << form.err;
  EXPECT_EQ(sub.WaitFor(1, 10s), 1u);
  run.kiv.Signal(SIGTERM);
  EXPECT_EQ(run.kiv.Wait(15s), 0);
}

TEST(PhpIntegrationTest, AnAddressInUseIsLoggedAndEndsTheProgram) {
  NatsServer server;
  const int port = FreePort();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  TempDir dir;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The socket above stays open until Run returns, so the port is busy for the whole life of kiv.
  const auto result = kiv::testing::Run(
      KivSpec(dir, server, "php", {"--php-log-capture=" + address, "--quiet"}), 30s);
  close(fd);
  // The program ends with status 0 although it could not listen; the error line tells of the
  // failure, and it is expected even with --quiet.
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("level=error msg=\"listen tcp " + address +
                            ": bind: Address already in use\""),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace kiv::testing
