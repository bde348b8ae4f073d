/*
 * Builds a two-level certificate chain in memory and hands it back as PEM text: a self-signed CA,
 * then a server certificate signed with the CA's key. Both certificates take the same path:
 * new_cert fills in serial, validity, subject and public key, then sign sets the issuer, adds the
 * extensions and signs last, because the signature covers everything set before it. Keys,
 * certificates and BIOs sit in unique_ptrs, so an early return frees them. The CA's private key is
 * not part of the result, so nothing more can be signed by this CA once make_credentials returns.
 */
#include "testing/fake_service/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <initializer_list>
#include <memory>

namespace fake_service {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

base::Result<Key, std::string> new_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return std::unexpected("EVP_EC_gen");
  return key;
}

// Adds one extension written in OpenSSL's configuration syntax.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context gives OpenSSL the issuer and subject certificates, from which values such as
  // "hash" and "keyid:always" are computed. No configuration database is attached, so a value
  // can't refer to a section of one.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext appends (-1) a copy, so the extension made here is freed whether or not adding it
  // worked.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

base::Result<Cert, std::string> new_cert(EVP_PKEY* key, const char* common_name) {
  Cert cert(X509_new(), &X509_free);
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return std::unexpected("X509_new");
  // Clearing the top bit keeps the serial within 16 bytes: a DER integer that starts with 0xff
  // would need a leading zero byte to stay positive, while 0x7f needs none.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(common_name);
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions. The
  // start lies 3600 seconds back to tolerate a client clock that runs slightly behind.
  if (!serial_set || X509_set_version(cert.get(), 2) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1)
    return std::unexpected("certificate fields");
  return cert;
}

struct Extension {
  int nid;
  const char* value;
};

// Names the issuer, adds the extensions and signs `cert` with the issuer's key.
bool sign(X509* cert, X509* issuer, EVP_PKEY* issuer_key,
          std::initializer_list<Extension> extensions) {
  if (X509_set_issuer_name(cert, X509_get_subject_name(issuer)) != 1) return false;
  for (const Extension& extension : extensions)
    if (!add_extension(cert, issuer, extension.nid, extension.value)) return false;
  // X509_sign returns the signature's size, not 1, so success is any value but zero.
  return X509_sign(cert, issuer_key, EVP_sha256()) != 0;
}

// The PEM text that `write` puts into a memory BIO.
template <class Write>
base::Result<std::string, std::string> pem_of(const Write& write, const char* what) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || write(bio.get()) != 1) return std::unexpected(what);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied before `bio` is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

base::Result<Credentials, std::string> make_credentials() {
  Key ca_key = VM_TRY(new_key());
  Cert ca = VM_TRY(new_cert(ca_key.get(), "Velmora fake service CA"));
  // Passing `ca` as its own issuer makes it self-signed. Its key identifier must be in place
  // before the server certificate is signed, since "keyid:always" copies it from the issuer and
  // fails without one.
  if (!sign(ca.get(), ca.get(), ca_key.get(),
            {{NID_basic_constraints, "critical,CA:TRUE"},
             {NID_key_usage, "critical,keyCertSign,cRLSign"},
             {NID_subject_key_identifier, "hash"}}))
    return std::unexpected("the CA certificate");

  Key server_key = VM_TRY(new_key());
  Cert server = VM_TRY(new_cert(server_key.get(), "localhost"));
  if (!sign(server.get(), ca.get(), ca_key.get(),
            {{NID_basic_constraints, "critical,CA:FALSE"},
             {NID_key_usage, "critical,digitalSignature"},
             {NID_ext_key_usage, "serverAuth"},
             {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
             {NID_authority_key_identifier, "keyid:always"}}))
    return std::unexpected("the server certificate");

  Credentials credentials;
  credentials.ca_pem = VM_TRY(
      pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); }, "PEM_write_bio_X509"));
  credentials.server_cert_pem = VM_TRY(pem_of(
      [&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); }, "PEM_write_bio_X509"));
  credentials.server_key_pem = VM_TRY(pem_of(
      [&](BIO* bio) {
        // With no cipher given the key is written unencrypted, so loading it takes no passphrase.
        return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      "PEM_write_bio_PrivateKey"));
  return credentials;
}

}  // namespace fake_service
