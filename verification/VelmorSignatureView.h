#pragma once
// The verifier's decisions over views of bytes already in memory. VelmorVerifier's
// file operations forward here so that a large agent binary is neither copied nor
// hashed more often than needed; the launcher verifies the very bytes it will start
// through these, and tests use them for buffers too large to hold in a vector.

#include <cstdint>
#include <span>

namespace VelmorSignatureView {

// Same result as VelmorVerifier::IsOriginalVelmorBinarySelfSigned: the footer at the
// end of `buffer`, else just before its last 512 bytes. Lengths are 64-bit throughout.
bool IsSelfSigned(std::span<const uint8_t> buffer);

// Whether `binary` is a genuine agent binary on its own: a footer as above, else the
// older 512-byte trailer (VelmorVerifier::IsOriginalVelmorBinary of a path).
bool IsGenuine(std::span<const uint8_t> binary);

// Whether the detached signature file's bytes sign exactly `binary`: they must begin
// with the footer, and be either the footer alone or the footer followed by one final
// 512-byte block; the footer is then checked on `binary` followed by it, as if it were
// appended there. Any other detached file fails, wherever else a valid footer may lie
// in the two (a signed agent cut in two is no detached-signed one); never the older
// trailer, and never a footer inside `binary`. Neither is copied.
bool IsGenuine(std::span<const uint8_t> binary, std::span<const uint8_t> detachedSignature);

}  // namespace VelmorSignatureView
