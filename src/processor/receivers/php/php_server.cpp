#include "processor/receivers/php/php_server.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "processor/receivers/php/endpoint_http_server.h"
#include "processor/receivers/php/form_body.h"
#include "processor/receivers/php/line_writer.h"
#include "processor/receivers/php/request_log.h"

namespace kiv::processor {
namespace {

using Clock = std::chrono::steady_clock;

// The request log: one writer for standard output, whichever server writes.
LineWriter& requestLog() {
  static LineWriter writer(stdout);
  return writer;
}

void writeAll(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

bool isPhpPost(const HttpRequest& req) { return req.method == "POST" && req.path == "/php"; }

// Only a post to /php within the body limit is worth reading whole.
bool wantsBody(const HttpRequest& head) { return isPhpPost(head) && !AnnouncesLargerBody(head); }

HttpResponse textReply(int status, std::string body) {
  HttpResponse res;
  res.status = status;
  res.contentType = "text/plain";
  res.body = std::move(body);
  res.close = true;
  return res;
}

// Whatever body came with a request for another route is not read.
HttpResponse route(const HttpRequest& req) {
  if (req.method == "POST" && req.path == "/php/") {
    HttpResponse res;
    res.status = 307;
    res.location = "/php";
    res.close = true;
    return res;
  }
  return textReply(404, "404 page not found");
}

// The recovery step: 500 with an empty body, and a report on standard error with the head's
// lines in the order of their names.
HttpResponse failed(const HttpRequest& req, std::string_view failure) {
  HttpHeaders headers = req.headers;
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) {
    return strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
  });
  writeAll(stderr,
           FailureReport(std::chrono::system_clock::now(), failure,
                         fmt::format("{} {} {}", req.method, req.target, req.version), headers));
  HttpResponse res;
  res.status = 500;
  return res;
}

void logAnswer(const HttpRequest& req, const HttpResponse& res) {
  const auto latency =
      req.started == Clock::time_point{} ? Clock::duration::zero() : Clock::now() - req.started;
  requestLog().Write(RequestLogLine(std::chrono::system_clock::now(), res.status, latency,
                                    req.remoteAddr, req.method, req.path));
}

}  // namespace

class PhpServer::Impl {
 public:
  Impl(PhpServerOptions options, LogHandler handler)
      : handler_(std::move(handler)),
        server_(options, EndpointHandlers{.wantsBody = wantsBody,
                                          .handle = [this](HttpRequest& req) { return serve(req); },
                                          .answered = logAnswer}) {}

  base::Status Bind(const base::ListenAddress& address) {
    // An empty host listens on every interface: IPv6 with IPv4 where the system has IPv6.
    const std::vector<std::string> hosts = address.host.empty()
                                               ? std::vector<std::string>{"::", "0.0.0.0"}
                                               : std::vector<std::string>{address.host};
    int err = 0;
    for (const std::string& host : hosts) {
      errno = 0;
      if (server_.BindListening(host, address.port)) return {};
      err = errno;
      if (err == EADDRINUSE || err == EACCES) break;
    }
    return base::Fail(fmt::format("listen tcp {}: bind: {}", address.String(),
                                  err != 0 ? std::strerror(err) : "cannot open the address"));
  }

  base::ListenAddress Bound() const { return server_.Bound(); }

  base::Status Serve() {
    if (!server_.Serve()) return base::Fail("the PHP endpoint stopped accepting connections");
    return {};
  }

  void Stop() { server_.Stop(); }

 private:
  HttpResponse serve(HttpRequest& req) {
    if (!isPhpPost(req)) return route(req);
    if (AnnouncesLargerBody(req)) return textReply(413, "request body too large");
    // A handler that throws is answered like a failed post: the server goes on serving.
    try {
      PhpReply reply = handler_(TakeFormField(req, "log"));
      if (reply.status == 500) {
        if (reply.report) return failed(req, reply.failure);
        HttpResponse res;
        res.status = 500;
        return res;
      }
      HttpResponse res;
      res.status = reply.status;
      res.contentType = std::move(reply.contentType);
      res.body = std::move(reply.body);
      return res;
    } catch (const std::exception& e) {
      return failed(req, e.what());
    } catch (...) {
      return failed(req, "unknown failure");
    }
  }

  LogHandler handler_;
  EndpointHttpServer server_;  // last: its workers call serve
};

PhpServer::PhpServer(PhpServerOptions options, LogHandler handler)
    : impl_(std::make_unique<Impl>(options, std::move(handler))) {}
PhpServer::~PhpServer() = default;
base::Status PhpServer::Bind(const base::ListenAddress& address) { return impl_->Bind(address); }
base::ListenAddress PhpServer::Bound() const { return impl_->Bound(); }
base::Status PhpServer::Serve() { return impl_->Serve(); }
void PhpServer::Stop() { impl_->Stop(); }

}  // namespace kiv::processor
