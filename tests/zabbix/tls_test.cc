/*
 * Checks how describeTLSFailure turns a libcurl result code, an OpenSSL verify result, libcurl's
 * error text and the trust settings into one message for the operator. The table shows the order
 * of decisions: the code settles whether the failure concerns certificates, then the verify result
 * or the text picks the cause, and the text is appended only where it fits.
 */
#include "zabbix/tls.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace relvane::zabbix {
namespace {

const char* const kUnknownCA =
    "certificate not trusted (unknown CA; set ZabbixAPI.CAFile to the PEM file of the CA that issued it, "
    "or add that CA to the system store)";
// The path is part of the expected text and has to match the CAFile of the trust value used in the
// test.
const char* const kUnknownToCAFile =
    "certificate not trusted (unknown CA; no CA in ZabbixAPI.CAFile /etc/relvane/ca.pem issued it)";
const char* const kMismatch =
    "certificate name mismatch (it is not issued for the host named in ZabbixAPI.Endpoint; use a name the "
    "certificate carries)";
const char* const kExpired =
    "certificate expired (the server's certificate or a CA above it is past its end date; renew it, or check "
    "this machine's clock)";

// Builds the form expected when libcurl's text is kept: the cause, a colon, then the detail.
std::string with(const char* cause, const char* detail) { return std::string(cause) + ": " + detail; }

TEST(TLSFailure, SaysWhichCertificateProblem) {
  // No CAFile set stands for the system store. It changes the advice for an unknown CA, and the
  // wording when the trust anchors cannot be loaded.
  const TLSTrust system{};
  const TLSTrust own{"/etc/relvane/ca.pem"};
  const char* const issuer = "SSL certificate problem: unable to get local issuer certificate";
  const char* const expired = "SSL certificate problem: certificate has expired";
  const char* const altName = "SSL: no alternative certificate subject name matches target host name 'localhost'";
  const char* const subject = "SSL: certificate subject name 'zbx' does not match target host name 'localhost'";
  // libcurl keeps the first error text of a transfer: a dead kept-alive
  // connection's, though the fresh one then failed verification.
  const char* const stale = "Send failure: Broken pipe";
  // An empty want means the function must return nothing, leaving the caller with libcurl's own
  // text. The verify value alone is never enough: 20 with a timeout and 10 with CURLE_OK both
  // expect nothing. An empty detail must leave no trailing colon. The stale text must not be
  // appended: with verify 10 the result is the bare expiry message, and with verify 1 the general
  // "certificate not accepted".
  struct Case {
    int code;
    long verify;
    std::string detail;
    TLSTrust trust;
    std::optional<std::string> want;
  } cases[] = {
      // OpenSSL's verdicts as libcurl passes them on (X509_V_ERR_*).
      {CURLE_PEER_FAILED_VERIFICATION, 20, issuer, system, with(kUnknownCA, issuer)},
      {CURLE_PEER_FAILED_VERIFICATION, 20, issuer, own, with(kUnknownToCAFile, issuer)},
      {CURLE_PEER_FAILED_VERIFICATION, 18, "", system, kUnknownCA},
      {CURLE_PEER_FAILED_VERIFICATION, 19, "", system, kUnknownCA},
      {CURLE_PEER_FAILED_VERIFICATION, 2, "", system, kUnknownCA},
      {CURLE_PEER_FAILED_VERIFICATION, 21, "", system, kUnknownCA},
      {CURLE_PEER_FAILED_VERIFICATION, 10, expired, own, with(kExpired, expired)},
      {CURLE_PEER_FAILED_VERIFICATION, 10, stale, own, kExpired},
      {CURLE_PEER_FAILED_VERIFICATION, 9, "", system,
       "certificate not yet valid (its start date is still to come; check this machine's clock)"},
      {CURLE_PEER_FAILED_VERIFICATION, 23, "", system, "certificate revoked (its CA has withdrawn it)"},
      // libcurl checks the name itself and says so only in its text.
      {CURLE_PEER_FAILED_VERIFICATION, 1, altName, own, with(kMismatch, altName)},
      {CURLE_PEER_FAILED_VERIFICATION, 0, subject, system, with(kMismatch, subject)},
      {CURLE_PEER_FAILED_VERIFICATION, 62, "", system, kMismatch},
      {CURLE_PEER_FAILED_VERIFICATION, 64, "", system, kMismatch},
      {CURLE_PEER_FAILED_VERIFICATION, 1, stale, system, "certificate not accepted"},
      {CURLE_PEER_FAILED_VERIFICATION, 1, "SSL: public key does not match pinned public key", system,
       "certificate not accepted: SSL: public key does not match pinned public key"},
      // The trust anchors themselves cannot be used.
      {CURLE_SSL_CACERT_BADFILE, 0, "error setting certificate file: /etc/relvane/ca.pem", own,
       "cannot load ZabbixAPI.CAFile /etc/relvane/ca.pem: error setting certificate file: /etc/relvane/ca.pem"},
      {CURLE_SSL_CACERT_BADFILE, 0, "", system, "cannot load the system's CA store"},
      // Not about the certificate: libcurl's text is enough.
      {CURLE_COULDNT_CONNECT, 0, "Failed to connect to 127.0.0.1 port 1: Connection refused", system, std::nullopt},
      {CURLE_OPERATION_TIMEDOUT, 20, "Operation timed out", system, std::nullopt},
      {CURLE_SSL_CONNECT_ERROR, 0, "error:0A00010B:SSL routines::wrong version number", system, std::nullopt},
      {CURLE_OK, 10, "", system, std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares optionals, so a missing message and an empty one count as different; the inputs are
    // printed because the rows have no names.
    EXPECT_EQ(describeTLSFailure(c.code, c.verify, c.detail, c.trust), c.want)
        << "code " << c.code << ", verify " << c.verify << ", " << c.detail;
  }
}

}  // namespace
}  // namespace relvane::zabbix
