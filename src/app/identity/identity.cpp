/*
 * Gets a synthetics station its identity: a private key, a signed certificate, a CA bundle and a
 * location ID, each stored in its own file. The constructor records in hasCertificates whether the
 * files exist; Check and Load both decide by that flag instead of looking at the disk again. Load
 * calls requestNewCertificate when the flag is false, and only a request that completes sets it.
 * Other installation types pass through Check and Load without any of this.
 */
#include "app/identity/identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "app/config/config.h"
#include "app/config/files.h"
#include "app/config/installation_paths.h"
#include "app/host/atomic_file.h"
#include "app/log/logger.h"
#include "csr/csr.h"

namespace kiv::identity {

namespace {

// Takes the oldest queued error, usually nearest the cause, and drops the rest so that a later
// failure does not report a stale one. Call it straight after the failed OpenSSL call.
std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    return "unknown OpenSSL failure";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

} // namespace

// Keeps a reference to the configuration, which must outlive this object. For other installation
// types hasCertificates stays false without a look at the disk.
Identity::Identity(config::Configuration &cfg,
                   std::function<api::SyntheticsApi *()> getSyntheticsApi)
    : ready(true), cfg_(cfg), getSyntheticsApi_(std::move(getSyntheticsApi)) {
  if (cfg_.type.synthetics) {
    hasCertificates = config::IdentityHasAllCerts(cfg_);
  }
}

// Exactly one of token and files must be present: a token alone allows a request, files alone are
// used as they are, and both or neither is an error. It belongs before Load, because a successful
// request sets hasCertificates and a token still configured would then count as a conflict.
bool Identity::Check() {
  if (!cfg_.type.synthetics) {
    return true;
  }
  bool token = !cfg_.station.oneTimeToken.empty();
  if (!token && !hasCertificates) {
    log::Get().Error("no identity certificates found and no one-time-token provided");
    return false;
  }
  if (token && hasCertificates) {
    log::Get().Error("identity certificates already present and one-time-token provided; if you "
                     "want to generate new "
                     "certificates delete the %s directory first",
                     config::InstallationFile(cfg_, cfg_.identity.path));
    return false;
  }
  return true;
}

bool Identity::Load() {
  if (hasCertificates) {
    return true;
  }
  if (cfg_.type.synthetics) {
    return requestNewCertificate();
  }
  log::Get().Debug("not loading identity certificate - non synthetics installation");
  return true;
}

// `failure` is a log format whose single %s receives the reason. With applicationOwned false no
// owner is passed on at all.
bool Identity::writeFile(const std::string &path, const std::string &content, mode_t mode,
                         bool keepMode, const char *failure, bool applicationOwned) {
  std::string why;
  // The directory belongs to the application user: the owner goes on the open file, because by
  // the time a chown by name ran, that user could have put a link to any file in its place.
  std::optional<host::FileOwner> owner;
  if (applicationOwned) {
    owner = host::FileOwner{static_cast<uid_t>(cfg_.application.userId),
                            static_cast<gid_t>(cfg_.application.groupId)};
  }
  if (!host::WriteFileAtomic(path, content, mode,
                             keepMode ? host::ModePolicy::KeepExisting : host::ModePolicy::Exact,
                             &why, owner)) {
    log::Get().Error(failure, why);
    return false;
  }
  return true;
}

// The key is saved before the API is asked to sign, so a disk that refuses it ends the run without
// a certificate being issued for a lost key. A failure further on leaves the files already written
// in place.
bool Identity::requestNewCertificate() {
  auto &logger = log::Get();
  logger.Debug("requesting new station identity certificates");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  if (!key) {
    logger.Error("cannot generate identity private key: %s", OpenSslReason());
    return false;
  }
  // The key is written as unencrypted PKCS#8 PEM text, so the file's mode is what protects it.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!p8 || !bio || PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio.get(), p8.get()) != 1) {
    logger.Error("cannot convert private key to DER format: %s", OpenSslReason());
    return false;
  }
  char *data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, which has no terminating zero: the copy
  // needs the length and must be made while `bio` lives.
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string keyPem(data, static_cast<size_t>(len));
  std::string keyPath = config::GetIdentityFilePath(cfg_, cfg_.identity.key);
  // Always 0600: an older key file that others could read must not pass its mode on.
  if (!writeFile(keyPath, keyPem, 0600, false, "identity private key not saved to disk: %s")) {
    return false;
  }
  csr::Result request = csr::Generate(
      key.get(), csr::Options{"synthetics-workload", {}, csr::SignatureAlgorithm::Default});
  if (request.error) {
    logger.Error("failed to create CSR request: %s", request.error.text);
    return false;
  }
  api::SyntheticsApi *syntheticsApi = getSyntheticsApi_ ? getSyntheticsApi_() : nullptr;
  if (syntheticsApi == nullptr) {
    return false;
  }
  api::IdentityCsrResponse answer = syntheticsApi->CsrRequest(request.pem);
  if (answer.svid_cert_pem.empty()) {
    logger.Error("cannot unpack the identity certificate");
    return false;
  }
  cfg_.station.locationId = answer.si_id;
  if (answer.si_id.empty()) {
    logger.Error("the location ID is empty");
    return false;
  }
  if (!writeFile(config::GetIdentityFilePath(cfg_, cfg_.identity.location), answer.si_id, 0644,
                 true, "station identity file not saved to disk: %s", false)) {
    return false;
  }
  logger.Info("station identity file saved to disk");
  std::string certPath = config::GetIdentityFilePath(cfg_, cfg_.identity.cert);
  if (!writeFile(certPath, answer.svid_chain_pem, 0644, true,
                 "identity certificate not saved to disk: %s")) {
    return false;
  }
  logger.Info("signed certificate saved to disk, valid until %s", answer.svid_not_after);
  std::string caPath = config::GetIdentityFilePath(cfg_, cfg_.identity.ca);
  if (!writeFile(caPath, answer.gateway_trust_bundle_pem, 0644, true,
                 "identity CA bundle not saved to disk: %s")) {
    return false;
  }
  logger.Info("trusted CA bundle saved to disk");
  if (!syntheticsApi->PrepareHttpClient()) {
    logger.Error("cannot use the received certificates to communicate with Synthetics API");
    return false;
  }
  // Set last, so that after any earlier failure the next Load in this process makes a new request.
  hasCertificates = true;
  return true;
}

// A missing configuration is not remembered, so a later call tries again. The API object is
// fetched through the callback only when a request needs it.
Identity *Get() {
  static std::unique_ptr<Identity> instance;
  if (!instance) {
    config::Configuration *cfg = config::Get();
    if (cfg == nullptr) {
      return nullptr;
    }
    instance = std::make_unique<Identity>(*cfg, [] { return api::GetSyntheticsApi(); });
  }
  return instance.get();
}

} // namespace kiv::identity
