/*
 * Builds signed agents for tests. A test RSA private key is loaded from a PEM file, and content is
 * signed with SHA-256 and PKCS#1 v1.5 padding. The signature is then laid out either as a
 * fixed-size footer of slots ending in a type word, or as a bare trailer after the content.
 * In-memory builders sit beside file helpers, which read a whole agent, sign it and then append or
 * write the result. The #error guard stops the build unless BoringSSL's headers come first, since
 * the code uses its bssl::UniquePtr.
 */
#include "testsupport/AgentSigning.h"

#include <openssl/base.h>
#if !defined(OPENSSL_IS_BORINGSSL)
#error "openssl/base.h is not BoringSSL's: put BoringSSL's include directory first"
#endif
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace QuorvTest {

namespace {

// Low byte first: 0x0102 is stored as 02 01.
void PutLittleEndian16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>(value >> 8);
}

std::string KeyBaseName(TestKey key) {
    switch (key) {
        case TestKey::PublicKey:
            return "velmor-test-pubkey";
        case TestKey::BuiltinCertificate:
            return "velmor-test-builtin-certificate";
        case TestKey::ObsoleteCertificate:
            return "velmor-test-obsolete-certificate";
    }
    // Reached only for a TestKey value that matches none of the cases, such as one cast from an
    // integer.
    throw std::invalid_argument("unknown test key");
}

}  // namespace

// The value comes from the QUORV_TEST_KEYS_DIR macro. Each key's base name gives ".key" for its
// private key and ".pem" for its anchor.
std::string TestKeysDir() { return QUORV_TEST_KEYS_DIR; }

std::string TestPrivateKeyPath(TestKey key) { return TestKeysDir() + "/" + KeyBaseName(key) + ".key"; }

std::string TestAnchorPath(TestKey key) { return TestKeysDir() + "/" + KeyBaseName(key) + ".pem"; }

std::vector<uint8_t> SignContent(std::span<const uint8_t> content, TestKey key) {
    return SignContentWithKeyFile(content, TestPrivateKeyPath(key));
}

std::vector<uint8_t> SignContentWithKeyFile(std::span<const uint8_t> content,
                                            const std::string& privateKeyPath) {
    const std::vector<uint8_t> pem = ReadFileBytes(privateKeyPath);
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // A failed buffer or a bad PEM both leave `key` empty, so both end in the single throw below.
    bssl::UniquePtr<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                      : nullptr);
    if (!key) {
        throw std::runtime_error("cannot load private key " + privateKeyPath);
    }
    bssl::UniquePtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    // This context is not freed here, because it belongs to `context`. It is used only to pick
    // PKCS#1 v1.5 padding.
    EVP_PKEY_CTX* keyContext = nullptr;
    if (!context || EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) {
        throw std::runtime_error("cannot set up signing with " + privateKeyPath);
    }
    // Streamed, so that signing a large agent needs no second copy of it.
    constexpr size_t chunk = 1 << 20;
    // Empty content runs no iteration, and the result is still a valid signature over zero bytes.
    for (size_t offset = 0; offset < content.size(); offset += chunk) {
        const size_t length = std::min(chunk, content.size() - offset);
        if (EVP_DigestSignUpdate(context.get(), content.data() + offset, length) != 1) {
            throw std::runtime_error("digest failed");
        }
    }
    size_t size = 0;
    // The first call, with a null buffer, only reports the largest size. The second call writes
    // the signature and may shrink `size`, hence the resize.
    if (EVP_DigestSignFinal(context.get(), nullptr, &size) != 1) {
        throw std::runtime_error("cannot size the signature");
    }
    std::vector<uint8_t> signature(size);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &size) != 1) {
        throw std::runtime_error("signing failed");
    }
    signature.resize(size);
    return signature;
}

FooterSlot FooterSlot::Holding(std::vector<uint8_t> signature, uint8_t algorithm) {
    FooterSlot slot;
    // The length is stored as given and is not checked here. A length that exceeds 16 bits wraps,
    // but BuildFooter rejects such a signature by its byte count.
    slot.length = static_cast<uint16_t>(signature.size());
    slot.algorithm = algorithm;
    slot.signature = std::move(signature);
    return slot;
}

