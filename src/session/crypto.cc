/*
 * Wraps OpenSSL to generate, encode, parse, sign and verify with RSA keys. Every key lives in one
 * immutable KeyObject that owns an EVP_PKEY; RsaPublicKey and RsaPrivateKey are handles sharing it
 * through shared_ptr, and Access is where this file builds those handles and reads the key back
 * out. Parsing runs text through FirstPemBlock, then checks the DER, decodes it into an EVP_PKEY
 * and passes it to Own; signing and verification both start from PrepareDigest, so they use the
 * same SHA-256 and PKCS#1 v1.5 settings. Each entry point opens an ErrorQueueScope, and failures
 * come back as text built by TakeErrors, either in an error out-parameter or next to a status
 * value.
 */
#include "session/crypto.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <utility>

namespace navo {

namespace crypto_internal {

// Sole owner of one EVP_PKEY. The key is never modified after construction,
// which makes concurrent use from several threads safe.
struct KeyObject {
  // Takes ownership of `k`, which the destructor frees. Copying is deleted and the pointer is
  // const, so each EVP_PKEY is freed exactly once, when the last shared_ptr to its KeyObject goes
  // away.
  explicit KeyObject(EVP_PKEY* k) : pkey(k) {}
  ~KeyObject() { EVP_PKEY_free(pkey); }
  KeyObject(const KeyObject&) = delete;
  KeyObject& operator=(const KeyObject&) = delete;

