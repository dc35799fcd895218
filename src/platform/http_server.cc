#include "platform/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <strings.h>

#include "platform/log.h"
#include "platform/mutex.h"

#include <cctype>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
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

// A connection as the accept loop and the eviction list see it; every
// member is touched only on the I/O thread.
struct HttpServer::Conn {
  virtual ~Conn() = default;
  virtual void close() = 0;
  bool evictable = false;  // idle or receiving a request: may be displaced
  std::list<Conn*>::iterator waitPos;
};

struct HttpServer::Impl {
  explicit Impl(Limits l) : limits(l) {}

  Limits limits;
  asio::io_context io;
  std::variant<std::monostate, tcp::acceptor, unixsock::acceptor> acceptor;
  std::map<std::string, HttpHandler> routes;
  HttpGuard guard;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};
  std::string bound;

  // I/O thread only.
  std::set<std::shared_ptr<Conn>> conns;
  std::list<Conn*> waiting;  // evictable connections, longest waiting first
  asio::steady_timer acceptRetry{io};
  std::optional<Error> serveError;
  bool atBound = false;  // an episode at the connection bound is under way
  bool displacing = false;
  std::uint64_t episodeDisplaced = 0, episodeRefused = 0;
  bool acceptPaused = false;

  std::atomic<std::uint64_t> accepted{0}, timedOut{0}, displaced{0}, refused{0};

  // Handler work, handed from the I/O thread to worker threads.
  struct Job {
    std::function<void()> run;
    asio::executor_work_guard<asio::io_context::executor_type> keepIoRunning;
  };
  Mutex mu;
  std::condition_variable idle;
  std::deque<Job> jobs GUARDED_BY(mu);
  std::size_t workers GUARDED_BY(mu) = 0;
  bool serving GUARDED_BY(mu) = false;

  void dispatch(std::function<void()> run) EXCLUDES(mu);
  void workerLoop() EXCLUDES(mu);

  template <typename Acceptor>
  void acceptNext(Acceptor& acc);
  template <typename Socket>
  void admit(Socket socket, std::string remote);
  void shutdownAll();
  void waitingBegins(Conn* c);
  void waitingEnds(Conn* c);
  void closed(Conn* c);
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
  UniqueLock lock(impl_->mu);
  while (impl_->serving || impl_->workers != 0) lock.wait(impl_->idle);
}

void HttpServer::handle(const std::string& path, HttpHandler handler) {
  impl_->routes[path] = std::move(handler);
}

void HttpServer::setGuard(HttpGuard guard) { impl_->guard = std::move(guard); }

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
  impl_->acceptor.emplace<tcp::acceptor>(std::move(acc));
  return {};
}

std::string HttpServer::boundAddress() const { return impl_->bound; }
std::size_t HttpServer::activeConnections() const { return impl_->open.load(); }
const HttpServer::Limits& HttpServer::limits() const { return impl_->limits; }

HttpServer::Counters HttpServer::counters() const {
  return Counters{impl_->accepted.load(), impl_->timedOut.load(), impl_->displaced.load(), impl_->refused.load()};
}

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

// ---- handler workers ----

