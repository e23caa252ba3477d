#include "verification/VelmorSignatureCheck.h"

// The verifier is built against BoringSSL only; OpenSSL's own headers may be installed
// too and must never be picked up in their place.
#include <openssl/base.h>
#if !defined(OPENSSL_IS_BORINGSSL)
#error "openssl/base.h is not BoringSSL's: put BoringSSL's include directory first"
#endif
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>

#include "core/FileDescriptor.h"
#include "core/FrameworkInterface.h"
#include "core/StringUtils.h"
#include "verification/VelmorSignatureView.h"

namespace {

using Bytes = std::span<const uint8_t>;

constexpr size_t kFooterSize = 4511;
constexpr size_t kSlotSize = 1503;
constexpr size_t kSlotCount = 3;
constexpr size_t kSignatureAreaOffset = 3;
constexpr size_t kMaxSignatureLength = 1500;
constexpr uint16_t kFooterType = 1;
// Size of the older trailer, and of the block that may follow a footer.
constexpr size_t kTrailerSize = 512;
constexpr uint8_t kRsaPkcs1Sha256 = 1;
// Not 65536: the chunk size is part of the yield pattern callers may rely on.
constexpr size_t kDigestChunk = 65535;

uint16_t ReadLittleEndian16(const uint8_t* bytes) {
    unsigned short value;
    std::memcpy(&value, bytes, sizeof value);
    return convert_to_le(value);
}

// An agent binary's bytes followed by those of its detached signature, seen as the one
// sequence the signature covers without joining them in memory; a binary on its own
// has an empty tail.
struct JoinedBytes {
    Bytes head;
    Bytes tail;

    size_t size() const { return head.size() + tail.size(); }

    JoinedBytes first(size_t count) const {
        if (count <= head.size()) {
            return {head.first(count), {}};
        }
        return {head, tail.first(count - head.size())};
    }

    // The bytes [offset, offset + count): a view where they lie in one piece, else a
    // copy in `scratch` (at least `count` bytes).
    Bytes View(size_t offset, size_t count, std::span<uint8_t> scratch) const {
        if (offset + count <= head.size()) {
            return head.subspan(offset, count);
        }
        if (offset >= head.size()) {
            return tail.subspan(offset - head.size(), count);
        }
        const size_t inHead = head.size() - offset;
        std::copy(head.begin() + static_cast<std::ptrdiff_t>(offset), head.end(), scratch.begin());
        std::copy_n(tail.begin(), count - inHead, scratch.begin() + static_cast<std::ptrdiff_t>(inHead));
        return scratch.first(count);
    }

    // Calls `take` with the pieces of [offset, offset + count) in order; false as soon as
    // `take` gives false.
    template <typename Take>
    bool ForEachPiece(size_t offset, size_t count, const Take& take) const {
        if (offset < head.size()) {
            const size_t inHead = std::min(count, head.size() - offset);
            if (!take(head.subspan(offset, inHead))) {
                return false;
            }
            offset += inHead;
            count -= inHead;
        }
        return count == 0 || take(tail.subspan(offset - head.size(), count));
    }
};

bool CheckSignatureWithPubKey(JoinedBytes content, Bytes signature, EVP_PKEY* key, uint8_t algorithm) {
    const int keySize = EVP_PKEY_size(key);
    bssl::UniquePtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context) {
        return false;
    }
    if (keySize <= 0 || signature.size() != static_cast<size_t>(keySize)) {
        return false;
    }
    if (algorithm != kRsaPkcs1Sha256) {
        return false;
    }
    EVP_PKEY_CTX* keyContext = nullptr;
    if (EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr, key) != 1) {
        return false;
    }
    if (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) {
        return false;
    }
    const auto update = [&context](Bytes piece) {
        return EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1;
    };
    for (size_t offset = 0; offset < content.size(); offset += kDigestChunk) {
        YieldCPU::YieldCPUNow();
        if (!content.ForEachPiece(offset, std::min(kDigestChunk, content.size() - offset), update)) {
            return false;
        }
    }
    return EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size()) == 1;
}

bool CheckWithPemPublicKey(JoinedBytes content, Bytes signature, const char* pem, uint8_t algorithm) {
    if (pem == nullptr) {
        return false;
    }
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem, -1));
    if (!bio) {
        return false;
    }
    bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return false;
    }
    return CheckSignatureWithPubKey(content, signature, key.get(), algorithm);
}

bool CheckWithPemCertificate(JoinedBytes content, Bytes signature, const char* pem, uint8_t algorithm) {
    if (pem == nullptr) {
        return false;
    }
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem, -1));
    if (!bio) {
        return false;
    }
    bssl::UniquePtr<X509> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        return false;
    }
    bssl::UniquePtr<EVP_PKEY> key(X509_get_pubkey(certificate.get()));
    if (!key) {
        return false;
    }
    return CheckSignatureWithPubKey(content, signature, key.get(), algorithm);
}

