// RSA keys, PEM encodings and SHA-256 signatures.
#include "session/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace navo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Helpers built on the library directly, to cross-check our encodings ----

std::string PemWrap(const std::string& label, const Bytes& der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio(bio.get(), label.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Bytes PemContent(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return {};
  Bytes out(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  for (std::size_t pos = pem.find(from); pos != std::string::npos; pos = pem.find(from, pos)) {
    pem.replace(pos, from.size(), to);
    pos += to.size();
  }
  return pem;
}

// An EVP_PKEY of another type, encoded as SubjectPublicKeyInfo DER.
Bytes OtherTypeSpki(const char* type) {
  EVP_PKEY* key = std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

std::string EcPrivateKeyPem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  EVP_PKEY_free(key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- Shared keys: generation costs a noticeable fraction of a second ----

class CryptoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    key_ = new std::optional<RsaPrivateKey>(GenerateRsaKey(2048, error));
    other_ = new std::optional<RsaPrivateKey>(GenerateRsaKey(2048, error));
    ASSERT_TRUE(key_->has_value()) << error;
    ASSERT_TRUE(other_->has_value()) << error;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  void TearDown() override {
    EXPECT_EQ(ERR_peek_error(), 0u) << "an OpenSSL error was left in the queue";
  }

  static const RsaPrivateKey& Key() { return **key_; }
  static const RsaPrivateKey& Other() { return **other_; }
  static std::string PublicPem() {
    std::string error;
    std::optional<std::string> pem = PublicKeyPem(Key(), error);
    EXPECT_TRUE(pem.has_value()) << error;
    return pem.value_or("");
  }
  static std::string PrivatePem() {
    std::string error;
    std::optional<std::string> pem = WritePrivateKeyPkcs1Pem(Key(), error);
    EXPECT_TRUE(pem.has_value()) << error;
    return pem.value_or("");
  }

  static std::optional<RsaPrivateKey>* key_;
  static std::optional<RsaPrivateKey>* other_;
};
std::optional<RsaPrivateKey>* CryptoTest::key_ = nullptr;
std::optional<RsaPrivateKey>* CryptoTest::other_ = nullptr;

// ---- Generation and the public key PEM ----

TEST_F(CryptoTest, GeneratedKeyIs2048BitsWithExponent65537) {
  EXPECT_EQ(Key().Bits(), 2048);
  EXPECT_EQ(Key().Exponent(), 65537u);
  EXPECT_EQ(Key().ModulusHex().size(), 512u);
  EXPECT_EQ(Key().PublicHalf().ModulusHex(), Key().ModulusHex());
  EXPECT_NE(Key().ModulusHex(), Other().ModulusHex());
  EXPECT_FALSE(Key().PublicHalf() == Other().PublicHalf());
}

TEST_F(CryptoTest, RefusedKeySizesGiveAnError) {
  for (int bits : {-1, 0, 100, 511, 1 << 20}) {
    std::string error;
    EXPECT_FALSE(GenerateRsaKey(bits, error).has_value()) << bits;
    EXPECT_FALSE(error.empty()) << bits;
    EXPECT_EQ(ERR_peek_error(), 0u) << bits;
  }
}

TEST_F(CryptoTest, PublicKeyPemLayout) {
  const std::string pem = PublicPem();
  ASSERT_EQ(pem.size(), 459u);
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
  EXPECT_TRUE(pem.ends_with("\n-----END RSA PUBLIC KEY-----\n"));
  EXPECT_EQ(pem.find(':'), std::string::npos) << "no PEM headers";
  // The content is a SubjectPublicKeyInfo that a standard reader accepts.
  const std::string relabelled = Relabel(pem, "RSA PUBLIC KEY", "PUBLIC KEY");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(relabelled.data(), static_cast<int>(relabelled.size())), BIO_free);
  EVP_PKEY* read = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(read), 2048);
  EVP_PKEY_free(read);
  // The public half writes the same PEM as the private key.
  std::string error;
  EXPECT_EQ(PublicKeyPem(Key().PublicHalf(), error), pem);
}

TEST_F(CryptoTest, PublicKeyRoundTripAnyLabel) {
  const std::string pem = PublicPem();
  for (const std::string& text :
       {pem, Relabel(pem, "RSA PUBLIC KEY", "PUBLIC KEY"), Relabel(pem, "RSA PUBLIC KEY", "X"),
        Relabel(pem, "\n", "\r\n"), "some preamble\n" + pem + "trailing text",
        "-----BEGIN BROKEN-----\n@@@@\n-----END BROKEN-----\n" + pem}) {
    PublicKeyParseResult parsed = ParsePublicKeyPem(text);
    ASSERT_EQ(parsed.status, PublicKeyParseStatus::kOk) << parsed.error << "\n" << text;
    ASSERT_TRUE(parsed.key.has_value());
    EXPECT_TRUE(parsed.error.empty());
    EXPECT_EQ(parsed.key->ModulusHex(), Key().ModulusHex());
    EXPECT_EQ(parsed.key->ModulusDecimal(), Key().ModulusDecimal());
    EXPECT_EQ(parsed.key->Exponent(), 65537u);
    EXPECT_TRUE(*parsed.key == Key().PublicHalf());
    std::string error;
    EXPECT_EQ(PublicKeyPem(*parsed.key, error), pem);
  }
}

TEST_F(CryptoTest, MalformedPublicKeysAreClassified) {
  const std::string pem = PublicPem();
  Bytes spki = PemContent(pem);
  ASSERT_EQ(spki.size(), 294u);
  Bytes trailing = spki;
  trailing.push_back(0);
  Bytes truncated(spki.begin(), spki.begin() + 200);
  Bytes pkcs1_public;
  {
    // The PKCS#1 RSAPublicKey that the SubjectPublicKeyInfo wraps.
    const unsigned char* p = spki.data();
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    unsigned char* der = nullptr;
    int len = i2d_PublicKey(k, &der);
    pkcs1_public.assign(der, der + len);
    OPENSSL_free(der);
    EVP_PKEY_free(k);
  }
  const std::string half = pem.substr(0, pem.size() / 2);
  std::string bad_base64 = pem;
  bad_base64[40] = '*';

  struct Case {
    const char* name;
    std::string text;
    PublicKeyParseStatus status;
  };
  const std::vector<Case> cases = {
      {"empty", "", PublicKeyParseStatus::kEmpty},
      {"plain text", "hello world", PublicKeyParseStatus::kNoPemBlock},
      {"single newline", "\n", PublicKeyParseStatus::kNoPemBlock},
      {"truncated PEM", half, PublicKeyParseStatus::kNoPemBlock},
      {"bad base64", bad_base64, PublicKeyParseStatus::kNoPemBlock},
      {"mismatched end line", Relabel(pem, "END RSA PUBLIC", "END RSA PRIVATE"),
       PublicKeyParseStatus::kNoPemBlock},
      {"begin line only", "-----BEGIN RSA PUBLIC KEY-----\n", PublicKeyParseStatus::kNoPemBlock},
      {"PKCS#1 public key content", PemWrap("RSA PUBLIC KEY", pkcs1_public),
       PublicKeyParseStatus::kNotSubjectPublicKeyInfo},
      {"trailing byte", PemWrap("RSA PUBLIC KEY", trailing),
       PublicKeyParseStatus::kNotSubjectPublicKeyInfo},
      {"truncated DER", PemWrap("RSA PUBLIC KEY", truncated),
       PublicKeyParseStatus::kNotSubjectPublicKeyInfo},
      {"random DER", PemWrap("RSA PUBLIC KEY", ToBytes("not a key at all")),
       PublicKeyParseStatus::kNotSubjectPublicKeyInfo},
      {"private key PEM", PrivatePem(), PublicKeyParseStatus::kNotSubjectPublicKeyInfo},
      {"EC key", PemWrap("PUBLIC KEY", OtherTypeSpki("EC")), PublicKeyParseStatus::kNotRsa},
      {"Ed25519 key", PemWrap("RSA PUBLIC KEY", OtherTypeSpki("ED25519")),
       PublicKeyParseStatus::kNotRsa},
      {"only the first block counts", PemWrap("PUBLIC KEY", OtherTypeSpki("EC")) + pem,
       PublicKeyParseStatus::kNotRsa},
  };
  for (const Case& c : cases) {
    PublicKeyParseResult parsed = ParsePublicKeyPem(c.text);
    EXPECT_EQ(parsed.status, c.status) << c.name << ": " << parsed.error;
    EXPECT_FALSE(parsed.key.has_value()) << c.name;
    EXPECT_FALSE(parsed.error.empty()) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

// ---- Private key files ----

TEST_F(CryptoTest, PrivateKeyFileRoundTrip) {
  const std::string pem = PrivatePem();
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(pem.ends_with("-----END RSA PRIVATE KEY-----\n"));

  PrivateKeyParseResult parsed = ParsePrivateKeyPem(pem);
  ASSERT_EQ(parsed.status, PrivateKeyParseStatus::kOk) << parsed.error;
  EXPECT_EQ(parsed.label, kRsaPrivateKeyLabel);
  ASSERT_TRUE(parsed.key.has_value());
  EXPECT_EQ(parsed.key->ModulusHex(), Key().ModulusHex());
  EXPECT_EQ(parsed.key->Exponent(), 65537u);

  // The loaded key signs exactly like the original.
  std::string error;
  EXPECT_EQ(SignSha256(*parsed.key, "abc", error), SignSha256(Key(), "abc", error));
}

TEST_F(CryptoTest, WrongLabelIsReportedAndKeyStillLoads) {
  PrivateKeyParseResult parsed =
      ParsePrivateKeyPem(Relabel(PrivatePem(), "RSA PRIVATE KEY", "PRIVATE KEY"));
  ASSERT_EQ(parsed.status, PrivateKeyParseStatus::kOk) << parsed.error;
  EXPECT_EQ(parsed.label, "PRIVATE KEY");
  ASSERT_TRUE(parsed.key.has_value());
  EXPECT_EQ(parsed.key->ModulusHex(), Key().ModulusHex());
}

TEST_F(CryptoTest, MalformedPrivateKeysAreClassified) {
  const std::string pem = PrivatePem();
  const Bytes der = PemContent(pem);
  ASSERT_FALSE(der.empty());
  Bytes trailing = der;
  trailing.push_back(0);
  Bytes truncated(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
  // The last byte belongs to the CRT coefficient: still well-formed DER, but
  // no longer a consistent key.
  Bytes inconsistent = der;
  inconsistent.back() ^= 0x01;

  std::string pkcs8;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(out.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    EVP_PKEY_free(k);
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    pkcs8.assign(data, static_cast<std::size_t>(len));
  }
  ASSERT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  std::string bad_base64 = pem;
  bad_base64[50] = '!';

  struct Case {
    const char* name;
    std::string text;
    PrivateKeyParseStatus status;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"empty file", "", PrivateKeyParseStatus::kNoPemBlock, ""},
      {"text file", "just some text\nwithout PEM\n", PrivateKeyParseStatus::kNoPemBlock, ""},
      {"binary DER", std::string(der.begin(), der.end()), PrivateKeyParseStatus::kNoPemBlock, ""},
      {"truncated PEM", pem.substr(0, pem.size() - 40), PrivateKeyParseStatus::kNoPemBlock, ""},
      {"bad base64", bad_base64, PrivateKeyParseStatus::kNoPemBlock, ""},
      {"PKCS#8 content", Relabel(pkcs8, "PRIVATE KEY", "RSA PRIVATE KEY"),
       PrivateKeyParseStatus::kNotPkcs1, "RSA PRIVATE KEY"},
      {"PKCS#8 file", pkcs8, PrivateKeyParseStatus::kNotPkcs1, "PRIVATE KEY"},
      {"public key", PublicPem(), PrivateKeyParseStatus::kNotPkcs1, "RSA PUBLIC KEY"},
      {"EC key", EcPrivateKeyPem(), PrivateKeyParseStatus::kNotPkcs1, "EC PRIVATE KEY"},
      {"trailing byte", PemWrap("RSA PRIVATE KEY", trailing), PrivateKeyParseStatus::kNotPkcs1,
       "RSA PRIVATE KEY"},
      {"truncated DER", PemWrap("RSA PRIVATE KEY", truncated), PrivateKeyParseStatus::kNotPkcs1,
       "RSA PRIVATE KEY"},
      {"inconsistent key", PemWrap("RSA PRIVATE KEY", inconsistent),
       PrivateKeyParseStatus::kNotPkcs1, "RSA PRIVATE KEY"},
      {"empty block", "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n",
       PrivateKeyParseStatus::kNoPemBlock, ""},
  };
  for (const Case& c : cases) {
    PrivateKeyParseResult parsed = ParsePrivateKeyPem(c.text);
    EXPECT_EQ(parsed.status, c.status) << c.name << ": " << parsed.error;
    EXPECT_EQ(parsed.label, c.label) << c.name;
    EXPECT_FALSE(parsed.key.has_value()) << c.name;
    EXPECT_FALSE(parsed.error.empty()) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

// ---- Signatures ----

TEST_F(CryptoTest, SignaturesAreDeterministicAndVerify) {
  const std::string data = R"({"overlay-id":"o1","seq":7})";
  std::string error;
  const Bytes first = SignSha256(Key(), data, error);
  const Bytes second = SignSha256(Key(), ToBytes(data), error);
  ASSERT_EQ(first.size(), 256u) << error;
  EXPECT_EQ(first, second);
  EXPECT_NE(first, SignSha256(Other(), data, error));

  EXPECT_TRUE(VerifySha256(Key().PublicHalf(), data, first, error)) << error;
  const RsaPublicKey parsed = *ParsePublicKeyPem(PublicPem()).key;
  EXPECT_TRUE(VerifySha256(parsed, ToBytes(data), first, error)) << error;

  // Empty data is signed and verified like any other.
  const Bytes empty_sig = SignSha256(Key(), Bytes{}, error);
  ASSERT_EQ(empty_sig.size(), 256u) << error;
  EXPECT_TRUE(VerifySha256(parsed, Bytes{}, empty_sig, error)) << error;
}

TEST_F(CryptoTest, AnyChangeFailsVerificationWithAnError) {
  const Bytes data = ToBytes("payload bytes as sent on the wire");
  std::string error;
  const Bytes sig = SignSha256(Key(), data, error);
  ASSERT_EQ(sig.size(), 256u) << error;

  Bytes flipped_data = data;
  flipped_data[5] ^= 0x04;
  Bytes flipped_sig = sig;
  flipped_sig[100] ^= 0x80;
  Bytes short_sig(sig.begin(), sig.end() - 1);
  Bytes long_sig = sig;
  long_sig.push_back(0);
  Bytes zero_sig(256, 0);
  Bytes huge_sig(256, 0xff);  // numerically larger than the modulus

  struct Case {
    const char* name;
    RsaPublicKey key;
    Bytes data;
    Bytes sig;
  };
  const std::vector<Case> cases = {
      {"data bit flipped", Key().PublicHalf(), flipped_data, sig},
      {"signature bit flipped", Key().PublicHalf(), data, flipped_sig},
      {"other key", Other().PublicHalf(), data, sig},
      {"short signature", Key().PublicHalf(), data, short_sig},
      {"long signature", Key().PublicHalf(), data, long_sig},
      {"empty signature", Key().PublicHalf(), data, {}},
      {"zero signature", Key().PublicHalf(), data, zero_sig},
      {"signature above modulus", Key().PublicHalf(), data, huge_sig},
  };
  for (const Case& c : cases) {
    std::string verify_error;
    EXPECT_FALSE(VerifySha256(c.key, c.data, c.sig, verify_error)) << c.name;
    EXPECT_FALSE(verify_error.empty()) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST_F(CryptoTest, LeftoverErrorsOfOtherCodeDoNotLeakIn) {
  ERR_raise(ERR_LIB_USER, 1);
  PublicKeyParseResult parsed = ParsePublicKeyPem(PublicPem());
  EXPECT_EQ(parsed.status, PublicKeyParseStatus::kOk) << parsed.error;
  ERR_raise(ERR_LIB_USER, 1);
  std::string error;
  const Bytes sig = SignSha256(Key(), "x", error);
  EXPECT_EQ(sig.size(), 256u) << error;
  EXPECT_TRUE(VerifySha256(Key().PublicHalf(), "x", sig, error)) << error;
}

TEST_F(CryptoTest, OneKeyServesSeveralThreads) {
  std::string error;
  const Bytes expected = SignSha256(Key(), "shared", error);
  ASSERT_EQ(expected.size(), 256u) << error;
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string e;
        if (SignSha256(Key(), "shared", e) == expected &&
            VerifySha256(Key().PublicHalf(), "shared", expected, e)) {
          ++ok[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int count : ok) EXPECT_EQ(count, 50);
}

// ---- Agreement with the openssl command-line tool ----

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "crypto_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool HaveOpensslCli() { return std::system("openssl version >/dev/null 2>&1") == 0; }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST_F(CryptoTest, AgreesWithOpensslCommandLine) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "openssl command not available";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto key_file = dir.path() / "key.pem";
  const auto data_file = dir.path() / "data.bin";
  const auto sig_file = dir.path() / "data.sig";
  const auto pub_file = dir.path() / "pub.pem";
  const std::string data = "bytes signed by the command-line tool\n";
  WriteFile(key_file, PrivatePem());
  WriteFile(data_file, data);

  // A signature made by the tool verifies, and equals ours byte for byte.
  const std::string sign_cmd = "openssl dgst -sha256 -sign " + key_file.string() + " -out " +
                               sig_file.string() + " " + data_file.string();
  ASSERT_EQ(std::system(sign_cmd.c_str()), 0);
  const std::string tool_sig = ReadFile(sig_file);
  std::string error;
  EXPECT_TRUE(VerifySha256(Key().PublicHalf(), data, ToBytes(tool_sig), error)) << error;
  EXPECT_EQ(ToBytes(tool_sig), SignSha256(Key(), data, error));

  // The tool's "PUBLIC KEY" output carries the same SubjectPublicKeyInfo.
  const std::string pub_cmd = "openssl pkey -in " + key_file.string() + " -pubout -out " +
                              pub_file.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(pub_cmd.c_str()), 0);
  const std::string tool_pub = ReadFile(pub_file);
  EXPECT_EQ(tool_pub, Relabel(PublicPem(), "RSA PUBLIC KEY", "PUBLIC KEY"));
  PublicKeyParseResult parsed = ParsePublicKeyPem(tool_pub);
  ASSERT_EQ(parsed.status, PublicKeyParseStatus::kOk) << parsed.error;
  EXPECT_TRUE(*parsed.key == Key().PublicHalf());
}

TEST_F(CryptoTest, LoadsKeyFilesMadeByOpensslCommandLine) {
  if (!HaveOpensslCli()) GTEST_SKIP() << "openssl command not available";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto pkcs1 = dir.path() / "pkcs1.pem";
  const auto pkcs8 = dir.path() / "pkcs8.pem";
  ASSERT_EQ(
      std::system(
          ("openssl genrsa -traditional -out " + pkcs1.string() + " 2048 2>/dev/null").c_str()),
      0);
  ASSERT_EQ(std::system(("openssl genrsa -out " + pkcs8.string() + " 2048 2>/dev/null").c_str()),
            0);

  PrivateKeyParseResult traditional = ParsePrivateKeyPem(ReadFile(pkcs1));
  ASSERT_EQ(traditional.status, PrivateKeyParseStatus::kOk) << traditional.error;
  EXPECT_EQ(traditional.label, kRsaPrivateKeyLabel);
  EXPECT_EQ(traditional.key->Bits(), 2048);

  PrivateKeyParseResult modern = ParsePrivateKeyPem(ReadFile(pkcs8));
  EXPECT_EQ(modern.status, PrivateKeyParseStatus::kNotPkcs1);
  EXPECT_EQ(modern.label, "PRIVATE KEY");
  EXPECT_FALSE(modern.error.empty());
}

}  // namespace
}  // namespace navo
