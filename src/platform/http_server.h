// A small HTTP/1.1 server with exact-path routing, in the shape of Beast's
// own server: a listener (platform/http_listener.h) accepts on TCP or a unix
// socket, a connection budget (platform/http_connection_budget.h) bounds the
// open connections, a session per connection (platform/http_session.h)
// reads and writes in small steps on the one I/O thread (the caller of
// serve()), and a handler pool (platform/http_handler_pool.h) runs the
// handlers on worker threads made on demand, at most
// Limits::maxHandlerThreads at once, so a slow handler never blocks other
// clients and idle or slow clients cost no thread. Keep-alive and pipelined
// requests work; headers above kMaxHeaderBytes are refused with 431 and
// bodies above kMaxBodyBytes with 413, never buffered.
//
// Bounds against clients that hold connections without using them (see
// Limits): at most maxConnections open at once; a new connection over that
// bound closes the connection that has waited longest for a request (idle
// or still sending one), or is itself closed at once when every open
// connection has a request in hand. Receiving a request, waiting idle
// between requests and writing an answer each have a time limit; a
// connection over it is closed without an answer. Reaching the bound is
// logged once per episode, with counts when it ends.
//
// HEAD is answered with the head a GET would get (its Content-Length, no
// body). "Expect: 100-continue" is answered "100 Continue" once the head
// passed the guard, or with the final answer at once (413 for a body over
// the bound, the guard's refusal), never left to the client's timeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace relvane::platform {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string rawQuery;  // after "?", without it
  std::map<std::string, std::string, CaseInsensitiveLess> headers;  // first value of each
  std::string body;
  std::string remoteAddr;  // "ip:port", "[ip6]:port", or "@" for unix sockets
  std::string header(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  // Further header fields, sent as given (Content-Length and Connection are
  // the server's own).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Looks at a request's head (no body yet) before any handler: an answer
// refuses the request with it. Runs on the I/O thread, so it must be quick.
using HttpGuard = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;

struct HttpLimits {
  // Open connections. Well below the usual 1024-descriptor limit, leaving
  // room for AgentX, Zabbix and the process's own files; a smaller soft
  // descriptor limit lowers it to half of that limit.
  std::size_t maxConnections = 512;
  // Request head and body, from the first byte (from accept for the first
  // request of a connection).
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // Writing one answer.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  // Handlers running at once; further complete requests wait their turn.
  std::size_t maxHandlerThreads = 64;
};

class HttpServer {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
  using Limits = HttpLimits;

  HttpServer();
  explicit HttpServer(Limits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes one exact path (any method). Register before serve(). A path
  // already routed is an error ("http: multiple registrations for /x"),
  // and the first handler stays.
  Status handle(const std::string& path, HttpHandler handler);
  // Every request passes the guard first, whatever its path. Set before serve().
  void setGuard(HttpGuard guard);

  // Opens the listening socket: net is "tcp", "tcp4", "tcp6" or "unix";
  // address is host:port (host may be empty; port 0 picks a free one) or a
  // socket path. Error texts read "listen tcp4 127.0.0.1:3000: bind: ...".
  Status listen(const std::string& net, const std::string& address);
  // The address actually bound (with the chosen port).
  std::string boundAddress() const;

  // Accepts and serves until stop(); returns the error that ended serving.
  Error serve();
  void stop();

  // Connections open right now.
  std::size_t activeConnections() const;
  // The bounds in force (maxConnections after the descriptor-limit clamp).
  const Limits& limits() const;

  // Counts since the start, for tests and diagnosis.
  struct Counters {
    std::uint64_t accepted = 0;
    std::uint64_t timedOut = 0;   // closed over a time limit
    std::uint64_t displaced = 0;  // closed to make room for a new connection
    std::uint64_t refused = 0;    // closed at once: the bound was full of busy connections
  };
  Counters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relvane::platform
