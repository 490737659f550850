/*
 * Binds first, so that a bad address is reported before any thread starts, then serves on a second
 * thread while the caller waits. A stop request reaches the server through a callback.
 */
#include "processor/receivers/php/php_log_capture.h"

#include <fmt/format.h>

#include <stop_token>
#include <thread>

namespace kiv::processor {

base::ListenAddress PhpListenAddress(std::string_view option) {
  return base::ParseListenAddress(option).value_or(base::ListenAddress{"", kPhpDefaultPort});
}

base::Status PhpLogCapture::Process(const config::Config& config, Channels& channels) {
  PhpServer server(options_, [&config, &channels](std::string_view log) {
    return HandleLog(log, config.Trace, channels);
  });
  if (auto st = server.Bind(PhpListenAddress(ListenAddress)); !st) return st;
  const std::stop_token stop = channels.Stop.get_token();
  channels.InfoChan.Send(fmt::format("PHP endpoint listening on {}", server.Bound().String()),
                         stop);

  base::Status served;
  std::jthread serving([&] { served = server.Serve(); });
  {
    // Runs at once if the stop was requested already.
    std::stop_callback onStop(stop, [&server] { server.Stop(); });
    // Joined inside the block so the callback stays registered while the server runs; served is
    // read only after its thread has ended.
    serving.join();
  }
  return served;
}

}  // namespace kiv::processor
