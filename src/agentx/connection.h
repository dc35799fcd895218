// A stream connection to the master agent over a unix socket or TCP, with a
// buffered reader. Writes never raise SIGPIPE: a peer that went away is an
// ordinary write error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agentx/pdu/wire.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace relvane::agentx {

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  // Writes all bytes in one go (retrying short writes); one writer at a
  // time, so PDUs of several threads never interleave.
  Status WriteAll(pdu::ByteView data) EXCLUDES(writeMu_);
  // Wakes any blocked reader with end of stream; the fd stays open until
  // the last holder lets go.
  void Shutdown();

 private:
  int fd_;
  platform::Mutex writeMu_;  // one writer on fd_ at a time; a leaf
};

// Connects over "unix" (a socket path) or "tcp", "tcp4", "tcp6" ("host:port",
// "[v6]:port"). Writes block at most sendTimeout. Errors read
// "dial <net> <address>: <reason>", of kind kUnavailable when the master
// agent could not be reached.
Result<std::shared_ptr<Connection>> Dial(std::string_view net, std::string_view address,
                                         std::chrono::nanoseconds sendTimeout);

// Reads a connection through a 4096-byte buffer, so bytes that arrive
// together for several PDUs are all kept.
class BufferedReader {
 public:
  enum class Outcome { kOK, kEndOfStream, kReset, kOther };
  struct ReadStatus {
    Outcome outcome = Outcome::kOK;
    std::string message;  // for kOther, and "EOF"/"unexpected EOF"/reset text
    bool ok() const { return outcome == Outcome::kOK; }
  };

  explicit BufferedReader(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  // Fills dst with exactly n bytes. End of stream before the first byte is
  // "EOF", after it "unexpected EOF"; both count as kEndOfStream.
  ReadStatus ReadFull(std::uint8_t* dst, std::size_t n);
  // Reads and drops n bytes.
  ReadStatus Skip(std::size_t n);

 private:
  ReadStatus fill();

  std::shared_ptr<Connection> conn_;
  std::uint8_t buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace relvane::agentx
