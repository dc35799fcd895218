// The HTTP server's listening socket and accept loop, on TCP or a unix
// socket. Accepted connections go to the admit function with the peer's
// address ("ip:port", "[ip6]:port", "@" for a unix socket). Running out of
// descriptors pauses accepting (retried every 100 ms, logged once per
// pause); any other accept failure ends serving.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <string>
#include <variant>

#include "platform/error.h"

namespace relvane::platform {

template <typename Protocol>
class HttpListener {
 public:
  using Socket = typename Protocol::socket;
  using Admit = std::function<void(Socket socket, std::string remote)>;
  using Failed = std::function<void(Error)>;

  HttpListener(typename Protocol::acceptor acceptor, Admit admit, Failed failed);
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Accepts until close() or a failure; all on the acceptor's executor.
  void start();
  void close();

 private:
  void acceptNext();
  void accepted(const boost::system::error_code& ec, Socket socket);

  typename Protocol::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  Admit admit_;
  Failed failed_;
  bool paused_ = false;
  bool closed_ = false;
};

using TcpListener = HttpListener<boost::asio::ip::tcp>;
using UnixListener = HttpListener<boost::asio::local::stream_protocol>;

// Opens the listening socket: net is "tcp", "tcp4", "tcp6" or "unix";
// address is host:port (host may be empty; port 0 picks a free one) or a
// socket path. Error texts read "listen tcp4 127.0.0.1:3000: bind: ...".
struct OpenedAcceptor {
  std::variant<boost::asio::ip::tcp::acceptor, boost::asio::local::stream_protocol::acceptor> acceptor;
  std::string bound;  // the address bound, with the chosen port
};
Result<OpenedAcceptor> openAcceptor(boost::asio::io_context& io, const std::string& net, const std::string& address);

// An error code's message as a sentence part ("address already in use").
std::string lowerErrno(const boost::system::error_code& ec);

}  // namespace relvane::platform