std::vector<uint8_t> BuildFooter(const FooterLayout& layout) {
    // Slots that are not filled, and the bytes after each signature, stay zero.
    std::vector<uint8_t> footer(kSignatureFooterSize, 0);
    for (size_t k = 0; k < layout.slots.size(); ++k) {
        const FooterSlot& slot = layout.slots[k];
        if (slot.signature.size() > kFooterSignatureArea) {
            throw std::invalid_argument("a slot holds at most 1500 signature bytes");
        }
        // Slot k starts at k * kFooterSlotSize and holds: 2-byte length, 1-byte algorithm, then
        // the signature from offset 3. The stored length is written as it is, so a test can make
        // it disagree with the signature.
        uint8_t* at = footer.data() + k * kFooterSlotSize;
        PutLittleEndian16(at, slot.length);
        at[2] = slot.algorithm;
        std::copy(slot.signature.begin(), slot.signature.end(), at + 3);
    }
    // The type word fills the last two bytes of the fixed footer, and any trailing block goes
    // after it.
    PutLittleEndian16(footer.data() + kSignatureFooterSize - 2, layout.typeWord);
    if (layout.trailingBlock) {
        footer.insert(footer.end(), layout.trailingBlock->begin(), layout.trailingBlock->end());
    }
    return footer;
}

std::vector<uint8_t> SignedFooter(std::span<const uint8_t> content, TestKey key, size_t slot) {
    FooterLayout layout;
    // at() throws std::out_of_range for a slot index beyond the layout's slots. The other fields
    // keep the defaults of FooterLayout.
    layout.slots.at(slot) = FooterSlot::Holding(SignContent(content, key));
    return BuildFooter(layout);
}

std::vector<uint8_t> FooterSignedAgent(std::span<const uint8_t> content, TestKey key, size_t slot) {
    // The signature covers only `content`, not the footer that is appended after it.
    const std::vector<uint8_t> footer = SignedFooter(content, key, slot);
    std::vector<uint8_t> agent;
    agent.reserve(content.size() + footer.size());
    agent.assign(content.begin(), content.end());
    agent.insert(agent.end(), footer.begin(), footer.end());
    return agent;
}

std::vector<uint8_t> TrailerSignedAgent(std::span<const uint8_t> content, TestKey key) {
    const std::vector<uint8_t> signature = SignContent(content, key);
    // An RSA signature is as long as the key's modulus, so only a key of that size passes this
    // check.
    if (signature.size() != kSignatureTrailerSize) {
        throw std::invalid_argument("the signature trailer needs a 4096-bit key");
    }
    std::vector<uint8_t> agent;
    agent.reserve(content.size() + signature.size());
    agent.assign(content.begin(), content.end());
    agent.insert(agent.end(), signature.begin(), signature.end());
    return agent;
}

std::vector<uint8_t> AgentContent(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    // xorshift32: cheap, deterministic, and not all one byte value.
    uint32_t state = seed == 0 ? 1 : seed;
    for (uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state);
    }
    return bytes;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg returns -1 when the size cannot be found. An empty file gives size 0 and an empty
    // result.
    if (size < 0) {
        throw std::runtime_error("cannot size " + path);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is checked after close(), so a failure to open or to flush also throws.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

namespace {

void AppendFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot append to " + path);
    }
}

}  // namespace

void AppendSignatureFooter(const std::string& agentPath, TestKey key) {
    // The signature covers the file as it was before the footer is appended. Calling this twice
    // signs the first footer into the second.
    AppendFileBytes(agentPath, SignedFooter(ReadFileBytes(agentPath), key));
}

void WriteDetachedSignature(const std::string& agentPath, const std::string& signaturePath, TestKey key) {
    // The agent file is left unchanged; only the footer is written, to its own file.
    WriteFileBytes(signaturePath, SignedFooter(ReadFileBytes(agentPath), key));
}

void AppendSignatureTrailer(const std::string& agentPath, TestKey key) {
    const std::vector<uint8_t> signature = SignContent(ReadFileBytes(agentPath), key);
    if (signature.size() != kSignatureTrailerSize) {
        throw std::invalid_argument("the signature trailer needs a 4096-bit key");
    }
    AppendFileBytes(agentPath, signature);
}

// Bytes from `at` onward go to the signature file, and the first `at` bytes stay in the agent.
// When `at` equals the size, the signature file is empty.
void SplitIntoDetachedSignature(const std::string& agentPath, const std::string& signaturePath, size_t at) {
    const std::vector<uint8_t> bytes = ReadFileBytes(agentPath);
    if (at > bytes.size()) {
        throw std::invalid_argument("the cut lies beyond the end of " + agentPath);
    }
    const std::span<const uint8_t> whole(bytes);
    // The signature file is written first, so if that write fails the agent has not yet been cut.
    WriteFileBytes(signaturePath, whole.subspan(at));
    WriteFileBytes(agentPath, whole.first(at));
}

}  // namespace QuorvTest
