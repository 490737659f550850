/*
 * Builds a test CA and a server certificate it signs by running openssl through the shell,
 * stopping with an exception at the first command that fails. Each step reads files left by the
 * ones before.
 */
#include "certs.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kiv::testing {
namespace {

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + cmd);
  }
}

}  // namespace

Certs MakeCerts(const std::string& dir) {
  Certs c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kiv-test-ca -keyout " + caKey +
      " -out " + c.caFile);
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + c.keyFile + " -out " +
      csr);
  // The unnamed stream is destroyed at the end of this statement, so the extensions are on disk
  // before openssl reads them below.
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "extendedKeyUsage=serverAuth\n";
  run("openssl x509 -req -days 2 -in " + csr + " -CA " + c.caFile + " -CAkey " + caKey +
      " -CAcreateserial -extfile " + ext + " -out " + c.certFile);
  return c;
}

}  // namespace kiv::testing
