// The baseline of bench/php_endpoint.sh: the PHP endpoint's HTTP server, with the same pool,
// time-outs, keep-alive and backlog (EndpointHttpServer with the default options), serving
// POST /php with a handler that only answers 200. Usage: php_bare_server_bench PORT (serves
// until killed).

#include <cstdlib>
#include <iostream>

#include "processor/receivers/php/endpoint_http_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: php_bare_server_bench PORT\n";
    return 2;
  }
  kiv::processor::EndpointHttpServer server{kiv::processor::PhpServerOptions{}};
  server.Post("/php", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  if (!server.BindListening("127.0.0.1", std::atoi(argv[1]))) return 1;
  return server.listen_after_bind() ? 0 : 1;
}
