/*
 * Both fakes build a FakeHttpServer around a responder that composes replies from member fields,
 * which the setters change under the same mutex. The update fake makes a fresh Ed25519 key pair
 * when constructed, before its server exists, and signs anew for each manifest request, so a
 * setter affects the next request and not replies already given. Signing and key generation are
 * free functions over raw 32-byte strings, and they throw when OpenSSL refuses. The analytics fake
 * is simpler: it gives its one configured reply to whatever is asked.
 */
#include "fakes/fake_update_server.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/text.hpp"

namespace kestrin::fakes {

namespace {

std::string sign(const std::string& raw_private, std::string_view data) {
  // Yields null if the raw key is not exactly 32 bytes long; the check of key below turns that
  // into the exception.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_private.data()),
      raw_private.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The && chain stops at the first failure, so a null key or context never reaches the signing
  // calls. Ed25519 hashes internally, hence the null digest and the one-shot EVP_DigestSign
  // instead of update calls.
  const bool ok =
      key != nullptr && ctx != nullptr &&
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Freed before the throw so that a failure leaks nothing; both functions accept null.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  sig.resize(len);
  return sig;
}

// Returns the raw private key first and the raw public key second; callers depend on that order.
std::pair<std::string, std::string> new_key_pair() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
  std::string priv(32, '\0'), pub(32, '\0');
  size_t priv_len = priv.size(), pub_len = pub.size();
  EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(priv.data()), &priv_len);
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &pub_len);
  EVP_PKEY_free(key);
  return {priv, pub};
}

}  // namespace

FakeUpdateServer::FakeUpdateServer() {
  std::tie(private_key_, public_key_) = new_key_pair();
  server_ =
      std::make_unique<FakeHttpServer>([this](const RecordedRequest& r) { return answer(r); });
}

// The responder captures this, so the server stops while the fields it reads are still alive.
FakeUpdateServer::~FakeUpdateServer() { server_->stop(); }

void FakeUpdateServer::offer(std::string version, std::string package, std::string platform) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
  package_ = std::move(package);
  platform_ = std::move(platform);
}
void FakeUpdateServer::set_bad_signature(bool bad) {
  std::lock_guard lock(mu_);
  bad_signature_ = bad;
}
void FakeUpdateServer::set_signed_version(std::string version) {
  std::lock_guard lock(mu_);
  signed_version_ = std::move(version);
}
void FakeUpdateServer::set_manifest_status(int status) {
  std::lock_guard lock(mu_);
  manifest_status_ = status;
}
void FakeUpdateServer::set_slow_manifest(bool slow) {
  std::lock_guard lock(mu_);
  slow_ = slow;
}
void FakeUpdateServer::set_package_url(std::string url) {
  std::lock_guard lock(mu_);
  package_url_ = std::move(url);
}

std::string FakeUpdateServer::manifest_url() const { return server_->base_url() + "/manifest"; }
std::string FakeUpdateServer::package_url() const { return server_->base_url() + "/package"; }
std::string FakeUpdateServer::public_key_base64() const { return base64_encode(public_key_); }
std::string FakeUpdateServer::other_public_key_base64() {
  return base64_encode(new_key_pair().second);
}
size_t FakeUpdateServer::package_downloads() const { return downloads_.load(); }

// Runs with mu_ held throughout, so one reply never mixes old and new settings. Targets are
// compared whole: "/manifest?x=1" gets the 404.
std::optional<FakeReply> FakeUpdateServer::answer(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (r.target == "/package") {
    ++downloads_;
    return FakeReply::with_body(200, package_, "application/octet-stream");
  }
  if (r.target != "/manifest") return FakeReply::with_body(404, "not found");
  // Tested before the status, so a slow manifest stalls whatever status is set.
  if (slow_) {
    FakeReply stalled;
    stalled.stall = FakeReply::Stall::BeforeHead;
    return stalled;
  }
  if (manifest_status_ != 200) return FakeReply::with_body(manifest_status_, "update server fault");
  // With version_ "0.0.98" and signed_version_ "0.0.97", the signature covers "vexora-studio
  // update 0.0.97" while the manifest still says 0.0.98. A bad signature is a well-formed one over
  // longer bytes; the package served stays unchanged.
  const std::string signed_bytes = "vexora-studio update " +
                                   (signed_version_.empty() ? version_ : signed_version_) + "\n" +
                                   (bad_signature_ ? package_ + "tampered" : package_);
  nlohmann::json manifest = {
      {"version", version_},
      {"notes", "Faster starts"},
      {"pub_date", "2026-12-01T10:00:00Z"},
      {"platforms",
       {{platform_,
         {{"url", package_url_.empty() ? package_url() : package_url_},
          {"signature", base64_encode(sign(private_key_, signed_bytes))}}}}}};
  return FakeReply::with_body(200, manifest.dump(), "application/json");
}

FakeAnalyticsCollector::FakeAnalyticsCollector()
    : server_(std::make_unique<FakeHttpServer>([this](const RecordedRequest&) {
        std::lock_guard lock(mu_);
        return std::optional<FakeReply>(FakeReply::with_body(status_, body_, "application/json"));
      })) {}

void FakeAnalyticsCollector::set_status(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::string FakeAnalyticsCollector::endpoint() const { return server_->base_url() + "/2/httpapi"; }

}  // namespace kestrin::fakes
