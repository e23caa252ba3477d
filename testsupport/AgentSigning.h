#pragma once
// Test-only signing of agent binaries with the TEST-ONLY keys of testdata/keys: raw RSA
// PKCS #1 v1.5 / SHA-256 signatures, signature footers with chosen slots and type word,
// detached signature files and the older 512-byte trailer. Used by the verifier's
// tests, the launcher's end-to-end tests, the benchmark and the velmor-sign-test tool.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace QuorvTest {

// The test keys whose public halves a default build embeds as its trust anchors.
enum class TestKey {
    PublicKey,            // RSA 4096-bit: VelmorVerifier::QUORV_PUBKEY_PEM
    BuiltinCertificate,   // RSA 2048-bit: VelmorVerifier::QUORV_BUILTIN_CERTIFICATE
    ObsoleteCertificate,  // RSA 4096-bit: QUORV_OBSOLETE_CERTIFICATE (the older trailer)
};

constexpr size_t kSignatureFooterSize = 4511;
constexpr size_t kFooterSlotSize = 1503;
constexpr size_t kFooterSignatureArea = 1500;
constexpr size_t kSignatureTrailerSize = 512;

// testdata/keys, and the files in it.
std::string TestKeysDir();
std::string TestPrivateKeyPath(TestKey key);
// Path of the PEM anchor (public key or certificate) that goes with `key`.
std::string TestAnchorPath(TestKey key);

// RSA PKCS #1 v1.5 signature over the SHA-256 digest of `content`.
std::vector<uint8_t> SignContent(std::span<const uint8_t> content, TestKey key);
// The same with any PEM private key file (e.g. the velmor-alt-* keys).
std::vector<uint8_t> SignContentWithKeyFile(std::span<const uint8_t> content,
                                            const std::string& privateKeyPath);

// One signature slot as written: length field, algorithm byte, and the bytes at the
// start of the 1500-byte signature area (the rest is zero). The length field is free,
// so a slot may claim more or fewer bytes than it holds.
struct FooterSlot {
    uint16_t length = 0;
    uint8_t algorithm = 1;
    std::vector<uint8_t> signature;

    // A slot that holds `signature` and says so.
    static FooterSlot Holding(std::vector<uint8_t> signature, uint8_t algorithm = 1);
};

struct FooterLayout {
    std::array<FooterSlot, 3> slots{};  // empty slots: length 0, algorithm 1
    uint16_t typeWord = 1;
    // Appended after the footer when set (512 bytes put the footer at its second position).
    std::optional<std::vector<uint8_t>> trailingBlock;
};

// The 4511-byte footer (and its trailing block, if any).
std::vector<uint8_t> BuildFooter(const FooterLayout& layout);

// A footer whose slot `slot` holds a signature of `content` by `key`; the other slots are empty.
std::vector<uint8_t> SignedFooter(std::span<const uint8_t> content, TestKey key = TestKey::PublicKey,
                                  size_t slot = 0);

// `content` followed by SignedFooter(content, key, slot).
std::vector<uint8_t> FooterSignedAgent(std::span<const uint8_t> content, TestKey key = TestKey::PublicKey,
                                       size_t slot = 0);

// `content` followed by its 512-byte raw trailer signature (needs a 4096-bit key).
std::vector<uint8_t> TrailerSignedAgent(std::span<const uint8_t> content,
                                        TestKey key = TestKey::ObsoleteCertificate);

// Deterministic filler bytes for agent content.
std::vector<uint8_t> AgentContent(size_t size, uint32_t seed = 1);

// File helpers: whole files as bytes (throw std::runtime_error on failure).
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes);

// Sign an agent file: append a footer (slot 0) in place; write a detached footer to
// `signaturePath`; append the older trailer in place.
void AppendSignatureFooter(const std::string& agentPath, TestKey key = TestKey::PublicKey);
void WriteDetachedSignature(const std::string& agentPath, const std::string& signaturePath,
                            TestKey key = TestKey::PublicKey);
void AppendSignatureTrailer(const std::string& agentPath, TestKey key = TestKey::ObsoleteCertificate);

// Cuts the file at `agentPath` after its first `at` bytes and moves the rest to
// `signaturePath`, keeping the agent file's mode: a signed agent passed off as a
// detached-signed one by somebody who may only create version directories.
void SplitIntoDetachedSignature(const std::string& agentPath, const std::string& signaturePath, size_t at);

}  // namespace QuorvTest
