#include "platform/http_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>

namespace relvane::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

template <typename Protocol>
class HttpSession final : public ConnectionBudget::Member, public std::enable_shared_from_this<HttpSession<Protocol>> {
 public:
  HttpSession(const HttpSessionContext& ctx, typename Protocol::socket socket, std::string remote)
      : ctx_(ctx), stream_(std::move(socket)), remote_(std::move(remote)) {}
  // Only when the I/O context goes with operations pending.
  ~HttpSession() {
    if (!closed_) ctx_.budget.leave(*this);
  }

  void start() {
    ctx_.budget.join(*this);
    stream_.expires_after(ctx_.limits.requestTimeout);
    awaitRequest();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    stream_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
    stream_.close();
    ctx_.budget.leave(*this);
  }

 private:
  // Idle until the next request begins: bytes already buffered (pipelined)
  // begin it at once. The first request's limit is running since accept.
  void awaitRequest() {
    if (ctx_.stopping.load()) return close();
    ctx_.budget.waiting(*this);
    if (buffer_.size() > 0) return readHead(true);
    if (!firstRequest_) stream_.expires_after(ctx_.limits.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](
                                                             const boost::system::error_code& ec, std::size_t n) {
      if (self->ended(ec)) return;
      self->buffer_.commit(n);
      self->readHead(!self->firstRequest_);
    });
  }

  // The head is read first so that a request can be refused, or told to go
  // on, before its body comes.
  void readHead(bool newDeadline) {
    if (newDeadline) stream_.expires_after(ctx_.limits.requestTimeout);
    firstRequest_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(HttpServer::kMaxHeaderBytes));
    parser_->body_limit(HttpServer::kMaxBodyBytes);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->headRead(ec);
                            });
  }

  // True when the step cannot go on: closed, over its time limit or the
  // peer gone (the connection is closed then).
  bool ended(const boost::system::error_code& ec) {
    if (closed_) return true;
    if (ec == beast::error::timeout) {
      ++ctx_.timedOut;
      close();
      return true;
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe) {
      close();
      return true;
    }
    if (ec && !parser_) {  // a read between requests or a write
      close();
      return true;
    }
    return false;
  }

  // The request is no longer waiting to be received: it cannot be displaced
  // and its receive limit is over.
  void receiveEnds() {
    ctx_.budget.busy(*this);
    stream_.expires_never();
  }

  // Refuses what we will not buffer (431, 413: a Content-Length over the
  // bound is refused from the head, before any of the body); anything else
  // is a broken client. The connection closes after the answer.
  void refuseUnreadable(const boost::system::error_code& ec) {
    receiveEnds();
    int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
    parser_.reset();
    HttpResponse out;
    out.status = status;
    out.contentType = "text/plain; charset=utf-8";
    out.body = fmt::format("{} {}", status, std::string(http::obsolete_reason(static_cast<http::status>(status))));
    respond(std::move(out), 11, false, false);
  }

  void headRead(const boost::system::error_code& ec) {
    if (ended(ec)) return;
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
    if (ctx_.guard) refusal = ctx_.guard(*req);
    if (parser_->is_done()) return requestRead(std::move(req), std::move(refusal));
    bool expectsContinue = msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue");
    if (refusal && expectsContinue) {
      // The client holds its body back for our word: the final answer now,
      // and the connection ends, since the body may still come.
      receiveEnds();
      unsigned version = msg.version();
      bool head = msg.method() == http::verb::head;
      parser_.reset();
      return respond(std::move(*refusal), version, false, head);
    }
    if (!expectsContinue) return readBody(std::move(req), std::move(refusal));
    sayContinue(std::move(req));
  }

  // Under the request's own time limit, like the body that follows.
  void sayContinue(std::shared_ptr<HttpRequest> req) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = this->shared_from_this(), req = std::move(req)](const boost::system::error_code& ec,
                                                                             std::size_t) mutable {
                        if (self->ended(ec)) return;
                        if (ec) return self->close();
                        self->readBody(std::move(req), std::nullopt);
                      });
  }

  // A refused request's body is read and dropped, so that the answer reaches
  // a client that is still sending and the connection can be kept.
  void readBody(std::shared_ptr<HttpRequest> req, std::optional<HttpResponse> refusal) {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this(), req = std::move(req), refusal = std::move(refusal)](
                         const boost::system::error_code& ec, std::size_t) mutable {
                       if (self->ended(ec)) return;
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
    runHandler(std::move(req), version, keepAlive, head);
  }

  // On a worker; the answer goes back to the I/O thread, which holds the
  // last reference, so the connection ends there.
  void runHandler(std::shared_ptr<HttpRequest> req, unsigned version, bool keepAlive, bool head) {
    ctx_.pool.run([self = this->shared_from_this(), req = std::move(req), version, keepAlive, head,
                   keepIoRunning = asio::make_work_guard(ctx_.io)]() mutable {
      HttpResponse out;
      if (!self->ctx_.stopping.load()) {
        try {
          self->ctx_.route(*req, out);
        } catch (const std::exception&) {
          out = HttpResponse{};
          out.status = 500;
        }
      }
      auto& io = self->ctx_.io;
      asio::post(io, [self = std::move(self), out = std::move(out), version, keepAlive, head]() mutable {
        self->respond(std::move(out), version, keepAlive, head);
      });
    });
  }

  // headOnly (HEAD): the head a GET would get, Content-Length included,
  // without the body, so that a kept-alive connection stays in step.
  void respond(HttpResponse out, unsigned version, bool keepAlive, bool headOnly) {
    if (closed_) return;
    if (ctx_.stopping.load()) return close();
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(out.status), version);
    if (!out.contentType.empty()) res->set(http::field::content_type, out.contentType);
    for (const auto& [name, value] : out.headers) res->set(name, value);
    res->body() = std::move(out.body);
    res->keep_alive(keepAlive);
    if (!keepAlive && version >= 11) res->set(http::field::connection, "close");
    res->prepare_payload();
    stream_.expires_after(ctx_.limits.writeTimeout);
    auto written = [self = this->shared_from_this(), res](const boost::system::error_code& ec, std::size_t) {
      if (self->ended(ec)) return;
      if (!res->keep_alive()) return self->close();
      self->awaitRequest();
    };
    if (!headOnly) return http::async_write(stream_, *res, std::move(written));
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
    http::async_write_header(stream_, *sr, [sr, written = std::move(written)](const boost::system::error_code& ec,
                                                                              std::size_t n) { written(ec, n); });
  }

  static constexpr std::size_t kReadChunk = 4096;

  const HttpSessionContext& ctx_;
  beast::basic_stream<Protocol> stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool firstRequest_ = true;
  bool closed_ = false;
};

template <typename Protocol>
void start(const HttpSessionContext& ctx, typename Protocol::socket socket, std::string remote) {
  std::make_shared<HttpSession<Protocol>>(ctx, std::move(socket), std::move(remote))->start();
}

}  // namespace

void startHttpSession(const HttpSessionContext& ctx, asio::ip::tcp::socket socket, std::string remote) {
  start<asio::ip::tcp>(ctx, std::move(socket), std::move(remote));
}

void startHttpSession(const HttpSessionContext& ctx, asio::local::stream_protocol::socket socket,
                      std::string remote) {
  start<asio::local::stream_protocol>(ctx, std::move(socket), std::move(remote));
}

}  // namespace relvane::platform
