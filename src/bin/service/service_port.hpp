// The address a model service listens on: 127.0.0.1 and the port text from its environment
// variable, taken as it stands (no trimming, no check) so a value that is no port fails at the
// bind with its own error rather than being replaced by a default.
// Pure functions of the environment and their arguments; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "bin/service/service_identity.hpp"
#include "platform/result.hpp"

namespace kivo::service {

// The variable's value; the default port when it is unset or not valid UTF-8. An empty value
// stays empty.
std::string service_port_text(const ServiceIdentity& identity);

// "127.0.0.1:" + the port text.
std::string bind_address(std::string_view port_text);

// The socket addresses `address` ("host:port") stands for, in the resolver's order. The port
// (after the last colon) must be decimal digits of a number up to 65535: an empty or other
// port fails with "invalid port value", never standing for a port of the
// system's choice; an address without a colon fails with "invalid socket address". A host
// that does not resolve fails with the resolver's text, one that resolves to nothing with
// "could not resolve to any address".
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_bind_address(std::string_view address);

}  // namespace kivo::service
