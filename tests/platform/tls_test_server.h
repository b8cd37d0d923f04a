#pragma once
// A TLS server on 127.0.0.1 with a freshly made self-signed certificate that
// no client trusts. It completes handshakes when it can and answers every
// request with "200 OK", so a client that skipped certificate checks would
// get through.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <atomic>
#include <ctime>
#include <stdexcept>
#include <string>

#include "tests/support/loopback_listener.h"

namespace velmora::testing {

class TlsTestServer {
 public:
  TlsTestServer() {
    gnutls_global_init();
    gnutls_x509_privkey_init(&key_);
    gnutls_x509_crt_init(&crt_);
    if (gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0)
      throw std::runtime_error("tls: key");
    const unsigned char serial[] = {1};
    const time_t now = time(nullptr);
    const std::string ip = "\x7f\x00\x00\x01";
    gnutls_x509_crt_set_version(crt_, 3);
    gnutls_x509_crt_set_serial(crt_, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt_, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt_, now + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt_, GNUTLS_OID_X520_COMMON_NAME, 0, "127.0.0.1", 9);
    gnutls_x509_crt_set_subject_alt_name(crt_, GNUTLS_SAN_IPADDRESS, ip.data(), ip.size(), GNUTLS_FSAN_SET);
    gnutls_x509_crt_set_key(crt_, key_);
    if (gnutls_x509_crt_sign2(crt_, crt_, key_, GNUTLS_DIG_SHA256, 0) < 0) throw std::runtime_error("tls: sign");
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_certificate_set_x509_key(cred_, &crt_, 1, key_);

    listener_.start([this](int c) { handle(c); });
  }
  ~TlsTestServer() {
    listener_.stop();
    gnutls_certificate_free_credentials(cred_);
    gnutls_x509_crt_deinit(crt_);
    gnutls_x509_privkey_deinit(key_);
    gnutls_global_deinit();
  }
  std::uint16_t port() const { return listener_.port(); }
  int handshakes() const { return handshakes_; }

 private:
  void handle(int c) {
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER);
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_transport_set_int(s, c);
    gnutls_handshake_set_timeout(s, 5000);
    int rc;
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc == 0) {
      ++handshakes_;
      char buf[4096];
      gnutls_record_recv(s, buf, sizeof buf);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      gnutls_record_send(s, reply.data(), reply.size());
      gnutls_bye(s, GNUTLS_SHUT_WR);
    }
    gnutls_deinit(s);
  }

  gnutls_x509_privkey_t key_{};
  gnutls_x509_crt_t crt_{};
  gnutls_certificate_credentials_t cred_{};
  std::atomic<int> handshakes_{0};
  velmora::test::LoopbackListener listener_{"tls"};
};

}  // namespace velmora::testing
