// A breakdown for bench/php_endpoint.sh: kiv's PHP endpoint alone, its records taken from the
// request queue and dropped instead of published, so that the cost of the endpoint and the cost
// of publishing can be told apart. Usage: php_endpoint_only_bench PORT (serves until killed).

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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
  // Taken in batches the way the publisher takes them, so that only the publishing differs.
  std::jthread records([&] {
    std::vector<kiv::data::RecordBatch> batch;
    while (channels.ReqChan.ReceiveAll(batch, 64, std::chrono::milliseconds(1))) batch.clear();
  });
  std::jthread info([&] {
    while (channels.InfoChan.Receive()) {
    }
  });
  kiv::processor::PhpLogCapture capture(std::string("127.0.0.1:") + argv[1]);
  const auto st = capture.Process(config, channels);
  channels.ReqChan.Close();
  channels.InfoChan.Close();
  if (!st) std::cerr << st.error().text << "\n";
  return st ? 0 : 1;
}
