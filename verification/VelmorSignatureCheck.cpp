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
#include <bit>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>

#include "core/FileDescriptor.h"
#include "core/FrameworkInterface.h"
#include "core/Path.h"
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

bool CheckSignatureWithPubKey(Bytes content, Bytes signature, EVP_PKEY* key, uint8_t algorithm) {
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
    for (size_t offset = 0; offset < content.size(); offset += kDigestChunk) {
        YieldCPU::YieldCPUNow();
        const Bytes chunk = content.subspan(offset, std::min(kDigestChunk, content.size() - offset));
        if (EVP_DigestUpdate(context.get(), chunk.data(), chunk.size()) != 1) {
            return false;
        }
    }
    return EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size()) == 1;
}

bool CheckWithPemPublicKey(Bytes content, Bytes signature, const char* pem, uint8_t algorithm) {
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

bool CheckWithPemCertificate(Bytes content, Bytes signature, const char* pem, uint8_t algorithm) {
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

// The 4511-byte `footer` over `content`, which must hold at least one byte; the first
// slot that verifies decides.
bool CheckFooter(Bytes content, Bytes footer) {
    try {
        if (content.empty() || footer.size() != kFooterSize) {
            return false;
        }
        if (ReadLittleEndian16(footer.data() + kFooterSize - 2) != kFooterType) {
            return false;
        }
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

// The footer occupies the last 4511 of the first `length` bytes; everything before it
// is the signed content. `length` is 64-bit, so a footer is never looked for at a
// position that wrapped around, which would leave the bytes beyond it unsigned.
bool IsOriginalVelmorBinarySelfSignedInternal(Bytes buffer, size_t length) {
    if (length <= kFooterSize || length > buffer.size()) {
        return false;
    }
    return CheckFooter(buffer.first(length - kFooterSize), buffer.subspan(length - kFooterSize, kFooterSize));
}

// No file longer than this is read whole.
constexpr uint64_t kAnyLength = UINT64_MAX;
// A detached signature file holds the footer, and perhaps one final block after it: a
// longer one cannot be genuine, and is not worth the memory it would take to read.
constexpr uint64_t kLongestDetachedSignature = kFooterSize + kTrailerSize;

// The whole of the regular file opened as `file`, `status` its size; "Cannot open file"
// when it could not be opened, which for anything but a regular file (a device, a
// FIFO) it never is. A file longer than `longest` gives no bytes, unread.
std::vector<uint8_t> ReadOpenedFile(const FileDescriptor& file, const struct stat& status, uint64_t longest) {
    if (!file) {
        throw std::runtime_error("Cannot open file");
    }
    if (static_cast<uint64_t>(status.st_size) > longest) {
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
    if (!file.ReadExactly(bytes)) {
        throw std::runtime_error("Cannot read file");
    }
    return bytes;
}

// The regular file `name` in the directory `directoryFd`, links followed.
std::vector<uint8_t> ReadRegularFileAt(int directoryFd, const char* name, uint64_t longest) {
    struct stat status {};
    const FileDescriptor file = FileDescriptor::OpenRegularFileAt(directoryFd, name, status);
    return ReadOpenedFile(file, status, longest);
}

// The regular file at `path`, links followed.
std::vector<uint8_t> ReadRegularFile(const char* path, uint64_t longest) {
    struct stat status {};
    const FileDescriptor file = FileDescriptor::OpenRegularFile(path, status);
    return ReadOpenedFile(file, status, longest);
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

bool IsSelfSigned(std::span<const uint8_t> buffer) {
    const size_t length = buffer.size();
    if (length < kTrailerSize) {
        return false;
    }
    return IsOriginalVelmorBinarySelfSignedInternal(buffer, length) ||
           IsOriginalVelmorBinarySelfSignedInternal(buffer, length - kTrailerSize);
}

bool IsGenuine(std::span<const uint8_t> binary) {
    if (IsSelfSigned(binary)) {
        return true;
    }
    if (binary.size() < kTrailerSize) {
        return false;
    }
    return CheckWithPemCertificate(binary.first(binary.size() - kTrailerSize), binary.last(kTrailerSize),
                                   QUORV_OBSOLETE_CERTIFICATE, kRsaPkcs1Sha256);
}

bool IsGenuine(std::span<const uint8_t> binary, std::span<const uint8_t> detachedSignature) {
    // The footer must start where the agent binary ends, so that it signs exactly the
    // binary: had the two been joined and searched like one signed agent, a signed
    // agent cut anywhere, its head as the binary and the rest as the detached file,
    // would pass, and its head is a program nobody signed.
    if (detachedSignature.size() != kFooterSize && detachedSignature.size() != kFooterSize + kTrailerSize) {
        return false;
    }
    return CheckFooter(binary, detachedSignature.first(kFooterSize));
}

}  // namespace VelmorSignatureView

bool VelmorVerifier::IsOriginalVelmorBinary(const std::wstring& path) {
    return VelmorSignatureView::IsGenuine(ReadFile(path));
}

bool VelmorVerifier::IsOriginalVelmorBinary(const std::wstring& path, const std::vector<uint8_t>& signature) {
    return VelmorSignatureView::IsGenuine(ReadFile(path), signature);
}

bool VelmorVerifier::IsOriginalVelmorBinary(const std::wstring& path, const std::wstring& signaturePath) {
    const std::vector<uint8_t> signature =
        ReadRegularFile(Misc::Path::SystemPath(signaturePath).c_str(), kLongestDetachedSignature);
    return IsOriginalVelmorBinary(path, signature);
}

bool VelmorVerifier::IsOriginalVelmorBinarySelfSigned(const std::vector<uint8_t>& buffer) {
    return VelmorSignatureView::IsSelfSigned(buffer);
}

bool VelmorVerifier::CheckSignatureFromPem(std::vector<uint8_t>& content, std::vector<uint8_t>& signature,
                                           const char* pemPublicKey, uint8_t algorithm) {
    return CheckWithPemPublicKey(content, signature, pemPublicKey, algorithm);
}

bool VelmorVerifier::CheckSignature(std::vector<uint8_t>& content, std::vector<uint8_t>& signature,
                                    const char* pemCertificate, uint8_t algorithm) {
    return CheckWithPemCertificate(content, signature, pemCertificate, algorithm);
}

std::vector<uint8_t> VelmorVerifier::ReadFile(const std::wstring& path) {
    return ReadRegularFile(Misc::Path::SystemPath(path).c_str(), kAnyLength);
}

std::vector<uint8_t> VelmorVerifier::ReadFileAt(int directoryFd, const std::string& name) {
    return ReadRegularFileAt(directoryFd, name.c_str(), kAnyLength);
}

std::vector<uint8_t> VelmorVerifier::ReadDetachedSignatureAt(int directoryFd, const std::string& name) {
    return ReadRegularFileAt(directoryFd, name.c_str(), kLongestDetachedSignature);
}
