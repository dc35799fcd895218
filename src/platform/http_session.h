// One HTTP connection, in small steps on the I/O thread: wait for a request,
// read its head (the guard may refuse it there), say "100 Continue" when
// asked, read its body, run the handler on the pool, write the answer, and
// wait for the next request or close. Each step runs under a deadline of
// Beast's stream: the request limit from the request's first byte (from
// accept for the first request), the idle limit between requests and the
// write limit for an answer; a connection over one is closed unanswered.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/http_connection_budget.h"
#include "platform/http_handler_pool.h"
#include "platform/http_server.h"

namespace relvane::platform {

// What a session uses of its server; it outlives every session.
struct HttpSessionContext {
  boost::asio::io_context& io;
  const HttpLimits& limits;
  const HttpGuard& guard;  // may be empty
  const HttpHandler& route;
  ConnectionBudget& budget;
  HandlerPool& pool;
  const std::atomic<bool>& stopping;
  std::atomic<std::uint64_t>& timedOut;
};

// Starts serving an admitted connection; the session keeps itself alive
// through its pending operations and closes itself.
void startHttpSession(const HttpSessionContext& ctx, boost::asio::ip::tcp::socket socket, std::string remote);
void startHttpSession(const HttpSessionContext& ctx, boost::asio::local::stream_protocol::socket socket,
                      std::string remote);

}  // namespace relvane::platform