void HttpServer::Impl::dispatch(std::function<void()> run) {
  MutexLock lock(mu);
  jobs.push_back(Job{std::move(run), asio::make_work_guard(io)});
  if (workers >= limits.maxHandlerThreads) return;  // a running worker takes it
  ++workers;
  try {
    std::thread([this] { workerLoop(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now; a running worker, if any, takes the job,
    // else the next dispatch tries again.
    --workers;
  }
}

// Runs queued handlers until none is left; touches nothing of the server
// after it counted itself out.
void HttpServer::Impl::workerLoop() {
  UniqueLock lock(mu);
  while (!jobs.empty()) {
    Job job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    job.run();
    job.run = nullptr;
    job.keepIoRunning.reset();
    lock.lock();
  }
  --workers;
  idle.notify_all();
}

// ---- connections ----

void HttpServer::Impl::waitingBegins(Conn* c) {
  if (c->evictable) waiting.erase(c->waitPos);
  c->evictable = true;
  c->waitPos = waiting.insert(waiting.end(), c);
}

void HttpServer::Impl::waitingEnds(Conn* c) {
  if (!c->evictable) return;
  waiting.erase(c->waitPos);
  c->evictable = false;
}

void HttpServer::Impl::closed(Conn* c) {
  waitingEnds(c);
  --open;
  // The episode ends well below the bound, so that a bound held full does
  // not log a line for every connection it displaces.
  if (atBound && !displacing && open.load() <= limits.maxConnections * 3 / 4) {
    atBound = false;
    logf("HTTP connections below the limit again: {} closed to make room, {} refused",
         episodeDisplaced, episodeRefused);
  }
}

namespace {

template <typename Socket>
class Connection final : public HttpServer::Conn, public std::enable_shared_from_this<Connection<Socket>> {
 public:
  Connection(HttpServer::Impl& srv, Socket socket, std::string remote)
      : srv_(srv), socket_(std::move(socket)), timer_(srv.io), remote_(std::move(remote)) {}

  void start(std::set<std::shared_ptr<HttpServer::Conn>>& conns) {
    self_ = conns.insert(this->shared_from_this()).first;
    conns_ = &conns;
    awaitRequest(srv_.limits.requestTimeout);
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    srv_.closed(this);
    conns_->erase(self_);  // may drop the last owner: nothing after this
  }

 private:
  // Arms the one deadline of the current step; a later arm or close()
  // makes an earlier expiry stale.
  void deadline(std::chrono::milliseconds limit) {
    auto gen = ++deadlineGen_;
    timer_.expires_after(limit);
    timer_.async_wait([self = this->shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || gen != self->deadlineGen_ || self->closed_) return;
      ++self->srv_.timedOut;
      self->close();
    });
  }

  // Idle until the next request begins: bytes already buffered (pipelined)
  // begin it at once.
  void awaitRequest(std::chrono::milliseconds limit) {
    if (srv_.stopping.load()) return close();
    srv_.waitingBegins(this);
    if (buffer_.size() > 0) return readRequest(false);
    deadline(limit);
    socket_.async_wait(asio::socket_base::wait_read, [self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->readRequest(self->firstRequest_);
    });
  }

  // The request limit runs from the request's first byte; for the first
  // request of a connection it runs from accept already. The head is read
  // first so that a request can be refused, or told to go on, before its
  // body comes.
  void readRequest(bool deadlineRunning) {
    if (!deadlineRunning) deadline(srv_.limits.requestTimeout);
    firstRequest_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(HttpServer::kMaxHeaderBytes));
    parser_->body_limit(HttpServer::kMaxBodyBytes);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->headRead(ec);
                            });
  }

  static bool peerGone(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
  }

  // The request is no longer waiting to be received: it cannot be displaced
  // and its receive limit is over.
  void receiveEnds() {
    srv_.waitingEnds(this);
    ++deadlineGen_;
    timer_.cancel();
  }

  // Refuses what we will not buffer (431, 413: a Content-Length over the
  // bound is refused from the head, before any of the body); anything else
  // is a broken client. The connection closes after the answer.
  void refuseUnreadable(const boost::system::error_code& ec) {
    receiveEnds();
    int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
    HttpResponse out;
    out.status = status;
    out.contentType = "text/plain; charset=utf-8";
    out.body = fmt::format("{} {}", status, std::string(http::obsolete_reason(static_cast<http::status>(status))));
    respond(std::move(out), 11, false, false);
  }

  void headRead(const boost::system::error_code& ec) {
    if (closed_) return;
    if (peerGone(ec)) return close();
    if (ec) return refuseUnreadable(ec);
    auto& msg = parser_->get();
    auto req = std::make_shared<HttpRequest>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    auto q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->rawQuery = req->target.substr(q + 1);
    for (const auto& f : msg) req->headers.emplace(std::string(f.name_string()), std::string(f.value()));
    req->remoteAddr = remote_;
    std::optional<HttpResponse> refusal;
    if (srv_.guard) refusal = srv_.guard(*req);
    if (parser_->is_done()) return requestRead(std::move(req), std::move(refusal));
    bool expectsContinue = msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue");
    if (refusal && expectsContinue) {
      // The client holds its body back for our word: the final answer now,
      // and the connection ends, since the body may still come.
      receiveEnds();
      return respond(std::move(*refusal), msg.version(), false, msg.method() == http::verb::head);
    }
    if (!expectsContinue) return readBody(std::move(req), std::move(refusal));
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this(), req = std::move(req)](const boost::system::error_code& e,
                                                                             std::size_t) mutable {
                        if (self->closed_) return;
                        if (e) return self->close();
                        self->readBody(std::move(req), std::nullopt);
                      });
  }

  // A refused request's body is read and dropped, so that the answer reaches
  // a client that is still sending and the connection can be kept.
  void readBody(std::shared_ptr<HttpRequest> req, std::optional<HttpResponse> refusal) {
    http::async_read(socket_, buffer_, *parser_,
                     [self = this->shared_from_this(), req = std::move(req), refusal = std::move(refusal)](
                         const boost::system::error_code& ec, std::size_t) mutable {
                       if (self->closed_) return;
                       if (self->peerGone(ec)) return self->close();
                       if (ec) return self->refuseUnreadable(ec);
                       self->requestRead(std::move(req), std::move(refusal));
                     });
  }

  void requestRead(std::shared_ptr<HttpRequest> req, std::optional<HttpResponse> refusal) {
    receiveEnds();
    auto& msg = parser_->get();
    unsigned version = msg.version();
    bool keepAlive = msg.keep_alive();
    bool head = msg.method() == http::verb::head;
    if (refusal) {
      parser_.reset();
      return respond(std::move(*refusal), version, keepAlive, head);
    }
    req->body = std::move(msg.body());
    parser_.reset();
    srv_.dispatch([self = this->shared_from_this(), req, version, keepAlive, head]() mutable {
      HttpResponse out;
      if (!self->srv_.stopping.load()) {
        try {
          self->srv_.route(*req, out);
        } catch (const std::exception&) {
          out = HttpResponse{};
          out.status = 500;
        }
      }
      // The I/O thread holds the last reference: the connection ends there.
      auto& io = self->srv_.io;
      asio::post(io, [self = std::move(self), out = std::move(out), version, keepAlive, head]() mutable {
        self->respond(std::move(out), version, keepAlive, head);
      });
    });
  }

  // headOnly (HEAD): the head a GET would get, Content-Length included,
  // without the body, so that a kept-alive connection stays in step.
  void respond(HttpResponse out, unsigned version, bool keepAlive, bool headOnly) {
    if (closed_) return;
    if (srv_.stopping.load()) return close();
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(out.status), version);
    if (!out.contentType.empty()) res->set(http::field::content_type, out.contentType);
    for (const auto& [name, value] : out.headers) res->set(name, value);
    res->body() = std::move(out.body);
    res->keep_alive(keepAlive);
    if (!keepAlive && version >= 11) res->set(http::field::connection, "close");
    res->prepare_payload();
    deadline(srv_.limits.writeTimeout);
    auto written = [self = this->shared_from_this(), res](const boost::system::error_code& ec, std::size_t) {
      if (self->closed_) return;
      if (ec || !res->keep_alive()) return self->close();
      self->awaitRequest(self->srv_.limits.idleTimeout);
    };
    if (!headOnly) return http::async_write(socket_, *res, std::move(written));
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    http::async_write_header(socket_, *sr, [sr, written = std::move(written)](const boost::system::error_code& ec,
                                                                              std::size_t n) { written(ec, n); });
  }

  HttpServer::Impl& srv_;
  Socket socket_;
  asio::steady_timer timer_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::uint64_t deadlineGen_ = 0;
  bool firstRequest_ = true;
  bool closed_ = false;
  std::set<std::shared_ptr<HttpServer::Conn>>* conns_ = nullptr;
  std::set<std::shared_ptr<HttpServer::Conn>>::iterator self_;
};

}  // namespace

