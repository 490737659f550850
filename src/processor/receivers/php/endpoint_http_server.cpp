#include "processor/receivers/php/endpoint_http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "processor/capture/worker_pool.h"

namespace kiv::processor {
namespace {

// The framework's task queue on a fixed pool: a full queue holds the accepting thread back,
// and the listen backlog holds further clients.
class BoundedTaskQueue final : public httplib::TaskQueue {
 public:
  BoundedTaskQueue(std::size_t workers, std::size_t pending)
      : pool_(workers, pending, [](std::function<void()>&& fn) { fn(); }) {}
  void enqueue(std::function<void()> fn) override { pool_.Submit(std::move(fn)); }
  // Lets the workers finish the connections they hold and those queued, then joins them.
  void shutdown() override { pool_.Finish(); }

 private:
  WorkerPool<std::function<void()>> pool_;
};

// One address per socket, like other servers: no second process on the same port unnoticed.
// IPv6 sockets take IPv4 clients too.
void socketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
}

}  // namespace

EndpointHttpServer::EndpointHttpServer(const PhpServerOptions& options) {
  new_task_queue = [workers = options.workers, pending = options.pendingConnections] {
    return new BoundedTaskQueue(workers, pending);
  };
  set_socket_options(socketOptions);
  set_read_timeout(options.readTimeout);
  set_write_timeout(options.writeTimeout);
  set_keep_alive_timeout(options.keepAliveTimeout.count());
  set_keep_alive_max_count(options.keepAliveMaxCount);
  set_tcp_nodelay(true);
}

bool EndpointHttpServer::BindListening(const std::string& host, int port) {
  const bool ok = port == 0 ? bind_to_any_port(host) > 0 : bind_to_port(host, port);
  // The framework listens with a short backlog; clients beyond the pool wait here.
  if (ok) ::listen(svr_sock_, SOMAXCONN);
  return ok;
}

}  // namespace kiv::processor
