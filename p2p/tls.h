#pragma once
// TLS 1.3 identity for QUIC connections: the node's Ed25519 key as an RFC 7250
// raw public key, on both sides, over GnuTLS.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "rt/result.h"

namespace velmora::p2p::tls {

// Credentials and priorities shared by every session of one endpoint.
class Identity {
 public:
  // groups: key-exchange group names in preference order ("X25519",
  // "secp256r1", "secp384r1"); an unknown or unavailable one is an error.
  static Result<std::shared_ptr<Identity>> create(const NodeKey& key, const std::vector<std::string>& groups);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // A new session for one connection, ready for ngtcp2's crypto hooks.
  // `alpns` are offered (client) or accepted (server); a server demands a
  // client key. The verify callback is installed by the caller.
  Result<gnutls_session_t> new_session(bool server, const std::vector<std::string>& alpns) const;

 private:
  Identity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t prio_ = nullptr;
  gnutls_pcert_st pcert_{};  // owned by cred_ once set
};

// The peer's Ed25519 key from a session's raw public key (an error unless the
// peer sent exactly one raw Ed25519 key).
Result<PublicKey> peer_key(gnutls_session_t s);

// The TLS alert's name ("no_application_protocol", ...), or "alert {n}".
std::string alert_name(std::uint8_t alert);

}  // namespace velmora::p2p::tls