  EVP_PKEY* const pkey;
};

// The one place in this file that turns a KeyObject into a key handle and reads the KeyObject back
// out of a handle; the handle types expose no other way to do this here.
struct Access {
  static RsaPublicKey MakePublic(std::shared_ptr<const KeyObject> key) {
    return RsaPublicKey(std::move(key));
  }
  static RsaPrivateKey MakePrivate(std::shared_ptr<const KeyObject> key) {
    return RsaPrivateKey(std::move(key));
  }
  // Returns a reference to the handle's own pointer, so reading the key leaves the reference count
  // unchanged.
  static const std::shared_ptr<const KeyObject>& Key(const RsaPublicKey& key) { return key.key_; }
  static const std::shared_ptr<const KeyObject>& Key(const RsaPrivateKey& key) { return key.key_; }
};

}  // namespace crypto_internal

namespace {

using crypto_internal::Access;
using crypto_internal::KeyObject;

constexpr const char kPublicKeyLabel[] = "RSA PUBLIC KEY";
// GenerateRsaKey rejects any size above this value.
constexpr int kMaxKeyBits = 16384;

// Deleters that let std::unique_ptr free each OpenSSL object with its matching free function on
// every return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree>;
// Frees every element of the ASN.1 sequence and then the stack itself.
struct SequenceFree {
  void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree>;
// For buffers that OpenSSL allocates and hands over: the PEM_read_bio outputs, BN_bn2hex/BN_bn2dec
// text and i2d_PUBKEY output.
template <typename T>
using OsslPtr = std::unique_ptr<T, OpensslFree>;

// Empties the thread's OpenSSL error queue on entry and on every way out, so
// that a call neither reports nor leaves behind errors of other calls.
class ErrorQueueScope {
 public:
  ErrorQueueScope() { ERR_clear_error(); }
  ~ErrorQueueScope() { ERR_clear_error(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// `what`, followed by every queued OpenSSL error (oldest first); empties the
// queue.
std::string TakeErrors(std::string_view what) {
  std::string text(what);
  bool first = true;
  // Example: with two queued errors the result is "what: first; second"; with none it is just
  // `what`.
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return text;
}

// The unique_ptr gives up the key here, and from then on the KeyObject destructor is what frees
// it.
std::shared_ptr<const KeyObject> Own(PkeyPtr pkey) {
  return std::make_shared<const KeyObject>(pkey.release());
}

// A memory BIO reading `text`; nullptr when the text is too large for one.
BioPtr ReadBio(std::string_view text) {
  // BIO_new_mem_buf takes an int length. It reads `text` in place, so the text must outlive the
  // BIO.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Copies the bytes written to a memory BIO. The result is empty when nothing was written.
std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(len));
}

struct PemBlock {
  std::string label;
  std::vector<unsigned char> content;
};

// The first well-formed PEM block of `text`. Lines before it and malformed
// blocks (bad Base64, missing or mismatched end line, empty body) are
// skipped. nullopt with `error` set when there is none.
std::optional<PemBlock> FirstPemBlock(std::string_view text, std::string& error) {
  BioPtr bio = ReadBio(text);
  if (!bio) {
    error = TakeErrors("cannot read PEM input");
    return std::nullopt;
  }
  std::string malformed;
  for (;;) {
    // The pending byte count before each read is compared with the count after it, so a read that
    // consumed nothing ends the loop instead of repeating forever.
    const long pending_before = static_cast<long>(BIO_pending(bio.get()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The header is taken only so that it gets freed. The block's label and body are copied out
    // before the owners release the OpenSSL buffers.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
      OsslPtr<char> name_owner(name);
      OsslPtr<char> header_owner(header);
      OsslPtr<unsigned char> data_owner(data);
      // Clears errors queued by earlier malformed blocks. Without this, a caller's later
      // TakeErrors would report them together with its own failure.
      ERR_clear_error();
      PemBlock block;
      block.label = name != nullptr ? name : "";
      if (data != nullptr && len > 0) block.content.assign(data, data + len);
      return block;
    }
    // PEM_read_bio reports the end of the input as PEM_R_NO_START_LINE. Every other reason counts
    // as a malformed block, and the scan goes on.
    const unsigned long last = ERR_peek_last_error();
    const bool no_more_blocks =
        ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (!no_more_blocks) {
      // A malformed block (an empty body included): remember why, then look
      // for a later block.
      malformed = TakeErrors("no well-formed PEM block found (malformed block");
      malformed += ")";
    }
    const long pending_after = static_cast<long>(BIO_pending(bio.get()));
    // Example: input "junk\n" has no BEGIN line, so the result is "no PEM block found". If a
    // malformed block came before the end, its reason is reported instead.
    if (no_more_blocks || pending_after <= 0 || pending_after >= pending_before) {
      ERR_clear_error();
      error = malformed.empty() ? std::string("no PEM block found") : malformed;
      return std::nullopt;
    }
  }
}

// Hex or decimal text of one bignum parameter of the key; an empty string when it cannot be read
// or converted.
std::string BigNumParam(const EVP_PKEY* pkey, const char* param, bool hex) {
  ErrorQueueScope errors;
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &raw) != 1 || raw == nullptr) return {};
  BnPtr bn(raw);
  OsslPtr<char> text(hex ? BN_bn2hex(bn.get()) : BN_bn2dec(bn.get()));
  return text ? std::string(text.get()) : std::string();
}

// Returns 0 when e cannot be read or is wider than 64 bits, so 0 stands for "unknown". The usual
// exponent 65537 is returned as is.
std::uint64_t ExponentOf(const EVP_PKEY* pkey) {
  ErrorQueueScope errors;
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &raw) != 1 || raw == nullptr) return 0;
  BnPtr bn(raw);
  if (BN_num_bits(bn.get()) > 64) return 0;
  return static_cast<std::uint64_t>(BN_get_word(bn.get()));
}

// True only when d is present and nonzero. This function does not clear the error queue;
// ParsePrivateKeyPem clears it after the call.
bool HasPrivateExponent(const EVP_PKEY* pkey) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &raw) != 1 || raw == nullptr) {
    return false;
  }
  BnPtr bn(raw);
  return !BN_is_zero(bn.get());
}

