#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1 / localhost,
// made with the openssl command at test time.

#include <string>

namespace kiv::testing {

struct Certs {
  std::string caFile;    // the CA certificate (PEM)
  std::string certFile;  // server certificate signed by the CA (PEM)
  std::string keyFile;   // its private key (PEM)
};

// Writes ca.pem, server.pem and server.key into dir. Throws if openssl fails.
Certs MakeCerts(const std::string& dir);

}  // namespace kiv::testing