template <typename Socket>
void HttpServer::Impl::admit(Socket socket, std::string remote) {
  ++accepted;
  if (open.load() >= limits.maxConnections) {
    if (!atBound) {
      atBound = true;
      episodeDisplaced = episodeRefused = 0;
      logf("HTTP connection limit of {} reached: closing the connections that wait longest", limits.maxConnections);
    }
    if (waiting.empty()) {
      // Every connection has a request in hand: this one waits for nothing.
      ++refused;
      ++episodeRefused;
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    ++displaced;
    ++episodeDisplaced;
    displacing = true;
    waiting.front()->close();
    displacing = false;
  }
  ++open;
  std::make_shared<Connection<Socket>>(*this, std::move(socket), std::move(remote))->start(conns);
}

template <typename Acceptor>
void HttpServer::Impl::acceptNext(Acceptor& acc) {
  acc.async_accept([this, &acc](const boost::system::error_code& ec, typename Acceptor::protocol_type::socket socket) {
    if (stopping.load()) return;
    if (ec) {
      // Running out of descriptors is passing; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system) {
        if (!acceptPaused) {
          acceptPaused = true;
          logf("HTTP server cannot accept connections for now: {}", lowerErrno(ec));
        }
        acceptRetry.expires_after(std::chrono::milliseconds(100));
        acceptRetry.async_wait([this, &acc](const boost::system::error_code& e) {
          if (!e && !stopping.load()) acceptNext(acc);
        });
        return;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again)
        return acceptNext(acc);
      serveError = Error(fmt::format("accept: {}", lowerErrno(ec)));
      return shutdownAll();
    }
    if (acceptPaused) {
      acceptPaused = false;
      logLine("HTTP server accepts connections again");
    }
    std::string remote = "@";
    if constexpr (std::is_same_v<Acceptor, tcp::acceptor>) {
      boost::system::error_code e2;
      remote = endpointText(socket.remote_endpoint(e2));
    }
    admit(std::move(socket), std::move(remote));
    acceptNext(acc);
  });
}

void HttpServer::Impl::shutdownAll() {
  stopping = true;
  boost::system::error_code ignored;
  std::visit([&](auto& a) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(a)>, std::monostate>) a.close(ignored);
  }, acceptor);
  acceptRetry.cancel();
  auto all = conns;  // close() edits the set
  for (auto& c : all) c->close();
}

Error HttpServer::serve() {
  {
    MutexLock lock(impl_->mu);
    if (impl_->stopping.load()) return Error("http: Server closed");
    impl_->serving = true;
  }
  if (auto* t = std::get_if<tcp::acceptor>(&impl_->acceptor)) impl_->acceptNext(*t);
  else if (auto* u = std::get_if<unixsock::acceptor>(&impl_->acceptor)) impl_->acceptNext(*u);
  else {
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
