#include "platform/http_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "platform/log.h"

namespace relvane::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unixsock = asio::local::stream_protocol;

std::string lowerErrno(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

namespace {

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

Result<OpenedAcceptor> openAcceptor(asio::io_context& io, const std::string& net, const std::string& address) {
  auto failure = [&](const std::string& op, const boost::system::error_code& ec) {
    return failf("listen {} {}: {}: {}", net, address, op, lowerErrno(ec));
  };
  boost::system::error_code ec;
  if (net == "unix") {
    unixsock::acceptor acc(io);
    acc.open(unixsock(), ec);
    if (ec) return failure("socket", ec);
    acc.bind(unixsock::endpoint(address), ec);
    if (ec) return failure("bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failure("listen", ec);
    return OpenedAcceptor{std::move(acc), address};
  }
  if (net != "tcp" && net != "tcp4" && net != "tcp6") return failf("listen {}: unknown network {}", net, net);
  std::string host, port;
  if (!splitHostPort(address, host, port)) return failf("listen {} {}: address {}: missing port in address", net, address, address);
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(net == "tcp4" ? tcp::v4() : tcp::v6(), 0);
  } else {
    tcp::resolver resolver(io);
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
  tcp::acceptor acc(io);
  acc.open(ep.protocol(), ec);
  if (ec) return failure("socket", ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6() && net == "tcp6") acc.set_option(asio::ip::v6_only(true), ec);
  acc.bind(ep, ec);
  if (ec) return failure("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen", ec);
  std::string bound = endpointText(acc.local_endpoint(ec));
  return OpenedAcceptor{std::move(acc), std::move(bound)};
}

template <typename Protocol>
HttpListener<Protocol>::HttpListener(typename Protocol::acceptor acceptor, Admit admit, Failed failed)
    : acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      admit_(std::move(admit)),
      failed_(std::move(failed)) {}

template <typename Protocol>
void HttpListener<Protocol>::start() {
  acceptNext();
}

template <typename Protocol>
void HttpListener<Protocol>::close() {
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

template <typename Protocol>
void HttpListener<Protocol>::acceptNext() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, Socket socket) { accepted(ec, std::move(socket)); });
}

template <typename Protocol>
void HttpListener<Protocol>::accepted(const boost::system::error_code& ec, Socket socket) {
  if (closed_) return;
  if (ec) {
    // Running out of descriptors is passing; anything else ends serving.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == boost::system::errc::too_many_files_open_in_system) {
      if (!paused_) {
        paused_ = true;
        logf("HTTP server cannot accept connections for now: {}", lowerErrno(ec));
      }
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](const boost::system::error_code& e) {
        if (!e && !closed_) acceptNext();
      });
      return;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again)
      return acceptNext();
    return failed_(Error(fmt::format("accept: {}", lowerErrno(ec))));
  }
  if (paused_) {
    paused_ = false;
    logLine("HTTP server accepts connections again");
  }
  std::string remote = "@";
  if constexpr (std::is_same_v<Protocol, tcp>) {
    boost::system::error_code e2;
    remote = endpointText(socket.remote_endpoint(e2));
  }
  admit_(std::move(socket), std::move(remote));
  acceptNext();
}

template class HttpListener<tcp>;
template class HttpListener<unixsock>;

}  // namespace relvane::platform
