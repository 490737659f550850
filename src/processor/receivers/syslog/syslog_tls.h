#pragma once
// The TLS side of the syslog server: a server context presenting the certificate (chain) and
// key of two PEM files. Without a client CA, clients are not asked for a certificate; with one,
// every client must present a certificate that verifies against that CA bundle, and a client
// that presents none or another is refused at the handshake. TLS 1.2 and later only.

#include <expected>
#include <memory>
#include <string>

#include "base/error.h"

namespace asio::ssl {
class context;
}

namespace kiv::processor {

// Deletes the context where Asio's TLS is compiled in, so that holding one takes no more than
// this header.
struct SyslogTlsContextDelete {
  void operator()(asio::ssl::context* context) const;
};
using SyslogTlsContext = std::unique_ptr<asio::ssl::context, SyslogTlsContextDelete>;

// The context, owned by the caller, or the loader's failure: "open <path>: <reason>" for a file
// that cannot be read, "tls: ..." for one whose content does not serve.
std::expected<SyslogTlsContext, base::Error> MakeSyslogTlsContext(const std::string& certFile,
                                                                  const std::string& keyFile,
                                                                  const std::string& clientCAFile);

}  // namespace kiv::processor
