// The baseline of bench/php_endpoint.sh: the PHP endpoint's HTTP server, with the same event
// loop, workers, time-outs and backlog (EndpointHttpServer with the default options), serving
// every request with a handler that only answers 200. Usage: php_bare_server_bench PORT (serves
// until killed).

#include <cstdlib>
#include <iostream>

#include "processor/receivers/php/endpoint_http_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: php_bare_server_bench PORT\n";
    return 2;
  }
  using kiv::processor::HttpRequest;
  using kiv::processor::HttpResponse;
  kiv::processor::EndpointHttpServer server(
      kiv::processor::PhpServerOptions{},
      {.wantsBody = [](const HttpRequest&) { return true; },
       .handle = [](HttpRequest&) { return HttpResponse{}; },
       .answered = [](const HttpRequest&, const HttpResponse&) {}});
  if (!server.BindListening("127.0.0.1", std::atoi(argv[1]))) return 1;
  return server.Serve() ? 0 : 1;
}
