#include "processor/receivers/php/php_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "processor/receivers/php/endpoint_http_server.h"
#include "processor/receivers/php/form_body.h"
#include "processor/receivers/php/line_writer.h"
#include "processor/receivers/php/request_log.h"

namespace kiv::processor {
namespace {

using Clock = std::chrono::steady_clock;

const std::set<std::string> kConnectionFields = {"LOCAL_ADDR", "LOCAL_PORT", "REMOTE_ADDR",
                                                 "REMOTE_PORT"};

// When the request in hand on this worker started; read by the request logger.
thread_local Clock::time_point requestStart;

// The request log: one writer for standard output, whichever server writes.
LineWriter& requestLog() {
  static LineWriter writer(stdout);
  return writer;
}

void writeAll(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// A response not of our making (the framework refused the body) leaves the stream where the
// framework stopped reading; the connection must not carry another request.
void closeAfter(httplib::Response& res) { res.set_header("Connection", "close"); }

}  // namespace

class PhpServer::Impl : public EndpointHttpServer {
 public:
  Impl(PhpServerOptions options, LogHandler handler)
      : EndpointHttpServer(options), handler_(std::move(handler)) {
    set_payload_max_length(kFormBodyLimit);
    set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
      requestStart = Clock::now();
      if (AnnouncesLargerBody(req)) {
        closeAfter(res);
        res.status = 413;
        res.set_content("request body too large", "text/plain");
        return 413;
      }
      return 100;
    });
    set_pre_routing_handler(
        [](const httplib::Request& req, httplib::Response& res) { return route(req, res); });
    Post("/php", [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { servePhp(req, res, reader); });
    set_logger([](const httplib::Request& req, const httplib::Response& res) {
      const auto latency = requestStart == Clock::time_point{} ? Clock::duration::zero()
                                                               : Clock::now() - requestStart;
      requestStart = {};
      requestLog().Write(RequestLogLine(std::chrono::system_clock::now(), res.status, latency,
                                        req.remote_addr, req.method, req.path));
    });
    // A handler that throws is answered like a failed post: the server goes on serving.
    set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
          std::string what = "unknown failure";
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          failed(req, res, what);
        });
  }

  // A socket bound but never served is closed here.
  ~Impl() override { Stop(); }

  base::Status Bind(const ListenAddress& address) {
    // An empty host listens on every interface: IPv6 with IPv4 where the system has IPv6.
    const std::vector<std::string> hosts = address.host.empty()
                                               ? std::vector<std::string>{"::", "0.0.0.0"}
                                               : std::vector<std::string>{address.host};
    int err = 0;
    for (const std::string& host : hosts) {
      errno = 0;
      if (BindListening(host, address.port)) return {};
      err = errno;
      if (err == EADDRINUSE || err == EACCES) break;
    }
    return base::Fail(fmt::format("listen tcp {}: bind: {}", address.String(),
                                  err != 0 ? std::strerror(err) : "cannot open the address"));
  }

  ListenAddress Bound() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ListenAddress out;
    if (getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return out;
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      out.port = ntohs(a->sin6_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      out.port = ntohs(a->sin_port);
    }
    out.host = host;
    return out;
  }

  base::Status Serve() {
    if (!listen_after_bind()) return base::Fail("the PHP endpoint stopped accepting connections");
    return {};
  }

  // The framework's own stop only acts once its loop runs; taking the socket away also ends a
  // loop that has not started yet.
  void Stop() {
    const int sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

 private:
  static HandlerResponse route(const httplib::Request& req, httplib::Response& res) {
    requestStart = Clock::now();
    if (req.method == "POST" && req.path == "/php") return HandlerResponse::Unhandled;
    // Whatever body came with these is not read.
    closeAfter(res);
    if (req.method == "POST" && req.path == "/php/") {
      res.status = 307;
      res.set_header("Location", "/php");
      return HandlerResponse::Handled;
    }
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
    return HandlerResponse::Handled;
  }

  void servePhp(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
    auto log = ReadFormField(req, reader, "log");
    // The framework answers for itself when it gave up reading the body.
    if (res.status != -1) closeAfter(res);
    if (!log) {
      closeAfter(res);
      res.status = 413;
      res.set_content("request body too large", "text/plain");
      return;
    }
    PhpReply reply = handler_(*log);
    if (reply.status == 500) return failed(req, res, reply.failure);
    res.status = reply.status;
    res.set_content(std::move(reply.body), reply.contentType.c_str());
  }

  // The recovery step: 500 with an empty body, and a report on standard error.
  static void failed(const httplib::Request& req, httplib::Response& res,
                     std::string_view failure) {
    res.status = 500;
    res.body.clear();
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : req.headers) {
      // The framework files the connection's addresses among the headers.
      if (!kConnectionFields.contains(name)) headers.emplace_back(name, value);
    }
    writeAll(stderr,
             FailureReport(std::chrono::system_clock::now(), failure,
                           fmt::format("{} {} {}", req.method, req.target, req.version), headers));
  }

  LogHandler handler_;
};

PhpServer::PhpServer(PhpServerOptions options, LogHandler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))) {}
PhpServer::~PhpServer() = default;
base::Status PhpServer::Bind(const ListenAddress& address) { return impl_->Bind(address); }
ListenAddress PhpServer::Bound() const { return impl_->Bound(); }
base::Status PhpServer::Serve() { return impl_->Serve(); }
void PhpServer::Stop() { impl_->Stop(); }

}  // namespace kiv::processor
