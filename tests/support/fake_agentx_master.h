// A scripted AgentX master agent: a listening socket (unix in a temp dir, or
// TCP on loopback) whose single connection the test drives byte by byte.
// Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agentx/pdu/header.h"
#include "agentx/pdu/wire.h"
#include "support/temp_dir.h"

namespace relvane::testing {

class FakeAgentXMaster {
 public:
  enum class Transport { kUnix, kTCP4, kTCP6 };
  struct PDU {
    agentx::pdu::Header header;
    std::vector<std::uint8_t> payload;
  };
  // A search range for the request builders: start, end, include flag.
  struct Range {
    std::string from;
    std::string to;
    bool include = false;
  };

  explicit FakeAgentXMaster(Transport transport = Transport::kUnix);
  ~FakeAgentXMaster();
  FakeAgentXMaster(const FakeAgentXMaster&) = delete;
  FakeAgentXMaster& operator=(const FakeAgentXMaster&) = delete;

  // What a Client needs: Net and Address.
  std::string net() const;
  std::string address() const;
  // False when listening failed (e.g. no IPv6 on this machine).
  bool listening() const { return listenFd_ >= 0; }

  // Takes the next connection (closing the current one).
  bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Takes the next connection as well, keeping the others open (a daemon
  // opens one per subtree); it becomes the current one. Use picks the
  // current one among them by the order they were taken in.
  bool AcceptAnother(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Use(std::size_t n);
  // Writes raw bytes on the current connection.
  void Send(const std::vector<std::uint8_t>& bytes);
  // Reads the next whole PDU.
  std::optional<PDU> Read(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Drops the current connection (the client sees end of stream).
  void CloseConnection();
  // Stops accepting connections (the socket path disappears) and restarts.
  void StopListening();
  void Listen();

  // A Response PDU carrying the error code (and optional raw varbinds).
  static std::vector<std::uint8_t> Response(std::uint32_t sessionID, std::uint32_t packetID,
                                            std::uint16_t error = 0,
                                            const std::vector<std::uint8_t>& varbinds = {});
  // A request of the given type with search ranges (Get, GetNext, TestSet...).
  static std::vector<std::uint8_t> Request(agentx::pdu::Type type, std::uint32_t sessionID,
                                           std::uint32_t transactionID, std::uint32_t packetID,
                                           const std::vector<Range>& ranges);
  // A header followed by the payload bytes as given.
  static std::vector<std::uint8_t> Raw(agentx::pdu::Type type, std::uint32_t sessionID,
                                       std::uint32_t transactionID, std::uint32_t packetID,
                                       const std::vector<std::uint8_t>& payload);

 private:
  bool readExactly(std::uint8_t* dst, std::size_t n, std::chrono::steady_clock::time_point deadline);

  Transport transport_;
  TempDir dir_;
  std::string path_;
  int port_ = 0;
  int listenFd_ = -1;
  int connFd_ = -1;
  std::vector<int> kept_;  // by AcceptAnother, in order
};

}  // namespace relvane::testing
