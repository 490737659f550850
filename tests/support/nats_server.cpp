/*
 * Runs a nats-server as a child process on loopback. The constructor settles certificates and port
 * once; Start writes the configuration from them and polls the port until a connection succeeds.
 * Stop ends the process but keeps port, certificates and directory, so a later Start serves the
 * same URL from the same JetStream store.
 */
#include "nats_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kiv::testing {
namespace {

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Debian installs the server under /usr/sbin, which is not on every user's PATH.
std::string NatsServerBinary() {
  for (const char* p :
       {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "nats-server";
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. The port is
// not held after the close, so it should be put to use soon.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

NatsServer::NatsServer(NatsServerOptions options) : options_(std::move(options)) {
  // The certificates must exist before Start, which writes their paths into the configuration.
  if (options_.tls) certs_ = MakeCerts(dir_.Path().string());
  port_ = FreePort();
  Start();
}

NatsServer::~NatsServer() { Stop(); }

std::string NatsServer::Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void NatsServer::Start() {
  // Only Stop clears proc_, so a second Start without a Stop between them does nothing.
  if (proc_) return;
  std::string conf = "listen: 127.0.0.1:" + std::to_string(port_) + "\n";
  if (options_.tls) {
    conf += "tls {\n  cert_file: \"" + certs_.certFile + "\"\n  key_file: \"" + certs_.keyFile +
            "\"\n}\n";
  }
  if (!options_.user.empty()) {
    conf += "authorization {\n  user: \"" + options_.user + "\"\n  password: \"" +
            options_.password + "\"\n}\n";
  }
  if (options_.jetstream) {
    conf += "jetstream {\n  store_dir: \"" + (dir_.Path() / "js").string() + "\"\n}\n";
  }
  const std::string confFile = dir_.Write("nats.conf", conf);
  ProcessSpec server;
  server.argv = {NatsServerBinary(), "-c", confFile};
  proc_ = std::make_unique<Subprocess>(server);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!accepts(port_)) {
    // A zero timeout just asks whether the child has ended, so a server that exits at once is
    // reported without waiting out the 15 seconds.
    if (proc_->Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("nats-server did not start: " + proc_->Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void NatsServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  // SIGTERM gives the server ten seconds to shut down by itself; after a SIGKILL the destructor
  // run by reset does the waiting.
  if (!proc_->Wait(std::chrono::seconds(10))) proc_->Signal(SIGKILL);
  proc_.reset();
}

}  // namespace kiv::testing