// The footer occupies the last 4511 of the first `length` bytes; everything before it
// is the signed content. `length` is 64-bit, so a footer is never looked for at a
// position that wrapped around, which would leave the bytes beyond it unsigned.
bool IsOriginalVelmorBinarySelfSignedInternal(JoinedBytes buffer, size_t length) {
    try {
        if (length <= kFooterSize || length > buffer.size()) {
            return false;
        }
        std::array<uint8_t, kFooterSize> scratch;
        const Bytes footer = buffer.View(length - kFooterSize, kFooterSize, scratch);
        if (ReadLittleEndian16(footer.data() + kFooterSize - 2) != kFooterType) {
            return false;
        }
        const JoinedBytes content = buffer.first(length - kFooterSize);
        for (size_t slot = 0; slot < kSlotCount; ++slot) {
            const Bytes fields = footer.subspan(slot * kSlotSize, kSlotSize);
            const uint16_t signatureLength = ReadLittleEndian16(fields.data());
            if (signatureLength > kMaxSignatureLength) {
                continue;
            }
            const Bytes signature = fields.subspan(kSignatureAreaOffset, signatureLength);
            const uint8_t algorithm = fields[2];
            if (CheckWithPemPublicKey(content, signature, VelmorVerifier::QUORV_PUBKEY_PEM, algorithm)) {
                return true;
            }
            if (CheckWithPemCertificate(content, signature, VelmorVerifier::QUORV_BUILTIN_CERTIFICATE,
                                        algorithm)) {
                return true;
            }
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// The footer at the end of the bytes, else just before their last 512.
bool IsSelfSignedJoined(JoinedBytes bytes) {
    const size_t length = bytes.size();
    if (length < kTrailerSize) {
        return false;
    }
    return IsOriginalVelmorBinarySelfSignedInternal(bytes, length) ||
           IsOriginalVelmorBinarySelfSignedInternal(bytes, length - kTrailerSize);
}

// The whole of the regular file opened as `file`, `status` its size; "Cannot open file"
// when it could not be opened, which for anything but a regular file (a device, a
// FIFO) it never is.
std::vector<uint8_t> ReadOpenedFile(const FileDescriptor& file, const struct stat& status) {
    if (!file) {
        throw std::runtime_error("Cannot open file");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
    if (!file.ReadExactly(bytes)) {
        throw std::runtime_error("Cannot read file");
    }
    return bytes;
}

// The regular file `name` in the directory `directoryFd`, links followed.
std::vector<uint8_t> ReadRegularFileAt(int directoryFd, const char* name) {
    struct stat status {};
    const FileDescriptor file = FileDescriptor::OpenRegularFileAt(directoryFd, name, status);
    return ReadOpenedFile(file, status);
}

// The regular file at `path`, links followed.
std::vector<uint8_t> ReadRegularFile(const char* path) {
    struct stat status {};
    const FileDescriptor file = FileDescriptor::OpenRegularFile(path, status);
    return ReadOpenedFile(file, status);
}

template <typename T>
T ToLittleEndian(T value) {
    if constexpr (std::endian::native == std::endian::little) {
        return value;
    } else {
        T swapped = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            swapped = static_cast<T>((swapped << 8) | ((value >> (8 * i)) & 0xFF));
        }
        return swapped;
    }
}

}  // namespace

unsigned short convert_to_le(unsigned short value) { return ToLittleEndian(value); }
unsigned long convert_to_le(unsigned long value) { return ToLittleEndian(value); }
unsigned long long convert_to_le(unsigned long long value) { return ToLittleEndian(value); }

namespace VelmorSignatureView {

bool IsSelfSigned(std::span<const uint8_t> buffer) { return IsSelfSignedJoined(JoinedBytes{buffer, {}}); }

bool IsGenuine(std::span<const uint8_t> binary) {
    if (IsSelfSigned(binary)) {
        return true;
    }
    if (binary.size() < kTrailerSize) {
        return false;
    }
    return CheckWithPemCertificate(JoinedBytes{binary.first(binary.size() - kTrailerSize), {}},
                                   binary.last(kTrailerSize), QUORV_OBSOLETE_CERTIFICATE, kRsaPkcs1Sha256);
}

bool IsGenuine(std::span<const uint8_t> binary, std::span<const uint8_t> detachedSignature) {
    return IsSelfSignedJoined(JoinedBytes{binary, detachedSignature});
}

}  // namespace VelmorSignatureView

bool VelmorVerifier::IsOriginalVelmorBinary(const std::wstring& path) {
    return VelmorSignatureView::IsGenuine(ReadFile(path));
}

bool VelmorVerifier::IsOriginalVelmorBinary(const std::wstring& path, const std::vector<uint8_t>& signature) {
    return VelmorSignatureView::IsGenuine(ReadFile(path), signature);
}

bool VelmorVerifier::IsOriginalVelmorBinary(const std::wstring& path, const std::wstring& signaturePath) {
    const std::vector<uint8_t> signature = ReadFile(signaturePath);
    return IsOriginalVelmorBinary(path, signature);
}

bool VelmorVerifier::IsOriginalVelmorBinarySelfSigned(const std::vector<uint8_t>& buffer) {
    return VelmorSignatureView::IsSelfSigned(buffer);
}

bool VelmorVerifier::CheckSignatureFromPem(std::vector<uint8_t>& content, std::vector<uint8_t>& signature,
                                           const char* pemPublicKey, uint8_t algorithm) {
    return CheckWithPemPublicKey(JoinedBytes{content, {}}, signature, pemPublicKey, algorithm);
}

bool VelmorVerifier::CheckSignature(std::vector<uint8_t>& content, std::vector<uint8_t>& signature,
                                    const char* pemCertificate, uint8_t algorithm) {
    return CheckWithPemCertificate(JoinedBytes{content, {}}, signature, pemCertificate, algorithm);
}

std::vector<uint8_t> VelmorVerifier::ReadFile(const std::wstring& path) {
    return ReadRegularFile(Misc::StringUtils::Utf16ToUtf8(path).c_str());
}

std::vector<uint8_t> VelmorVerifier::ReadFileAt(int directoryFd, const std::string& name) {
    return ReadRegularFileAt(directoryFd, name.c_str());
}
