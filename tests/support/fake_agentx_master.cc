#include "support/fake_agentx_master.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "agentx/pdu/range.h"

namespace relvane::testing {

using agentx::pdu::Bytes;

FakeAgentXMaster::FakeAgentXMaster(Transport transport)
    : transport_(transport), path_((dir_.path() / "master").string()) {
  Listen();
}

FakeAgentXMaster::~FakeAgentXMaster() {
  for (int fd : kept_) ::close(fd);
  kept_.clear();
  connFd_ = -1;
  StopListening();
}

std::string FakeAgentXMaster::net() const {
  switch (transport_) {
    case Transport::kUnix: return "unix";
    case Transport::kTCP4: return "tcp4";
    case Transport::kTCP6: return "tcp6";
  }
  return "unix";
}

std::string FakeAgentXMaster::address() const {
  switch (transport_) {
    case Transport::kUnix: return path_;
    case Transport::kTCP4: return "127.0.0.1:" + std::to_string(port_);
    case Transport::kTCP6: return "[::1]:" + std::to_string(port_);
  }
  return path_;
}

void FakeAgentXMaster::Listen() {
  if (listenFd_ >= 0) return;
  int fd = -1;
  if (transport_ == Transport::kUnix) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return;
    }
  } else if (transport_ == Transport::kTCP4) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  } else {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port_));
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  }
  if (::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  listenFd_ = fd;
}

void FakeAgentXMaster::StopListening() {
  if (listenFd_ < 0) return;
  ::close(listenFd_);
  listenFd_ = -1;
  if (transport_ == Transport::kUnix) ::unlink(path_.c_str());
}

bool FakeAgentXMaster::Accept(std::chrono::milliseconds timeout) {
  CloseConnection();
  if (listenFd_ < 0) return false;
  pollfd p{listenFd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  connFd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  return connFd_ >= 0;
}

bool FakeAgentXMaster::AcceptAnother(std::chrono::milliseconds timeout) {
  if (listenFd_ < 0) return false;
  pollfd p{listenFd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  if (connFd_ >= 0 && std::find(kept_.begin(), kept_.end(), connFd_) == kept_.end()) kept_.push_back(connFd_);
  kept_.push_back(fd);
  connFd_ = fd;
  return true;
}

void FakeAgentXMaster::Use(std::size_t n) { connFd_ = n < kept_.size() ? kept_[n] : -1; }

void FakeAgentXMaster::CloseConnection() {
  if (connFd_ < 0) return;
  ::close(connFd_);
  std::erase(kept_, connFd_);
  connFd_ = -1;
}

void FakeAgentXMaster::Send(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("fake master: send failed");
    done += static_cast<std::size_t>(n);
  }
}

bool FakeAgentXMaster::readExactly(std::uint8_t* dst, std::size_t n,
                                   std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{connFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t r = ::recv(connFd_, dst + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<FakeAgentXMaster::PDU> FakeAgentXMaster::Read(std::chrono::milliseconds timeout) {
  if (connFd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t head[agentx::pdu::Header::kSize];
  if (!readExactly(head, sizeof head, deadline)) return std::nullopt;
  PDU pdu;
  (void)pdu.header.UnmarshalBinary(agentx::pdu::ByteView(head, sizeof head));
  pdu.payload.resize(pdu.header.PayloadLength);
  if (!readExactly(pdu.payload.data(), pdu.payload.size(), deadline)) return std::nullopt;
  return pdu;
}

std::vector<std::uint8_t> FakeAgentXMaster::Raw(agentx::pdu::Type type, std::uint32_t sessionID,
                                                std::uint32_t transactionID, std::uint32_t packetID,
                                                const std::vector<std::uint8_t>& payload) {
  agentx::pdu::Header h;
  h.Type = type;
  h.SessionID = sessionID;
  h.TransactionID = transactionID;
  h.PacketID = packetID;
  h.PayloadLength = static_cast<std::uint32_t>(payload.size());
  Bytes out;
  h.AppendBinary(out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> FakeAgentXMaster::Response(std::uint32_t sessionID, std::uint32_t packetID,
                                                     std::uint16_t error,
                                                     const std::vector<std::uint8_t>& varbinds) {
  Bytes payload;
  agentx::pdu::putU32(payload, 0);
  agentx::pdu::putU16(payload, error);
  agentx::pdu::putU16(payload, 0);
  payload.insert(payload.end(), varbinds.begin(), varbinds.end());
  return Raw(agentx::pdu::TypeResponse, sessionID, 0, packetID, payload);
}

std::vector<std::uint8_t> FakeAgentXMaster::Request(agentx::pdu::Type type, std::uint32_t sessionID,
                                                    std::uint32_t transactionID, std::uint32_t packetID,
                                                    const std::vector<Range>& ranges) {
  Bytes payload;
  for (const auto& r : ranges) {
    agentx::pdu::Range range;
    range.From.SetIdentifier(r.from.empty() ? agentx::OID() : agentx::MustParseOID(r.from));
    range.From.SetInclude(r.include);
    range.To.SetIdentifier(r.to.empty() ? agentx::OID() : agentx::MustParseOID(r.to));
    (void)range.AppendBinary(payload);
  }
  return Raw(type, sessionID, transactionID, packetID, payload);
}

}  // namespace relvane::testing
