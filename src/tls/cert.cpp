// Key pairs from PEM and self-made server certificates.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/exceptions/exceptions.h"
#include "tls/internal.h"
#include "tls/tls.h"

namespace velkor::tls {

using common::exceptions::New;

// Owns both OpenSSL objects. The free calls accept null, so an Impl dropped half-filled on an
// early return is still released.
struct KeyPair::Impl {
  STACK_OF(X509)* chain = nullptr;  // leaf first
  EVP_PKEY* key = nullptr;
  ~Impl() {
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

KeyPair::~KeyPair() = default;
// Both getters lend their pointer without adding a reference, so the KeyPair must outlive its use.
// Index 0 exists because ParseKeyPair refuses an empty chain.
x509_st* KeyPair::Leaf() const { return sk_X509_value(impl_->chain, 0); }
evp_pkey_st* KeyPair::Key() const { return impl_->key; }

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads text in place without copying it, so text must outlive the BIO.
BioPtr MemBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// Chain needs the DER of one type "CERTIFICATE" block or more; the key a
// "PRIVATE KEY" (PKCS #8), "RSA PRIVATE KEY" or "EC PRIVATE KEY" block.
Result<std::shared_ptr<const KeyPair>> ParseKeyPair(std::string_view certificate_pem, std::string_view key_pem) {
  auto impl = std::make_unique<KeyPair::Impl>();
  impl->chain = sk_X509_new_null();
  BioPtr cb = MemBio(certificate_pem);
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, x);
  // The read that ends the loop leaves an entry in OpenSSL's error queue, which a later failure
  // report could pick up as its own.
  ERR_clear_error();  // the end of the text
  if (sk_X509_num(impl->chain) == 0) return New("tls: failed to find any PEM data in certificate input");
  BioPtr kb = MemBio(key_pem);
  impl->key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!impl->key) {
    ERR_clear_error();
    return New("tls: failed to find any PEM data in key input");
  }
  // Only the first certificate is compared with the key, so the leaf has to come first in the PEM
  // text.
  if (X509_check_private_key(sk_X509_value(impl->chain, 0), impl->key) != 1) {
    ERR_clear_error();
    return New("tls: private key does not match public key");
  }
  std::shared_ptr<KeyPair> pair(new KeyPair());
  pair->impl_ = std::move(impl);
  return std::shared_ptr<const KeyPair>(std::move(pair));
}

Result<CertificatePEM> GenerateCertificate(x509_st* parent, evp_pkey_st* parent_key, const common::ntp::TimeFunc& time,
                                           std::string_view server_name, runtime::WallTime expire) {
  // With neither argument the certificate is self-signed; with both, parent gives the issuer name
  // and parent_key the signature.
  if ((parent == nullptr) != (parent_key == nullptr)) return New("tls: a parent certificate needs its key");
  runtime::WallTime now = time ? time() : runtime::SystemClock().Wall();
  auto seconds = [](runtime::WallTime t) {
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };

  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return internal::SSLError("generate key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owner(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509* x = cert.get();

  // Version numbers start at zero, so 2 means X.509 v3, which extensions need. From here ok
  // carries the first failure: later guarded steps are skipped, and one check after signing
  // reports it.
  bool ok = X509_set_version(x, 2) == 1;
  // Serial: a random number below 2^128.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  ok = ok && BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
       BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr;
  // Validity starts an hour early, so a client whose clock is up to an hour slow still accepts the
  // certificate.
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(x), seconds(now) - 3600) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(x), seconds(expire)) != nullptr;
  ok = ok && X509_set_pubkey(x, key) == 1;

  X509_NAME* subject = X509_get_subject_name(x);
  std::string name(server_name);
  // OpenSSL limits CN to 64 characters, so a longer server name fails here. The subject is filled
  // before the issuer is set because a self-signed certificate copies its issuer from it.
  ok = ok && X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(name.data()),
                                        static_cast<int>(name.size()), -1, 0) == 1;
  ok = ok && X509_set_issuer_name(x, parent ? X509_get_subject_name(parent) : subject) == 1;

  // The one name is the server name: an IP address for an address literal
  // (clients check those against IP names only), else a DNS name, empty or not.
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* dns = GENERAL_NAME_new();
  if (ASN1_OCTET_STRING* ip = name.empty() ? nullptr : a2i_IPADDRESS(name.c_str())) {
    GENERAL_NAME_set0_value(dns, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size()));
    GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  }
  sk_GENERAL_NAME_push(names, dns);
  // The extension is encoded into x, so names can be freed at once; that also frees dns, which the
  // push handed over.
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);

  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  ASN1_BIT_STRING_set_bit(usage, 0, 1);  // digital signature
  ASN1_BIT_STRING_set_bit(usage, 2, 1);  // key encipherment
  ok = ok && X509_add1_ext_i2d(x, NID_key_usage, usage, 1, X509V3_ADD_DEFAULT) == 1;
  ASN1_BIT_STRING_free(usage);

  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(NID_server_auth));
  ok = ok && X509_add1_ext_i2d(x, NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT) == 1;
  // Frees the stack alone: its one element is a shared object from OpenSSL's built-in table.
  sk_ASN1_OBJECT_free(eku);

  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  bc->ca = 0;
  ok = ok && X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT) == 1;
  BASIC_CONSTRAINTS_free(bc);

  // Signing comes last because the signature covers the fields set above. Success returns the
  // signature length, hence the test for more than 0.
  ok = ok && X509_sign(x, parent_key ? parent_key : key, EVP_sha256()) > 0;
  if (!ok) return internal::SSLError("create certificate");

  BioPtr cout(BIO_new(BIO_s_mem()));
  BioPtr kout(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written as an unencrypted PRIVATE KEY block, a form
  // ParseKeyPair reads.
  if (PEM_write_bio_X509(cout.get(), x) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(kout.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return internal::SSLError("encode certificate");
  }
  return CertificatePEM{BioText(cout.get()), BioText(kout.get())};
}

Result<std::shared_ptr<const KeyPair>> GenerateKeyPair(x509_st* parent, evp_pkey_st* parent_key,
                                                       const common::ntp::TimeFunc& time,
                                                       std::string_view server_name) {
  runtime::WallTime now = time ? time() : runtime::SystemClock().Wall();
  // One fixed instant serves both ends of the validity: 12:00 gives 11:00 to 13:00.
  common::ntp::TimeFunc fixed = [now] { return now; };
  auto pem = GenerateCertificate(parent, parent_key, fixed, server_name, now + std::chrono::hours(1));
  if (!pem.Ok()) return pem.Err();
  // The resulting chain holds the new certificate alone; parent is not added to it.
  return ParseKeyPair(pem->certificate, pem->key);
}

}  // namespace velkor::tls
