/*
 * Runs a small HTTP server whose one page is rendered afresh for each request. Start binds on the
 * caller's thread and then serves on another, which Stop ends and joins before the server is
 * destroyed.
 */
#include "app/metrics_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include "base/format.h"
#include "base/listen_address.h"
#include "base/metrics.h"

namespace kiv::app {
namespace {

// One scraper at a time is all a metrics page needs; a second waits for the first.
constexpr std::size_t kThreads = 1;
// With a single worker, a silent client would otherwise keep the next one waiting.
constexpr time_t kReadTimeoutSeconds = 5;

}  // namespace

// Defined here, where httplib::Server is a complete type, as the unique_ptr member needs.
MetricsServer::MetricsServer() = default;

MetricsServer::~MetricsServer() { Stop(); }

base::Status MetricsServer::Start(const std::string& address, std::string version) {
  const auto listen = base::ParseListenAddress(address);
  if (!listen) {
    return base::Fail("metrics-listen " + base::Quote(address) + " is not a host:port address");
  }
  server_ = std::make_unique<httplib::Server>();
  server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server_->set_read_timeout(kReadTimeoutSeconds, 0);
  server_->Get("/metrics",
               [version = std::move(version)](const httplib::Request&, httplib::Response& res) {
                 res.set_content(base::Metrics::Get().Render(version),
                                 "text/plain; version=0.0.4; charset=utf-8");
               });
  const std::string host = listen->host.empty() ? "0.0.0.0" : listen->host;
  // Binding before the thread starts lets a port already in use be returned as an error.
  if (!server_->bind_to_port(host, listen->port)) {
    server_.reset();
    return base::Fail("metrics-listen " + base::Quote(address) + ": cannot listen there");
  }
  thread_ = std::jthread([server = server_.get()] { server->listen_after_bind(); });
  return {};
}

// The thread uses a raw pointer to the server, so the join must come before the reset. A second
// call finds no server and returns.
void MetricsServer::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace kiv::app