// True when `der` is exactly one PKCS#1 RSAPrivateKey SEQUENCE: version 0 or 1
// followed by the eight key INTEGERs (n, e, d, p, q, dP, dQ, qInv), and, for
// version 1 only, the further-primes SEQUENCE. Tells PKCS#1 apart from
// PKCS#8, which the key decoder would otherwise accept as well.
bool LooksLikePkcs1PrivateKey(const std::vector<unsigned char>& der, std::string& error) {
  // d2i moves `cursor` past what it parsed. A cursor short of the end means bytes follow the
  // sequence.
  const unsigned char* cursor = der.data();
  ASN1_SEQUENCE_ANY* raw = d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(der.size()));
  if (raw == nullptr) {
    error = TakeErrors("content is not a PKCS#1 RSA private key");
    return false;
  }
  SequencePtr owner(raw);
  if (cursor != der.data() + der.size()) {
    error = "trailing data after PKCS#1 RSA private key";
    return false;
  }
  const int count = sk_ASN1_TYPE_num(owner.get());
  // Example: a PKCS#8 PrivateKeyInfo is SEQUENCE { INTEGER version, SEQUENCE algorithm, OCTET
  // STRING }. Its second element is not an INTEGER, so `integers` becomes false and the content is
  // rejected.
  bool integers = count >= 9;
  for (int i = 0; integers && i < 9; ++i) {
    integers = ASN1_TYPE_get(sk_ASN1_TYPE_value(owner.get(), i)) == V_ASN1_INTEGER;
  }
  long version = -1;
  if (integers) {
    // The version is read only after all nine leading elements are known to be INTEGERs. Any value
    // other than 0 or 1 fails the shape check below.
    version = ASN1_INTEGER_get(sk_ASN1_TYPE_value(owner.get(), 0)->value.integer);
  }
  // Example: version 0 with 9 elements passes. Version 1 needs exactly 10 elements, the last a
  // SEQUENCE, so version 1 with 9 elements fails.
  const bool shape_ok =
      integers && ((version == 0 && count == 9) ||
                   (version == 1 && count == 10 &&
                    ASN1_TYPE_get(sk_ASN1_TYPE_value(owner.get(), 9)) == V_ASN1_SEQUENCE));
  if (!shape_ok) {
    ERR_clear_error();
    error = "content is not a PKCS#1 RSA private key: unexpected ASN.1 structure";
    return false;
  }
  return true;
}

// i2d_PUBKEY encodes the key as SubjectPublicKeyInfo DER into a buffer it allocates. That DER is
// wrapped in PEM under kPublicKeyLabel with an empty header.
std::optional<std::string> EncodePublicKeyPem(EVP_PKEY* pkey, std::string& error) {
  ErrorQueueScope errors;
  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(pkey, &der);
  OsslPtr<unsigned char> der_owner(der);
  if (der_len <= 0 || der == nullptr) {
    error = TakeErrors("cannot encode SubjectPublicKeyInfo");
    return std::nullopt;
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio(out.get(), kPublicKeyLabel, "", der, der_len) <= 0) {
    error = TakeErrors("cannot write PEM");
    return std::nullopt;
  }
  return BioContents(out.get());
}

// Digest context set up for RSASSA-PKCS1-v1_5 with SHA-256; nullptr with
// `error` set on failure.
MdCtxPtr PrepareDigest(EVP_PKEY* pkey, bool sign, std::string& error) {
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) {
    error = TakeErrors("cannot allocate digest context");
    return nullptr;
  }
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  const int init = sign ? EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, pkey)
                        : EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, pkey);
  if (init != 1 || pctx == nullptr) {
    error = TakeErrors(sign ? "cannot start signing" : "cannot start verification");
    return nullptr;
  }
  // Signing and verifying both go through this function, so both sides always agree on the
  // padding.
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    error = TakeErrors("cannot select PKCS#1 v1.5 padding");
    return nullptr;
  }
  return md;
}

