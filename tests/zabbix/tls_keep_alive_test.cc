// HTTPS calls one after another, each on a thread made for it, share one
// kept-alive TLS connection: one TCP connection and one handshake in all,
// not one per call. The server is made here (a throwaway self-signed
// certificate for 127.0.0.1, trusted through ZabbixAPI.CAFile's file).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "zabbix/transport.h"

namespace relvane::zabbix {
namespace {

// Runs a small TLS server in the test process and counts TCP connections, handshakes and requests.
// The constructor makes the certificate, listens and starts an accepting thread, which hands each
// accepted socket to a thread of its own running the request loop. The test writes the certificate
// out as the client's CA file, makes five calls in turn and compares the three counters. These are
// atomic because the server's threads raise them while the test's thread reads them. Shutdown must
// wake and join those threads before the sockets and the TLS context they use are released.
struct KeepAliveTLSServer {
  int listenFd = -1;
  int port = 0;
  SSL_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::atomic<int> connections{0};
  std::atomic<int> handshakes{0};
  std::atomic<int> requests{0};
  std::atomic<bool> stop{false};
  std::thread acceptor;
  std::mutex mu;  // guards the two below
  std::vector<int> open;
  std::vector<std::thread> servers;

  KeepAliveTLSServer() {
    ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the client closed fails, not the process
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name because the certificate signs itself.
    X509_set_issuer_name(cert, name);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // The signature covers the names, dates and extensions, so it has to come after all of them
    // are set.
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd, 8) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    // The bind left the port at 0, so the kernel picked a free one; getsockname has written it
    // back into addr.
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
  }
  ~KeepAliveTLSServer() {
    // The flag alone would not end a blocked accept4; the shutdown that follows makes it return an
    // error. Once the acceptor is joined, nothing adds to the two lists any more.
    stop = true;
    ::shutdown(listenFd, SHUT_RDWR);
    acceptor.join();
    {
      // The client keeps its connections: end them, so nothing outlives us.
      std::lock_guard lock(mu);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : servers) t.join();
    // Closed only after the serving threads are joined, so no thread can use a descriptor number
    // that has already been given out again.
    for (int fd : open) ::close(fd);
    ::close(listenFd);
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  bool writeCA(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = PEM_write_X509(f, cert) == 1;
    // Buffered data may reach the file only at fclose, so its result counts as well as the
    // write's.
    return std::fclose(f) == 0 && ok;
  }

  void acceptLoop() {
    while (!stop) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++connections;
      std::lock_guard lock(mu);
      open.push_back(fd);
      servers.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Answers every request on the connection until the client closes it.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes;
      std::string in;
      char buf[4096];
      while (true) {
        auto head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          // A match past the end of the head lies in the body and is ignored, and a missing header
          // means no body. The 16 skips "Content-Length: " itself.
          std::size_t body = cl == std::string::npos || cl > head ? 0 : std::stoul(in.substr(cl + 16));
          if (in.size() >= head + 4 + body) {
            // With head at 100 and a body of 40, this drops 144 bytes and keeps whatever follows
            // as the start of the next request.
            in.erase(0, head + 4 + body);
            ++requests;
            const std::string answer = R"({"jsonrpc":"2.0","result":"7.0.0","id":1})";
            std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(answer.size()) + "\r\n\r\n" + answer;
            if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
            continue;
          }
        }
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
    }
    // This does not close the socket, which SSL_set_fd leaves to the caller; the destructor does
    // that.
    SSL_free(ssl);
  }
};

TEST(TLSKeepAlive, CallsOneAfterAnotherShareOneHandshake) {
  KeepAliveTLSServer server;
  relvane::testing::TempDir dir;
  const std::string ca = (dir.path() / "ca.pem").string();
  ASSERT_TRUE(server.writeCA(ca));
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/api_jsonrpc.php";
  for (int i = 0; i < 5; ++i) {
    // Joining inside the loop keeps the calls from overlapping, so a second connection could not
    // be put down to two calls at once.
    std::thread([&] {
      auto answer = doPostRequest(url, "apiinfo.version", std::nullopt, std::chrono::seconds(20), "", TLSTrust{ca});
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->status, 200);
    }).join();
  }
  EXPECT_EQ(server.requests.load(), 5);
  EXPECT_EQ(server.connections.load(), 1);
  EXPECT_EQ(server.handshakes.load(), 1);
}

}  // namespace
}  // namespace relvane::zabbix
