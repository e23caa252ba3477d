#pragma once
// Decides whether an agent binary is genuine: it must carry an RSA signature made with
// one of the maker's keys built into the program (a footer in the binary or in a
// detached signature file, or the older trailer). Used by the launcher's version scan.

#include <cstdint>
#include <string>
#include <vector>

// Never instantiated: a set of stateless checks, safe to call from several threads.
// Every operation but ReadFile returns true only for a verified signature.
class VelmorVerifier {
public:
    VelmorVerifier() = delete;

    // Footer at the end of the file or before a final 512-byte block, else the older
    // 512-byte trailer. Throws std::runtime_error "Cannot open file" or "Cannot read file".
    static bool IsOriginalVelmorBinary(const std::wstring& path);

    // Whether `signature` (a detached footer) signs exactly the file's bytes: it must be
    // the 4511-byte footer alone or the footer followed by one final 512-byte block, and
    // the footer is checked on the file's bytes followed by it. Any other signature fails
    // (it never starts inside the agent binary); never falls back to a footer in the
    // file or to the trailer. Throws as ReadFile does.
    static bool IsOriginalVelmorBinary(const std::wstring& path, const std::vector<uint8_t>& signature);

    // Reads the detached signature file first (so a missing one fails before the agent
    // binary is opened), then the form above: the file must hold the footer alone or
    // the footer and a final 512-byte block. Throws as ReadFile does.
    static bool IsOriginalVelmorBinary(const std::wstring& path, const std::wstring& signaturePath);

    // Footer at the end of `buffer`, else just before its last 512 bytes.
    static bool IsOriginalVelmorBinarySelfSigned(const std::vector<uint8_t>& buffer);

    // One RSA PKCS #1 v1.5 / SHA-256 signature (algorithm byte 1) against a PEM public
    // key (SubjectPublicKeyInfo). The vectors are not changed.
    static bool CheckSignatureFromPem(std::vector<uint8_t>& content, std::vector<uint8_t>& signature,
                                      const char* pemPublicKey, uint8_t algorithm);

    // The same against the public key of a PEM X.509 certificate; the certificate is
    // only a holder of its key: no chain, validity or usage is checked.
    static bool CheckSignature(std::vector<uint8_t>& content, std::vector<uint8_t>& signature,
                               const char* pemCertificate, uint8_t algorithm);

    // The whole of a regular file. Anything else (missing, a directory, a FIFO, a
    // socket, a device) throws std::runtime_error "Cannot open file" at once, without
    // blocking and without opening it; a failed or short read throws "Cannot read file".
    // The file read is the one whose type was checked. Where no proc file system is
    // mounted and the file cannot be reached again through its file handle (a caller
    // without CAP_DAC_READ_SEARCH, overlayfs, a file that is a mount of its own, a
    // seccomp filter refusing the handle calls), a regular file is read only when nobody
    // but the caller's own user can change what its path's last name leads to: that name
    // is not a symbolic link, and the directory holding it (the working directory for a
    // path without '/') is owned by the caller's effective user and writable neither by
    // its group nor by others (sticky or not); otherwise "Cannot open file" is thrown.
    // The same holds for every form of IsOriginalVelmorBinary, which reads through this.
    // A path that holds a NUL names nothing (a C string would end there, naming a shorter
    // path): like one with no UTF-8 form, it throws std::runtime_error unread.
    static std::vector<uint8_t> ReadFile(const std::wstring& path);
    // The same for the entry `name` of the open directory `directoryFd` (links followed),
    // so that a caller reads from the very directory it holds open, whatever its path
    // names by then; without /proc and a usable handle, `name` must hold no '/' and the
    // rule above applies to that directory.
    static std::vector<uint8_t> ReadFileAt(int directoryFd, const std::string& name);
    // ReadFileAt for a detached signature file: one longer than the footer and a final
    // 512-byte block cannot be genuine and is not read, so that a huge file costs no
    // memory; it gives no bytes, which sign nothing. Throws as ReadFileAt does.
    static std::vector<uint8_t> ReadDetachedSignatureAt(int directoryFd, const std::string& name);

    // Built-in trust anchors (NUL-terminated PEM texts, embedded when the project is
    // configured): an RSA 4096-bit public key, tried first for every footer slot, and
    // an X.509 certificate with an RSA 2048-bit key, tried second.
    static const char* const QUORV_PUBKEY_PEM;
    static const char* const QUORV_BUILTIN_CERTIFICATE;
};

// X.509 certificate (RSA 4096-bit) whose key alone verifies the older signature trailer.
extern const char* const QUORV_OBSOLETE_CERTIFICATE;

// Between host order and little-endian order: the identity on little-endian hosts.
unsigned short convert_to_le(unsigned short value);
unsigned long convert_to_le(unsigned long value);
unsigned long long convert_to_le(unsigned long long value);