// A non-null pointer for `data`, also when it is empty.
const unsigned char* DataPointer(std::span<const std::uint8_t> data) {
  // The data() of an empty span may be null. This gives the digest calls a valid address with
  // length 0, so empty input is signed or verified as zero bytes.
  static const unsigned char kEmpty = 0;
  return data.empty() ? &kEmpty : data.data();
}

// A byte view of the string without copying; the text must outlive the returned span.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// ---- RsaPublicKey / RsaPrivateKey ----

RsaPublicKey::RsaPublicKey(std::shared_ptr<const crypto_internal::KeyObject> key)
    : key_(std::move(key)) {}

// The modulus accessors return an empty string when the parameter cannot be read.
std::string RsaPublicKey::ModulusHex() const {
  return BigNumParam(key_->pkey, OSSL_PKEY_PARAM_RSA_N, true);
}
std::string RsaPublicKey::ModulusDecimal() const {
  return BigNumParam(key_->pkey, OSSL_PKEY_PARAM_RSA_N, false);
}
std::uint64_t RsaPublicKey::Exponent() const { return ExponentOf(key_->pkey); }
// The key size in bits, for example 2048 for a 2048-bit modulus.
int RsaPublicKey::Bits() const { return EVP_PKEY_get_bits(key_->pkey); }

// Handles sharing one KeyObject, such as a private key and its PublicHalf, match on the pointer
// alone. Otherwise the key contents are compared, so two separate parses of the same PEM compare
// equal.
bool RsaPublicKey::operator==(const RsaPublicKey& other) const {
  if (key_ == other.key_) return true;
  ErrorQueueScope errors;
  return EVP_PKEY_eq(key_->pkey, other.key_->pkey) == 1;
}

RsaPrivateKey::RsaPrivateKey(std::shared_ptr<const crypto_internal::KeyObject> key)
    : key_(std::move(key)) {}

// The public handle shares the private key's KeyObject; no new key is built.
RsaPublicKey RsaPrivateKey::PublicHalf() const { return Access::MakePublic(key_); }
std::string RsaPrivateKey::ModulusHex() const {
  return BigNumParam(key_->pkey, OSSL_PKEY_PARAM_RSA_N, true);
}
std::string RsaPrivateKey::ModulusDecimal() const {
  return BigNumParam(key_->pkey, OSSL_PKEY_PARAM_RSA_N, false);
}
std::uint64_t RsaPrivateKey::Exponent() const { return ExponentOf(key_->pkey); }
int RsaPrivateKey::Bits() const { return EVP_PKEY_get_bits(key_->pkey); }

// ---- Generation and encoding ----

std::optional<RsaPrivateKey> GenerateRsaKey(int bits, std::string& error) {
  ErrorQueueScope errors;
  // Accepts 1 to kMaxKeyBits. Example: 20000 fails with "unsupported RSA key size 20000".
  if (bits <= 0 || bits > kMaxKeyBits) {
    error = "unsupported RSA key size " + std::to_string(bits);
    return std::nullopt;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
    error = TakeErrors("cannot start RSA key generation");
    return std::nullopt;
  }
  BnPtr exponent(BN_new());
  // Sets public exponent 65537 (RSA_F4) and two primes, so the result can always be written as a
  // version-0 PKCS#1 structure.
  if (!exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1) {
    error = TakeErrors("cannot set RSA key generation parameters");
    return std::nullopt;
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1 || raw == nullptr) {
    // Frees any key the failed call may have left behind; freeing null does nothing.
    EVP_PKEY_free(raw);
    error = TakeErrors("RSA key generation failed");
    return std::nullopt;
  }
  return Access::MakePrivate(Own(PkeyPtr(raw)));
}

std::optional<std::string> PublicKeyPem(const RsaPublicKey& key, std::string& error) {
  return EncodePublicKeyPem(Access::Key(key)->pkey, error);
}

std::optional<std::string> PublicKeyPem(const RsaPrivateKey& key, std::string& error) {
  return EncodePublicKeyPem(Access::Key(key)->pkey, error);
}

