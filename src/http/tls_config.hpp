// The server side of TLS for a listener, built once from the PEM texts of a certificate file
// and a key file: the chain is every certificate block in file order, the key the single
// private key of the key file (PKCS#8, PKCS#1 RSA or SEC1 EC). TLS 1.2 and 1.3 with the
// library's default ciphers and groups, ALPN "h2" then "http/1.1" in the server's order of
// preference, no client certificates. Any thread.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "platform/result.hpp"

namespace kivo::http {

// Fails with a text naming what was wrong: no certificate, no key or more than one key, a
// PEM block or certificate that does not parse, a key that does not suit the certificate.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(std::string_view cert_pem,
                                                                    std::string_view key_pem);

}  // namespace kivo::http
