#include "agentx/connection.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relvane::agentx {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

void setSendTimeout(int fd, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<int> dialUnix(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return failf("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("socket: {}", errnoText(errno));
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(Error(fmt::format("connect: {}", errnoText(err)), ErrorKind::kUnavailable));
  }
  return fd;
}

Result<int> dialTCP(std::string_view net, std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failf("missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return fail(Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)), ErrorKind::kUnavailable));
  std::string lastError = "no suitable address found";
  int fd = -1;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = fmt::format("socket: {}", errnoText(errno));
      continue;
    }
    int rcConnect;
    do {
      rcConnect = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rcConnect != 0 && errno == EINTR);
    if (rcConnect == 0) break;
    lastError = fmt::format("connect: {}", errnoText(errno));
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return fail(Error(lastError, ErrorKind::kUnavailable));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Status Connection::WriteAll(pdu::ByteView data) {
  platform::MutexLock lock(writeMu_);
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return failf("write: i/o timeout");
      return fail(Error(fmt::format("write: {}", errnoText(errno)), ErrorKind::kUnavailable));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void Connection::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Result<std::shared_ptr<Connection>> Dial(std::string_view net, std::string_view address,
                                         std::chrono::nanoseconds sendTimeout) {
  Result<int> fd;
  if (net == "unix") {
    fd = dialUnix(address);
  } else if (net == "tcp" || net == "tcp4" || net == "tcp6") {
    fd = dialTCP(net, address);
  } else {
    fd = failf("unknown network {}", net);
  }
  if (!fd) return fail(std::move(fd.error()).annotate(fmt::format("dial {} {}", net, address)));
  setSendTimeout(*fd, sendTimeout);
  return std::make_shared<Connection>(*fd);
}

BufferedReader::ReadStatus BufferedReader::fill() {
  while (true) {
    ssize_t n = ::recv(conn_->fd(), buf_, sizeof buf_, 0);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return {Outcome::kEndOfStream, "EOF"};
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return {Outcome::kReset, "read: connection reset by peer"};
    return {Outcome::kOther, fmt::format("read: {}", errnoText(errno))};
  }
}

BufferedReader::ReadStatus BufferedReader::ReadFull(std::uint8_t* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (pos_ == len_) {
      ReadStatus st = fill();
      if (!st.ok()) {
        if (st.outcome == Outcome::kEndOfStream && got > 0) st.message = "unexpected EOF";
        return st;
      }
    }
    std::size_t take = std::min(n - got, len_ - pos_);
    std::memcpy(dst + got, buf_ + pos_, take);
    pos_ += take;
    got += take;
  }
  return {};
}

BufferedReader::ReadStatus BufferedReader::Skip(std::size_t n) {
  while (n > 0) {
    if (pos_ == len_) {
      ReadStatus st = fill();
      if (!st.ok()) return st;
    }
    std::size_t take = std::min(n, len_ - pos_);
    pos_ += take;
    n -= take;
  }
  return {};
}

}  // namespace relvane::agentx