// The "traditional" writer produces the type-specific PKCS#1 form. The null cipher and passphrase
// arguments leave the key unencrypted.
std::optional<std::string> WritePrivateKeyPkcs1Pem(const RsaPrivateKey& key, std::string& error) {
  ErrorQueueScope errors;
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), Access::Key(key)->pkey, nullptr,
                                                   nullptr, 0, nullptr, nullptr) != 1) {
    error = TakeErrors("cannot write PKCS#1 private key");
    return std::nullopt;
  }
  return BioContents(out.get());
}

// ---- Parsing ----

PublicKeyParseResult ParsePublicKeyPem(std::string_view text) {
  ErrorQueueScope errors;
  PublicKeyParseResult result;
  // Empty text has its own status and is reported before the PEM scan.
  if (text.empty()) {
    result.status = PublicKeyParseStatus::kEmpty;
    result.error = "empty public key text";
    return result;
  }
  std::optional<PemBlock> block = FirstPemBlock(text, result.error);
  if (!block) {
    result.status = PublicKeyParseStatus::kNoPemBlock;
    return result;
  }
  const std::vector<unsigned char>& der = block->content;
  const unsigned char* cursor = der.data();
  // The PEM label is not checked; only the DER content decides. Empty content skips decoding, so
  // the error is just "content is not a SubjectPublicKeyInfo".
  PkeyPtr pkey(der.empty() ? nullptr : d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  if (!pkey) {
    result.status = PublicKeyParseStatus::kNotSubjectPublicKeyInfo;
    result.error = TakeErrors("content is not a SubjectPublicKeyInfo");
    return result;
  }
  if (cursor != der.data() + der.size()) {
    result.status = PublicKeyParseStatus::kNotSubjectPublicKeyInfo;
    result.error = "trailing data after SubjectPublicKeyInfo";
    return result;
  }
  // A well-formed key of another algorithm gets kNotRsa, with its type name in the error.
  if (EVP_PKEY_is_a(pkey.get(), "RSA") != 1) {
    const char* type = EVP_PKEY_get0_type_name(pkey.get());
    result.status = PublicKeyParseStatus::kNotRsa;
    result.error = std::string("not an RSA key: ") + (type != nullptr ? type : "unknown type");
    return result;
  }
  result.status = PublicKeyParseStatus::kOk;
  result.error.clear();
  result.key = Access::MakePublic(Own(std::move(pkey)));
  return result;
}

PrivateKeyParseResult ParsePrivateKeyPem(std::string_view bytes) {
  ErrorQueueScope errors;
  PrivateKeyParseResult result;
  // Empty input has no separate status here. It ends in FirstPemBlock as kNoPemBlock with "no PEM
  // block found".
  std::optional<PemBlock> block = FirstPemBlock(bytes, result.error);
  if (!block) {
    result.status = PrivateKeyParseStatus::kNoPemBlock;
    return result;
  }
  // The label is recorded even when a later check fails. Presetting kNotPkcs1 gives every early
  // return below that status.
  result.label = block->label;
  result.status = PrivateKeyParseStatus::kNotPkcs1;
  const std::vector<unsigned char>& der = block->content;
  if (der.empty()) {
    result.error = "empty PEM block";
    return result;
  }

  // The shape check runs before the decoder so that PKCS#8 content, which the decoder would also
  // accept, is rejected.
  if (!LooksLikePkcs1PrivateKey(der, result.error)) return result;

  // Only the PKCS#1 RSAPrivateKey structure ("type-specific") is wanted.
  EVP_PKEY* raw = nullptr;
  // The decoder writes into `raw` only when decoding succeeds, and the owner below frees it on
  // every path.
  DecoderCtxPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                      EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder) {
    result.error = TakeErrors("cannot set up the PKCS#1 decoder");
    return result;
  }
  const unsigned char* cursor = der.data();
  std::size_t left = der.size();
  // On return, `left` holds the number of bytes the decoder did not consume.
  const int decoded = OSSL_DECODER_from_data(decoder.get(), &cursor, &left);
  PkeyPtr pkey(raw);
  if (decoded != 1 || !pkey) {
    result.error = TakeErrors("content is not a PKCS#1 RSA private key");
    return result;
  }
  ERR_clear_error();  // the decoder may queue errors from alternatives it tried
  if (left != 0) {
    result.error = "trailing data after PKCS#1 RSA private key";
    return result;
  }
  if (EVP_PKEY_is_a(pkey.get(), "RSA") != 1 || !HasPrivateExponent(pkey.get())) {
    ERR_clear_error();
    result.error = "content is not a PKCS#1 RSA private key: no private exponent";
    return result;
  }
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // The pairwise check confirms that the public and private parts belong together. A structurally
  // valid key with mismatched parts is rejected here.
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    result.error = TakeErrors("inconsistent RSA private key");
    return result;
  }
  result.status = PrivateKeyParseStatus::kOk;
  result.error.clear();
  result.key = Access::MakePrivate(Own(std::move(pkey)));
  return result;
}

