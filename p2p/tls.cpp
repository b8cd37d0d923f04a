/*
 * Turns a node's Ed25519 key into TLS 1.3 credentials built on raw public keys instead of
 * certificates, and makes QUIC sessions from them. Identity::create builds the priorities and
 * credentials once; new_session then attaches the same pair to each session, so the Identity must
 * outlive its sessions. After the handshake, peer_key reads the other end's key out of the
 * session, and alert_name turns TLS alert numbers into text for messages.
 */
#include "p2p/tls.h"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

namespace velmora::p2p::tls {

namespace {

Error gnutls_error(const char* what, int rv) { return Error(std::string(what) + ": " + gnutls_strerror(rv)); }

// Matches exactly and case-sensitively, so "x25519" gives nullptr, which create() reports as an
// unavailable group.
const char* group_token(const std::string& name) {
  if (name == "X25519") return "+GROUP-X25519";
  if (name == "secp256r1") return "+GROUP-SECP256R1";
  if (name == "secp384r1") return "+GROUP-SECP384R1";
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<Identity>> Identity::create(const NodeKey& key, const std::vector<std::string>& groups) {
  if (groups.empty()) return Error("no key-exchange group configured");
  // "-GROUP-ALL" comes last here so that only the groups appended below are enabled, in order of
  // preference. With {"X25519", "secp256r1"} the string goes on ":+GROUP-X25519:+GROUP-SECP256R1".
  std::string prio =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
      "-SIGN-ALL:+SIGN-EDDSA-ED25519:-GROUP-ALL";
  for (const auto& g : groups) {
    const char* tok = group_token(g);
    if (!tok) {
      if (g == "X25519MLKEM768") {
        return Error("постквантовая группа обмена ключами X25519MLKEM768 недоступна в этой сборке");
      }
      return Error("группа обмена ключами " + g + " недоступна в этой сборке");
    }
    prio += ":";
    prio += tok;
  }
  // Raw keys become the only credential type in both directions. Compatibility mode is turned off
  // because QUIC forbids it.
  prio += ":-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

  // Owning the handles from here on means that an early return frees prio_ and cred_ through the
  // destructor; only priv and pub need freeing by hand.
  std::shared_ptr<Identity> id(new Identity());
  const char* errpos = nullptr;
  int rv = gnutls_priority_init(&id->prio_, prio.c_str(), &errpos);
  if (rv != 0) return gnutls_error("TLS priorities", rv);
  rv = gnutls_certificate_allocate_credentials(&id->cred_);
  if (rv != 0) return gnutls_error("TLS credentials", rv);

  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  // An Ed25519 public key is a single 32-byte value, so it goes in as x and the y argument is null
  // in both imports.
  gnutls_datum_t x{const_cast<unsigned char*>(key.public_key.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.secret.data()), 32};
  if ((rv = gnutls_privkey_init(&priv)) != 0) return gnutls_error("TLS key", rv);
  if ((rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) != 0) {
    gnutls_privkey_deinit(priv);
    return gnutls_error("TLS key", rv);
  }
  if ((rv = gnutls_pubkey_init(&pub)) != 0 ||
      (rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) != 0) {
    gnutls_privkey_deinit(priv);
    if (pub) gnutls_pubkey_deinit(pub);
    return gnutls_error("TLS public key", rv);
  }
  gnutls_pcert_st* pcert = &id->pcert_;
  rv = gnutls_pcert_import_rawpk(pcert, pub, 0);  // takes over `pub`
  if (rv != 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return gnutls_error("TLS public key", rv);
  }
  // The credentials take over the certificate list and the key.
  rv = gnutls_certificate_set_key(id->cred_, nullptr, 0, pcert, 1, priv);
  // Success may be any non-negative value, so only a negative one is an error, unlike the calls
  // above.
  if (rv < 0) {
    gnutls_pcert_deinit(pcert);
    gnutls_privkey_deinit(priv);
    return gnutls_error("TLS key pair", rv);
  }
  // The one-entry list lives in the Identity, as long as the credentials.
  return id;
}

// Either handle can still be null when create() failed part way.
Identity::~Identity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (prio_) gnutls_priority_deinit(prio_);
}

// The caller owns the returned session and must end it with gnutls_deinit.
Result<gnutls_session_t> Identity::new_session(bool server, const std::vector<std::string>& alpns) const {
  gnutls_session_t s = nullptr;
  // Raw keys are negotiated only when enabled by flag, and QUIC does not use the EndOfEarlyData
  // message.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&s, flags);
  if (rv != 0) return gnutls_error("TLS session", rv);
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) {
    gnutls_deinit(s);
    return Error("TLS session: QUIC hooks failed");
  }
  if ((rv = gnutls_priority_set(s, prio_)) != 0 ||
      (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_)) != 0) {
    gnutls_deinit(s);
    return gnutls_error("TLS session", rv);
  }
  // Without this request a client would send no key and peer_key() would fail on the server.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  // GnuTLS copies the names, so `protos` and `alpns` need to live only until this call returns.
  // Mandatory ALPN makes the handshake fail when both sides share no protocol.
  rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
  if (rv != 0) {
    gnutls_deinit(s);
    return gnutls_error("TLS ALPN", rv);
  }
  return s;
}

// Needs a session whose handshake has got as far as the peer's key. It returns the key without
// comparing it with an expected one.
Result<PublicKey> peer_key(gnutls_session_t s) {
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return Error("the peer did not present a raw public key");
  }
  unsigned n = 0;
  // The returned list belongs to the session and must not be freed.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n != 1) return Error("the peer presented no key");
  gnutls_pubkey_t pk = nullptr;
  if (gnutls_pubkey_init(&pk) != 0) return Error("out of memory");
  // Starts as the error, so every failed check below falls through to the same cleanup and only a
  // full match replaces it.
  Result<PublicKey> out = Error("the peer's key is not an Ed25519 key");
  if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) == 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        PublicKey k{};
        std::memcpy(k.data(), x.data, 32);
        out = k;
      }
      // The export allocates x.data, so it is freed even when the curve or size did not match.
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  return out;
}

std::string alert_name(std::uint8_t alert) {
  switch (alert) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 45: return "certificate_expired";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    // Unlisted values keep their number: 49 gives "alert 49".
    default: return "alert " + std::to_string(alert);
  }
}

}  // namespace velmora::p2p::tls
