// Whether the far end of a connected socket has closed its side, asked without reading or
// waiting: for a server that is not reading while it works on a request. Any thread; the
// socket must stay open for the call.
#pragma once

namespace kivo::platform {

// True once the peer has shut down its sending side or the connection has failed or ended.
// Bytes the peer sent and nobody read yet do not count either way.
bool peer_has_closed(int socket);

}  // namespace kivo::platform
