#include "platform/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <strings.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

namespace relvane::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unixsock = asio::local::stream_protocol;

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string HttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

struct HttpServer::Impl {
  asio::io_context io;
  std::variant<std::monostate, tcp::acceptor, unixsock::acceptor> acceptor;
  std::map<std::string, HttpHandler> routes;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> active{0};
  std::string bound;
  // Descriptors of the connections being served, so stop() can wake their
  // reads; the destructor waits until their threads are gone, since they
  // use this object.
  std::mutex connMu;
  std::condition_variable connGone;
  std::set<int> connFds;
  int listenFd = -1;  // under connMu; -1 once serve() closed the acceptor

  // False when the server is stopping: the connection is not served.
  bool enter(int fd);
  // Before the descriptor closes, so stop() never shuts a reused number.
  void forget(int fd);
  // The connection's thread touches nothing of the server after this.
  void done();

  template <typename Socket>
  void serveConnection(Socket& socket, std::string remote);
  void route(const HttpRequest& req, HttpResponse& resp) const;
};

namespace {

std::string lowerErrno(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// Splits "host:port" / "[v6]:port".
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() {
  stop();
  std::unique_lock lock(impl_->connMu);
  impl_->connGone.wait(lock, [this] { return impl_->active.load() == 0; });
}

void HttpServer::handle(const std::string& path, HttpHandler handler) {
  impl_->routes[path] = std::move(handler);
}

Status HttpServer::listen(const std::string& net, const std::string& address) {
  auto failure = [&](const std::string& op, const boost::system::error_code& ec) {
    return failf("listen {} {}: {}: {}", net, address, op, lowerErrno(ec));
  };
  boost::system::error_code ec;
  if (net == "unix") {
    unixsock::acceptor acc(impl_->io);
    acc.open(unixsock(), ec);
    if (ec) return failure("socket", ec);
    acc.bind(unixsock::endpoint(address), ec);
    if (ec) return failure("bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failure("listen", ec);
    impl_->bound = address;
    {
      std::lock_guard lock(impl_->connMu);
      impl_->listenFd = acc.native_handle();
    }
    impl_->acceptor.emplace<unixsock::acceptor>(std::move(acc));
    return {};
  }
  if (net != "tcp" && net != "tcp4" && net != "tcp6") return failf("listen {}: unknown network {}", net, net);
  std::string host, port;
  if (!splitHostPort(address, host, port)) return failf("listen {} {}: address {}: missing port in address", net, address, address);
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(net == "tcp4" ? tcp::v4() : tcp::v6(), 0);
  } else {
    tcp::resolver resolver(impl_->io);
    auto flags = tcp::resolver::numeric_service;
    auto results = net == "tcp4"   ? resolver.resolve(tcp::v4(), host, port, flags, ec)
                   : net == "tcp6" ? resolver.resolve(tcp::v6(), host, port, flags, ec)
                                   : resolver.resolve(host, port, flags, ec);
    if (ec || results.empty()) return failf("listen {} {}: lookup {}: no such host", net, address, host);
    ep = results.begin()->endpoint();
  }
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = std::stoul(port, &used);
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (...) {
    return failf("listen {} {}: address {}: invalid port", net, address, port);
  }
  ep.port(static_cast<unsigned short>(p));
  tcp::acceptor acc(impl_->io);
  acc.open(ep.protocol(), ec);
  if (ec) return failure("socket", ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6() && net == "tcp6") acc.set_option(asio::ip::v6_only(true), ec);
  acc.bind(ep, ec);
  if (ec) return failure("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen", ec);
  impl_->bound = endpointText(acc.local_endpoint(ec));
  {
    std::lock_guard lock(impl_->connMu);
    impl_->listenFd = acc.native_handle();
  }
  impl_->acceptor.emplace<tcp::acceptor>(std::move(acc));
  return {};
}

std::string HttpServer::boundAddress() const { return impl_->bound; }
std::size_t HttpServer::activeConnections() const { return impl_->active.load(); }

void HttpServer::Impl::route(const HttpRequest& req, HttpResponse& resp) const {
  auto it = routes.find(req.path);
  if (it == routes.end()) {
    resp.status = 404;
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = "404 page not found\n";
    return;
  }
  it->second(req, resp);
}

bool HttpServer::Impl::enter(int fd) {
  std::lock_guard lock(connMu);
  if (stopping.load()) return false;
  connFds.insert(fd);
  return true;
}

void HttpServer::Impl::forget(int fd) {
  std::lock_guard lock(connMu);
  connFds.erase(fd);
}

void HttpServer::Impl::done() {
  std::lock_guard lock(connMu);
  --active;
  connGone.notify_all();
}

template <typename Socket>
void HttpServer::Impl::serveConnection(Socket& socket, std::string remote) {
  beast::flat_buffer buffer;
  while (!stopping.load()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) return;
    if (ec) {
      // Refuse what we will not buffer; anything else is a broken client.
      int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.set(http::field::connection, "close");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = fmt::format("{} {}", status, std::string(http::obsolete_reason(res.result())));
      res.prepare_payload();
      http::write(socket, res, ec);
      return;
    }
    auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remoteAddr = remote;

    HttpResponse out;
    route(req, out);

    http::response<http::string_body> res{static_cast<http::status>(out.status), msg.version()};
    if (!out.contentType.empty()) res.set(http::field::content_type, out.contentType);
    res.body() = std::move(out.body);
    res.keep_alive(msg.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

Error HttpServer::serve() {
  auto run = [this](auto& acc) -> Error {
    while (!impl_->stopping.load()) {
      boost::system::error_code ec;
      auto socket = acc.accept(ec);
      if (impl_->stopping.load()) break;
      if (ec) {
        // Running out of descriptors is passing; anything else ends serving.
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
            ec == asio::error::interrupted) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return Error(fmt::format("accept: {}", lowerErrno(ec)));
      }
      std::string remote = "@";
      if constexpr (std::is_same_v<std::decay_t<decltype(acc)>, tcp::acceptor>) {
        boost::system::error_code e2;
        remote = endpointText(socket.remote_endpoint(e2));
      }
      ++impl_->active;
      try {
        std::thread([this, s = std::move(socket), remote]() mutable {
          int fd = s.native_handle();
          if (impl_->enter(fd)) {
            impl_->serveConnection(s, std::move(remote));
            impl_->forget(fd);
          }
          boost::system::error_code ignored;
          s.close(ignored);
          impl_->done();
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had right now: this client is turned away (its
        // socket closes with the moved-from lambda), serving goes on.
        impl_->done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::lock_guard lock(impl_->connMu);
    impl_->listenFd = -1;
    boost::system::error_code ignored;
    acc.close(ignored);
    return Error("http: Server closed");
  };
  if (auto* t = std::get_if<tcp::acceptor>(&impl_->acceptor)) return run(*t);
  if (auto* u = std::get_if<unixsock::acceptor>(&impl_->acceptor)) return run(*u);
  return Error("http: server not listening");
}

// Only wakes the accepting thread: an acceptor is not safe to close while
// another thread is inside accept() on it; serve() closes it on its way out
// and the destructor closes it when serve() never ran.
void HttpServer::stop() {
  std::lock_guard lock(impl_->connMu);
  if (impl_->stopping.exchange(true)) return;
  for (int fd : impl_->connFds) ::shutdown(fd, SHUT_RDWR);
  if (impl_->listenFd >= 0) ::shutdown(impl_->listenFd, SHUT_RDWR);
}

}  // namespace relvane::platform
