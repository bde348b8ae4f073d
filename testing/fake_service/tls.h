// tls: the fake service's own certificate authority and the server certificate it signs.
#pragma once

#include <string>

#include "base/result.h"

namespace fake_service {

// PEM texts of a fresh CA certificate and of a server certificate with its key, signed by that CA
// for DNS:localhost and IP:127.0.0.1.
struct Credentials {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Makes new P-256 keys and certificates valid from an hour ago for thirty days. The error names
// the OpenSSL step that failed.
base::Result<Credentials, std::string> make_credentials();

}  // namespace fake_service
