// RSA keys and RSASSA-PKCS1-v1_5 / SHA-256 signatures.
//
// Key formats:
// - public keys travel as the X.509 SubjectPublicKeyInfo (DER) of the key,
//   wrapped in PEM labelled "RSA PUBLIC KEY" without headers; parsers accept
//   the SubjectPublicKeyInfo content whatever the label says;
// - private key files hold a PKCS#1 RSAPrivateKey in PEM ("RSA PRIVATE KEY").
//
// Nothing here throws, and malformed input of any kind (empty, truncated PEM,
// bad Base64, a PEM holding another key type) gives an error result. Every
// function leaves the calling thread's OpenSSL error queue empty, so errors
// never leak from one call into the next. Key handles are cheap to copy (they
// share one immutable key object) and may be used from several threads at
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace navo {

namespace crypto_internal {
struct KeyObject;  // owns the library's key object; defined in crypto.cc
struct Access;
}  // namespace crypto_internal

// An RSA public key. Always holds a key: absence is expressed with
// std::optional<RsaPublicKey>.
class RsaPublicKey {
 public:
  // Modulus as upper-case hexadecimal without leading zeros ("" on failure).
  std::string ModulusHex() const;
  // Modulus in decimal ("" on failure).
  std::string ModulusDecimal() const;
  // Public exponent; 0 when it cannot be read or does not fit in 64 bits.
  std::uint64_t Exponent() const;
  // Size of the modulus in bits.
  int Bits() const;
  // True when both handles hold the same public key (same modulus and exponent).
  bool operator==(const RsaPublicKey& other) const;

 private:
  friend struct crypto_internal::Access;
  explicit RsaPublicKey(std::shared_ptr<const crypto_internal::KeyObject> key);
  std::shared_ptr<const crypto_internal::KeyObject> key_;
};

// An RSA private key (with its public half). Always holds a key.
class RsaPrivateKey {
 public:
  // The public half. Shares the key object; never fails.
  RsaPublicKey PublicHalf() const;
  std::string ModulusHex() const;
  std::string ModulusDecimal() const;
  std::uint64_t Exponent() const;
  int Bits() const;

 private:
  friend struct crypto_internal::Access;
  explicit RsaPrivateKey(std::shared_ptr<const crypto_internal::KeyObject> key);
  std::shared_ptr<const crypto_internal::KeyObject> key_;
};

// Generates a two-prime RSA key of `bits` bits with public exponent 65537.
// nullopt with `error` set on failure (e.g. a size the library refuses).
std::optional<RsaPrivateKey> GenerateRsaKey(int bits, std::string& error);

// The public key as PEM: SubjectPublicKeyInfo DER under the label
// "RSA PUBLIC KEY", no headers, ending in a newline (459 bytes for a 2048-bit
// key). nullopt with `error` set when the key cannot be encoded.
std::optional<std::string> PublicKeyPem(const RsaPublicKey& key, std::string& error);
std::optional<std::string> PublicKeyPem(const RsaPrivateKey& key, std::string& error);

// Outcome of ParsePublicKeyPem.
enum class PublicKeyParseStatus {
  kOk,
  kEmpty,                    // the text is empty
  kNoPemBlock,               // the text holds no well-formed PEM block
  kNotSubjectPublicKeyInfo,  // the first block's content is not a SubjectPublicKeyInfo
  kNotRsa,                   // a SubjectPublicKeyInfo of another key type
};

struct PublicKeyParseResult {
  PublicKeyParseStatus status = PublicKeyParseStatus::kEmpty;
  std::optional<RsaPublicKey> key;  // present exactly when status is kOk
  std::string error;                // cause, for logging; "" when kOk
};

// Parses the first well-formed PEM block of `text` (any label, headers
// ignored) as a SubjectPublicKeyInfo holding an RSA key. Trailing bytes after
// the DER structure make the content invalid. Text before the block and
// malformed blocks before it (bad Base64, missing or mismatched end line,
// empty body) are skipped.
PublicKeyParseResult ParsePublicKeyPem(std::string_view text);

// Outcome of ParsePrivateKeyPem.
enum class PrivateKeyParseStatus {
  kOk,
  kNoPemBlock,  // the bytes hold no well-formed PEM block
  kNotPkcs1,    // the first block's content is not a valid PKCS#1 RSA private key
};

struct PrivateKeyParseResult {
  PrivateKeyParseStatus status = PrivateKeyParseStatus::kNoPemBlock;
  // Label of the first PEM block (e.g. "RSA PRIVATE KEY"); set whenever a
  // block was found, so the caller can report a label other than the expected
  // one even though the key loaded.
  std::string label;
  std::optional<RsaPrivateKey> key;  // present exactly when status is kOk
  std::string error;                 // cause, for logging; "" when kOk
};

// The label a private key file is expected to carry.
inline constexpr std::string_view kRsaPrivateKeyLabel = "RSA PRIVATE KEY";

// Parses the first well-formed PEM block of a key file's bytes (found as in
// ParsePublicKeyPem) as a PKCS#1 RSAPrivateKey (DER), whatever its label. Content in another
// structure (PKCS#8, a public key), with trailing bytes, or whose numbers do not form a consistent
// key pair gives kNotPkcs1.
PrivateKeyParseResult ParsePrivateKeyPem(std::string_view bytes);

// The private key as PKCS#1 PEM labelled "RSA PRIVATE KEY" (a key file's
// content). nullopt with `error` set on failure.
std::optional<std::string> WritePrivateKeyPkcs1Pem(const RsaPrivateKey& key, std::string& error);

// RSASSA-PKCS1-v1_5 signature over the SHA-256 digest of `data` (deterministic;
// as long as the modulus, 256 bytes for a 2048-bit key). Empty with `error`
// set on failure.
std::vector<std::uint8_t> SignSha256(const RsaPrivateKey& key, std::span<const std::uint8_t> data,
                                     std::string& error);
std::vector<std::uint8_t> SignSha256(const RsaPrivateKey& key, std::string_view data,
                                     std::string& error);

// True when `signature` is a valid RSASSA-PKCS1-v1_5 / SHA-256 signature of
// `data` under `key`. Otherwise false with `error` set (never empty).
bool VerifySha256(const RsaPublicKey& key, std::span<const std::uint8_t> data,
                  std::span<const std::uint8_t> signature, std::string& error);
bool VerifySha256(const RsaPublicKey& key, std::string_view data,
                  std::span<const std::uint8_t> signature, std::string& error);

}  // namespace navo
