#include "TestCertificates.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sim {
namespace {


struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct FileClose {
  void operator()(FILE* p) const { std::fclose(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Takes the earliest queued OpenSSL error and clears the rest, so a later failure does not report
// stale reasons.
void Check(bool ok, const std::string& what) {
  if (ok) return;
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error("test certificate: " + what + ": " + reason);
}

PkeyPtr NewKey() {
  // P-256 rather than RSA: generating it takes a millisecond, not a noticeable pause per start.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// A certificate for commonName and key, signed by issuer (itself when issuer is null) with
// issuerKey, valid from an hour ago (clocks of client and server may differ a little) for a day.
X509Ptr NewCertificate(const char* organisation, const char* commonName, EVP_PKEY* key, X509* issuer,
                       EVP_PKEY* issuerKey,
                       const std::vector<std::pair<int, const char*>>& extensions) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "certificate");
  X509* c = cert.get();
  Check(X509_set_version(c, X509_VERSION_3) == 1, "version");
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  // A random 63-bit serial keeps the value positive and within eight bytes.
  Check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) != nullptr,
        "serial number");
  // Starts one hour before now and ends 86400 seconds after now, so the certificate is valid for
  // 25 hours in total.
  Check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) && X509_gmtime_adj(X509_getm_notAfter(c), 86400),
        "validity");
  Check(X509_set_pubkey(c, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c);
  const auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text(organisation), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text(commonName), -1, -1, 0) == 1,
        "subject");
  // When issuer is null, the certificate names itself as issuer, which makes it self-signed.
  Check(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The public key must already be set, because "hash" computes the subject key identifier from
  // it. "keyid:always" copies the issuer's subject key identifier and fails if the issuer has
  // none, which is why the CA gets one.
  X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    Check(ext && X509_add_ext(c, ext.get(), -1) == 1, std::string("extension ") + value);
  }
  // Signing comes last, because the signature covers every field set above.
  Check(X509_sign(c, issuerKey, EVP_sha256()) > 0, "signature");
  return cert;
}

void WritePem(const std::string& path, const std::function<int(FILE*)>& write) {
  // The file closes when the pointer leaves scope, even when Check throws.
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "w"));
  Check(file && write(file.get()) == 1, "writing " + path);
}

}  // namespace

TestCertificates MakeTestCertificates(const std::filesystem::path& folder, const std::string& organisation) {
  const std::string authority = organisation + " authority";
  const PkeyPtr caKey = NewKey();
  const X509Ptr ca = NewCertificate(organisation.c_str(), authority.c_str(), caKey.get(), nullptr, caKey.get(),
                                    {{NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                     {NID_subject_key_identifier, "hash"}});
  const PkeyPtr key = NewKey();
  const X509Ptr cert = NewCertificate(organisation.c_str(), "127.0.0.1", key.get(), ca.get(), caKey.get(),
                                      {{NID_basic_constraints, "critical,CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, "serverAuth"},
                                       {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                       {NID_subject_key_identifier, "hash"},
                                       {NID_authority_key_identifier, "keyid:always"}});
  TestCertificates files{(folder / "ca.pem").string(), (folder / "server.pem").string(),
                         (folder / "server-key.pem").string()};
  // The PEM write functions return 1 on success, which WritePem requires. Files already written
  // stay if a later one fails.
  WritePem(files.caFile, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  WritePem(files.certFile, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  // The private key is written without a cipher or passphrase.
  WritePem(files.keyFile, [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return files;
}

std::string MakeCertificateFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place and creates the folder, so the returned string is the
  // folder that now exists.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the test certificates");
  return pattern;
}

}  // namespace sim
