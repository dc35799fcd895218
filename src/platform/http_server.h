// A small HTTP/1.1 server with exact-path routing. Each connection is served
// on a thread of its own, so a slow handler never blocks other clients.
// Keep-alive and pipelined requests work; headers above kMaxHeaderBytes are
// refused with 431 and bodies above kMaxBodyBytes with 413, never buffered.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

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
  std::string body;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpServer {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes one exact path (any method). Register before serve().
  void handle(const std::string& path, HttpHandler handler);

  // Opens the listening socket: net is "tcp", "tcp4", "tcp6" or "unix";
  // address is host:port (host may be empty; port 0 picks a free one) or a
  // socket path. Error texts read "listen tcp4 127.0.0.1:3000: bind: ...".
  Status listen(const std::string& net, const std::string& address);
  // The address actually bound (with the chosen port).
  std::string boundAddress() const;

  // Accepts and serves until stop(); returns the error that ended serving.
  Error serve();
  void stop();

  // Connections being served right now.
  std::size_t activeConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relvane::platform