// ---- Signatures ----

std::vector<std::uint8_t> SignSha256(const RsaPrivateKey& key, std::span<const std::uint8_t> data,
                                     std::string& error) {
  // On failure this returns an empty vector and sets `error`; callers tell success apart by
  // checking for an empty result.
  ErrorQueueScope errors;
  EVP_PKEY* pkey = Access::Key(key)->pkey;
  MdCtxPtr md = PrepareDigest(pkey, true, error);
  if (!md) return {};
  const int size = EVP_PKEY_get_size(pkey);
  if (size <= 0) {
    error = TakeErrors("cannot determine signature size");
    return {};
  }
  // The buffer is sized to the modulus length, e.g. 256 bytes for a 2048-bit key, and then trimmed
  // to the length the signer reports.
  std::vector<std::uint8_t> signature(static_cast<std::size_t>(size));
  std::size_t length = signature.size();
  if (EVP_DigestSign(md.get(), signature.data(), &length, DataPointer(data), data.size()) != 1) {
    error = TakeErrors("signing failed");
    return {};
  }
  signature.resize(length);
  return signature;
}

// Signs the raw bytes of `data`, with no terminator or encoding step.
std::vector<std::uint8_t> SignSha256(const RsaPrivateKey& key, std::string_view data,
                                     std::string& error) {
  return SignSha256(key, AsBytes(data), error);
}

bool VerifySha256(const RsaPublicKey& key, std::span<const std::uint8_t> data,
                  std::span<const std::uint8_t> signature, std::string& error) {
  ErrorQueueScope errors;
  EVP_PKEY* pkey = Access::Key(key)->pkey;
  // The length is checked before any digest work. Example: with a 2048-bit key, a 255-byte
  // signature fails with "verification error: signature is 255 bytes, expected 256".
  const int size = EVP_PKEY_get_size(pkey);
  if (size <= 0 || signature.size() != static_cast<std::size_t>(size)) {
    error = "verification error: signature is " + std::to_string(signature.size()) +
            " bytes, expected " + std::to_string(size);
    return false;
  }
  MdCtxPtr md = PrepareDigest(pkey, false, error);
  if (!md) return false;
  // A wrong signature and an OpenSSL failure both return false here; the queued errors in `error`
  // show which one happened.
  if (EVP_DigestVerify(md.get(), signature.data(), signature.size(), DataPointer(data),
                       data.size()) != 1) {
    error = TakeErrors("verification error");
    return false;
  }
  return true;
}

// Verifies against the raw bytes of `data`, so the text must match the signed text byte for byte.
bool VerifySha256(const RsaPublicKey& key, std::string_view data,
                  std::span<const std::uint8_t> signature, std::string& error) {
  return VerifySha256(key, AsBytes(data), signature, error);
}

}  // namespace navo
