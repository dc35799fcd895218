// How the Zabbix endpoint's certificate is judged, and what a refused
// certificate means in words a user can act on. Verification of the peer's
// chain and of its host name is always on; the only choice is which CAs are
// trusted: the system store, or the PEM bundle of ZabbixAPI.CAFile instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relvane::zabbix {

struct TLSTrust {
  // PEM file of the CAs to trust instead of the system store; empty: the
  // system store.
  std::string caFile;
};

// The text of a failed HTTPS exchange that a user can act on, or nothing
// when the failure is not about the server's certificate. curlCode is
// libcurl's result code, verifyResult its CURLINFO_SSL_VERIFYRESULT
// (OpenSSL's X509_V_* code) and detail libcurl's own error text. The text
// begins with "certificate not trusted (unknown CA", "certificate name
// mismatch", "certificate expired", "certificate not yet valid",
// "certificate revoked", "certificate not accepted" or "cannot load", and
// ends with ": " and detail when detail speaks of TLS (libcurl keeps the
// first error of a transfer: after a dead kept-alive connection it still
// reads "Send failure", though the fresh connection failed verification).
std::optional<std::string> describeTLSFailure(int curlCode, long verifyResult, std::string_view detail,
                                              const TLSTrust& trust);

}  // namespace relvane::zabbix
