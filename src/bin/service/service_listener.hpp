// The end of a model service's start-up: the "Ready on" line, then the listener on the
// service's own runtime until the process ends.
//
//   "<tag>Ready on <address>"  before the bind, so a starter that waits for it knows the
//                              model is loaded; the port may still turn out to be taken;
//   "<tag>FATAL: Cannot bind <address>: <error> — is another instance already running on
//    port <port>?"             every address failed (the last one's error counts), exit 1;
//   "<tag>FATAL: Server error: <error>"   the listener failed for good, exit 1.
// The address is resolved and each of its socket addresses tried in turn (service_port.hpp).
// Runs on the calling thread until the listener ends; the lines go to `lines`.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bin/service/service_identity.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "platform/result.hpp"

namespace kivo::service {

// Binds the first socket address of `address` that can be bound; the error text of the last
// failure (or of the resolution) otherwise.
Result<boost::asio::ip::tcp::acceptor> bind_service_address(const boost::asio::any_io_executor& executor,
                                                            std::string_view address);

// The exit code: 1 when the bind or the listener failed (after its line), 0 when the listener
// ended without an error. `workers`: the runtime's threads, 0 for one per logical CPU.
int run_service_listener(const ServiceIdentity& identity, const std::string& port_text, http::Handler handler,
                         http::ServerOptions options, unsigned workers = 0,
                         const LineSink& lines = write_service_line);

}  // namespace kivo::service
