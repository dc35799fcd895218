#include "platform/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <strings.h>

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <variant>

#include "platform/http_connection_budget.h"
#include "platform/http_handler_pool.h"
#include "platform/http_listener.h"
#include "platform/http_session.h"
#include "platform/mutex.h"

namespace relvane::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unixsock = asio::local::stream_protocol;

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string HttpRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The budget is declared before the I/O context: a session that goes with
// the context's pending operations leaves the budget then.
struct HttpServer::Impl {
  explicit Impl(Limits l)
      : limits(l),
        budget(l.maxConnections),
        pool(l.maxHandlerThreads),
        route([this](const HttpRequest& req, HttpResponse& resp) { routeTo(req, resp); }),
        sessions{io, limits, guard, route, budget, pool, stopping, timedOut} {}

  const Limits limits;
  std::map<std::string, HttpHandler> routes;
  HttpGuard guard;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> accepted{0}, timedOut{0};
  ConnectionBudget budget;
  HandlerPool pool;
  asio::io_context io;
  const HttpHandler route;
  const HttpSessionContext sessions;

  // Set by listen(); the listener runs on the I/O thread once serve() starts.
  std::optional<OpenedAcceptor> opened;
  std::variant<std::monostate, std::unique_ptr<TcpListener>, std::unique_ptr<UnixListener>> listener;
  std::optional<Error> serveError;  // I/O thread

  Mutex mu;
  std::condition_variable idle;
  bool serving GUARDED_BY(mu) = false;

  void routeTo(const HttpRequest& req, HttpResponse& resp) const;
  template <typename Socket>
  void admit(Socket socket, std::string remote);
  void failed(Error err);
  void shutdownAll();
};

void HttpServer::Impl::routeTo(const HttpRequest& req, HttpResponse& resp) const {
  auto it = routes.find(req.path);
  if (it == routes.end()) {
    resp.status = 404;
    resp.contentType = "text/plain; charset=utf-8";
    resp.body = "404 page not found\n";
    return;
  }
  it->second(req, resp);
}

template <typename Socket>
void HttpServer::Impl::admit(Socket socket, std::string remote) {
  ++accepted;
  if (!budget.admit()) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  startHttpSession(sessions, std::move(socket), std::move(remote));
}

void HttpServer::Impl::failed(Error err) {
  serveError = std::move(err);
  shutdownAll();
}

void HttpServer::Impl::shutdownAll() {
  stopping = true;
  std::visit([](auto& l) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(l)>, std::monostate>) l->close();
  }, listener);
  budget.closeAll();
}

HttpServer::HttpServer() : HttpServer(Limits{}) {}

HttpServer::HttpServer(Limits limits) {
  // Half the soft descriptor limit at most: the rest is for AgentX,
  // Zabbix and whatever else the process opens.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limits.maxConnections = std::min<std::size_t>(limits.maxConnections, std::max<std::size_t>(rl.rlim_cur / 2, 8));
  limits.maxConnections = std::max<std::size_t>(limits.maxConnections, 1);
  limits.maxHandlerThreads = std::max<std::size_t>(limits.maxHandlerThreads, 1);
  impl_ = std::make_unique<Impl>(limits);
}

// Waits for serve() and every worker: both use this object.
HttpServer::~HttpServer() {
  stop();
  {
    UniqueLock lock(impl_->mu);
    while (impl_->serving) lock.wait(impl_->idle);
  }
  impl_->pool.awaitIdle();
}

Status HttpServer::handle(const std::string& path, HttpHandler handler) {
  if (!impl_->routes.emplace(path, std::move(handler)).second)
    return failf("http: multiple registrations for {}", path);
  return {};
}

void HttpServer::setGuard(HttpGuard guard) { impl_->guard = std::move(guard); }

Status HttpServer::listen(const std::string& net, const std::string& address) {
  auto opened = openAcceptor(impl_->io, net, address);
  if (!opened) return fail(opened.error());
  impl_->opened = std::move(*opened);
  return {};
}

std::string HttpServer::boundAddress() const { return impl_->opened ? impl_->opened->bound : std::string(); }
std::size_t HttpServer::activeConnections() const { return impl_->budget.open(); }
const HttpServer::Limits& HttpServer::limits() const { return impl_->limits; }

HttpServer::Counters HttpServer::counters() const {
  return Counters{impl_->accepted.load(), impl_->timedOut.load(), impl_->budget.displaced(), impl_->budget.refused()};
}

Error HttpServer::serve() {
  {
    MutexLock lock(impl_->mu);
    if (impl_->stopping.load()) return Error("http: Server closed");
    impl_->serving = true;
  }
  Impl& s = *impl_;
  if (s.opened) {
    auto failed = [&s](Error err) { s.failed(std::move(err)); };
    std::visit(
        [&](auto& acceptor) {
          using Protocol = typename std::decay_t<decltype(acceptor)>::protocol_type;
          auto l = std::make_unique<HttpListener<Protocol>>(
              std::move(acceptor),
              [&s](typename Protocol::socket socket, std::string remote) { s.admit(std::move(socket), std::move(remote)); },
              failed);
          l->start();
          s.listener = std::move(l);
        },
        s.opened->acceptor);
  } else {
    MutexLock lock(impl_->mu);
    impl_->serving = false;
    impl_->idle.notify_all();
    return Error("http: server not listening");
  }
  // Returns once stop() closed everything and every handler answered.
  impl_->io.run();
  Error err = impl_->serveError ? *impl_->serveError : Error("http: Server closed");
  MutexLock lock(impl_->mu);
  impl_->serving = false;
  impl_->idle.notify_all();
  return err;
}

// Hands the closing to the I/O thread: sockets and the acceptor are not safe
// to close under an operation of another thread.
void HttpServer::stop() {
  MutexLock lock(impl_->mu);
  if (impl_->stopping.exchange(true)) return;
  if (impl_->serving) asio::post(impl_->io, [impl = impl_.get()] { impl->shutdownAll(); });
}

}  // namespace relvane::platform
