/*
 * Builds the server's TLS context from PEM files, stopping at the first step that fails. The files
 * are first opened as a plain check, then loaded into the context in order: certificate, key, and
 * the client CA bundle if there is one. Failures come back as values, including the exception
 * Asio's constructor can throw, and the unique_ptr frees a half-configured context on each early
 * return.
 */
#include "processor/receivers/syslog/syslog_tls.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>

#include "base/sys_error.h"
#include "base/unique_file.h"

namespace kiv::processor {
namespace {

// A file that cannot be opened is named with the system's reason, before OpenSSL gets to
// report it in its own terms.
base::Status readable(const std::string& path) {
  // Tests opening alone; a file with unusable content passes here and is reported by its loader.
  const base::UniqueFile f(std::fopen(path.c_str(), "rb"));
  if (!f) return base::Fail(base::PathError("open", path, errno));
  return {};
}

base::Status load(const std::string& what, const std::string& path, const std::error_code& ec) {
  if (!ec) return {};
  return base::Fail(fmt::format("tls: failed to load {} {}: {}", what, path, ec.message()));
}

}  // namespace

// Defined here because the header only declares the context type, and deleting an incomplete type
// would not run its destructor properly.
void SyslogTlsContextDelete::operator()(asio::ssl::context* context) const { delete context; }

std::expected<SyslogTlsContext, base::Error> MakeSyslogTlsContext(const std::string& certFile,
                                                                  const std::string& keyFile,
                                                                  const std::string& clientCAFile) {
  for (const std::string* path : {&certFile, &keyFile, &clientCAFile}) {
    // An empty client CA path means no client certificates; an empty certificate or key path is
    // left for its loader to report.
    if (path->empty()) continue;
    if (auto st = readable(*path); !st) return std::unexpected(st.error());
  }
  SyslogTlsContext ctx;
  try {
    ctx.reset(new asio::ssl::context(asio::ssl::context::tls_server));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("tls: {}", e.what()));
  }
  std::error_code ec;
  // tls_server negotiates the version with the client, so each protocol below TLS 1.2 is excluded
  // by its own option.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                   ec);
  ctx->use_certificate_chain_file(certFile, ec);
  if (auto st = load("certificate", certFile, ec); !st) return std::unexpected(st.error());
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (auto st = load("private key", keyFile, ec); !st) return std::unexpected(st.error());
  // Comes after both loads, as it compares the two: each file can be well formed and still belong
  // to a different pair.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return base::Fail(
        fmt::format("tls: private key {} does not match certificate {}", keyFile, certFile));
  }
  if (clientCAFile.empty()) {
    ctx->set_verify_mode(asio::ssl::verify_none, ec);
    return ctx;
  }
  ctx->load_verify_file(clientCAFile, ec);
  if (auto st = load("client CA bundle", clientCAFile, ec); !st) return std::unexpected(st.error());
  // Tells clients which authorities their certificate must come from.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCAFile.c_str())) {
    // The context takes ownership of names, so nothing is freed here. If the list could not be
    // read, clients miss the hint but verification is unchanged.
    SSL_CTX_set_client_CA_list(ctx->native_handle(), names);
  }
  // verify_peer alone would let a client without a certificate through; the second flag makes that
  // a handshake failure.
  ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  return ctx;
}

}  // namespace kiv::processor
