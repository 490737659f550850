#pragma once
// A real nats-server on a free loopback port, for the tests. Optionally with TLS (certificates
// made at test time) and with a user and password. Stop and Start again keep the port, so a
// test can take the server away and bring it back.

#include <memory>
#include <string>

#include "certs.h"
#include "subprocess.h"
#include "temp_dir.h"

namespace kiv::testing {

struct NatsServerOptions {
  bool tls = false;
  std::string user;
  std::string password;
  bool jetstream = false;  // JetStream on, stored in the server's temp dir
};

class NatsServer {
 public:
  explicit NatsServer(NatsServerOptions options = {});
  ~NatsServer();

  // Starts the server and waits until it accepts connections. Throws if it does not.
  void Start();
  void Stop();
  int Port() const { return port_; }
  // "nats://127.0.0.1:PORT" (tls:// is not needed: the client upgrades when a CA is set).
  std::string Url() const;
  // The CA file that verifies the server; empty without TLS.
  std::string CaFile() const { return certs_.caFile; }
  const Certs& ServerCerts() const { return certs_; }

 private:
  NatsServerOptions options_;
  TempDir dir_;
  Certs certs_;
  int port_ = 0;
  std::unique_ptr<Subprocess> proc_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The nats-server program: Debian installs it under /usr/sbin, which is not on every PATH.
std::string NatsServerBinary();

}  // namespace kiv::testing
