// The site chat over HTTP, all protected: reading the newest 100 messages, sending one,
// clearing the chat, uploading and downloading attachments, and toggling a reaction. The
// chat itself (store, ids, broadcasts, sealed attachment files) is the mesh's; the handlers
// read the request, take who is speaking from the verified session and shape the answer.
//
// - The sender's name and role, and the reacting member's name, are always the session's:
//   a body's `sender_name`, `sender_role`, `id` or `timestamp` is never read.
// - A message body is read field by field, never refused for its shape: a key that is missing
//   or not text reads as "", `attachment` stands in for a missing `attachment_url`.
// - Upload refusals are plain text 400 (a body over the listener's limit too, not 413); a
//   stored attachment's url percent-encodes every byte but letters, digits and "-._~".
// - A download is the bytes as application/octet-stream, never cached; every failure of
//   the chat operation is a bare 404 that does not say why.
//
// Uploads and downloads seal and open whole files, so they run on the blocking pool while
// the request waits; the other operations are short and run on the request's task.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_chat_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
