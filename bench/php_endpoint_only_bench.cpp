// A breakdown for bench/php_endpoint.sh: kiv's PHP endpoint alone, its records taken from the
// request queue and dropped instead of published, so that the cost of the endpoint and the cost
// of publishing can be told apart. Usage: php_endpoint_only_bench PORT (serves until killed).

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "config/config.h"
#include "processor/channels.h"
#include "processor/receivers/php/php_log_capture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: php_endpoint_only_bench PORT\n";
    return 2;
  }
  kiv::config::Config config;
  kiv::processor::Channels channels;
  std::jthread records([&] {
    while (channels.ReqChan.Receive()) {
    }
  });
  std::jthread info([&] {
    while (channels.InfoChan.Receive()) {
    }
  });
  kiv::processor::PhpLogCapture capture(std::string("127.0.0.1:") + argv[1]);
  const auto st = capture.Process(config, channels);
  channels.Close();
  if (!st) std::cerr << st.error().text << "\n";
  return st ? 0 : 1;
}
