#include "zabbix/tls.h"

#include <curl/curl.h>
#include <fmt/format.h>

namespace relvane::zabbix {
namespace {

// OpenSSL's X509_V_ERR_* codes as libcurl reports them; named here so this
// file needs no OpenSSL header.
enum X509Verify : long {
  kUnableToGetIssuerCert = 2,
  kCertNotYetValid = 9,
  kCertHasExpired = 10,
  kDepthZeroSelfSigned = 18,
  kSelfSignedInChain = 19,
  kUnableToGetIssuerCertLocally = 20,
  kUnableToVerifyLeafSignature = 21,
  kCertRevoked = 23,
  kHostnameMismatch = 62,
  kIPAddressMismatch = 64,
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

// libcurl checks the host name itself after the handshake and reports it
// only in its text.
bool nameMismatchText(std::string_view detail) {
  return contains(detail, "subject name") || contains(detail, "does not match target host name");
}

std::string unknownCA(const TLSTrust& trust) {
  if (trust.caFile.empty()) {
    return "certificate not trusted (unknown CA; set ZabbixAPI.CAFile to the PEM file of the CA "
           "that issued it, or add that CA to the system store)";
  }
  return fmt::format("certificate not trusted (unknown CA; no CA in ZabbixAPI.CAFile {} issued it)",
                     trust.caFile);
}

std::optional<std::string> cause(int curlCode, long verifyResult, std::string_view detail, const TLSTrust& trust) {
  if (curlCode == CURLE_SSL_CACERT_BADFILE) {
    if (trust.caFile.empty()) return "cannot load the system's CA store";
    return fmt::format("cannot load ZabbixAPI.CAFile {}", trust.caFile);
  }
  if (curlCode != CURLE_PEER_FAILED_VERIFICATION) return std::nullopt;
  switch (verifyResult) {
    case kUnableToGetIssuerCert:
    case kDepthZeroSelfSigned:
    case kSelfSignedInChain:
    case kUnableToGetIssuerCertLocally:
    case kUnableToVerifyLeafSignature:
      return unknownCA(trust);
    case kCertHasExpired:
      return "certificate expired (the server's certificate or a CA above it is past its end date; "
             "renew it, or check this machine's clock)";
    case kCertNotYetValid:
      return "certificate not yet valid (its start date is still to come; check this machine's clock)";
    case kCertRevoked:
      return "certificate revoked (its CA has withdrawn it)";
    case kHostnameMismatch:
    case kIPAddressMismatch:
      break;
    default:
      if (!nameMismatchText(detail)) return "certificate not accepted";
  }
  return "certificate name mismatch (it is not issued for the host named in ZabbixAPI.Endpoint; "
         "use a name the certificate carries)";
}

bool aboutTLS(std::string_view detail) {
  return contains(detail, "SSL") || contains(detail, "TLS") || contains(detail, "certificate");
}

}  // namespace

std::optional<std::string> describeTLSFailure(int curlCode, long verifyResult, std::string_view detail,
                                              const TLSTrust& trust) {
  auto text = cause(curlCode, verifyResult, detail, trust);
  if (text && aboutTLS(detail)) *text += fmt::format(": {}", detail);
  return text;
}

}  // namespace relvane::zabbix
