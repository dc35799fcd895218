// Over TLS the client offers HTTP/1.1 only: HTTP/2 would send every header
// name in lower case, and Zabbix before 7.2.5 finds "Authorization" only as
// spelled. What the client offers is read from its TLS hello by a server
// made here (a throwaway self-signed certificate: the handshake need not
// succeed, the offer comes first).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "zabbix/transport.h"

namespace relvane::zabbix {
namespace {

struct HelloServer {
  int listenFd = -1;
  int port = 0;
  SSL_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string offered;  // the ALPN list of the client's hello, as sent
  bool sawHello = false;

  HelloServer() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_client_hello_cb(
        ctx,
        [](SSL* ssl, int*, void* arg) {
          auto* self = static_cast<HelloServer*>(arg);
          self->sawHello = true;
          const unsigned char* ext = nullptr;
          std::size_t len = 0;
          // The extension: a two-byte length, then the list.
          if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1 &&
              len >= 2)
            self->offered.assign(reinterpret_cast<const char*>(ext) + 2, len - 2);
          return SSL_CLIENT_HELLO_SUCCESS;
        },
        this);
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd, 4) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port = ntohs(addr.sin_port);
  }
  ~HelloServer() {
    ::close(listenFd);
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  // Takes one connection through the handshake as far as the client goes.
  void serveOne() {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    (void)SSL_accept(ssl);  // the client refuses the unknown certificate
    SSL_free(ssl);
    ::close(fd);
  }
};

TEST(TransportHTTPVersion, OffersOnlyHTTP11OverTLS) {
  HelloServer server;
  std::thread t([&] { server.serveOne(); });
  auto answer = doPostRequest("https://127.0.0.1:" + std::to_string(server.port) + "/api_jsonrpc.php",
                              "apiinfo.version", std::nullopt, std::chrono::seconds(20), "");
  t.join();
  EXPECT_FALSE(answer);  // a certificate nobody trusts
  ASSERT_TRUE(server.sawHello) << (answer ? "" : answer.error().text());
  EXPECT_EQ(server.offered, std::string("\x08http/1.1"));
}

}  // namespace
}  // namespace relvane::zabbix
