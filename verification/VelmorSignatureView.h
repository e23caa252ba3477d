#pragma once
// The verifier's footer search over a view of a buffer. VelmorVerifier's vector
// operations forward here so that a large agent binary is neither copied nor hashed
// more often than needed; tests use it for buffers too large to hold in a vector.

#include <cstdint>
#include <span>

namespace VelmorSignatureView {

// Same result as VelmorVerifier::IsOriginalVelmorBinarySelfSigned: the footer at the
// end of `buffer`, else just before its last 512 bytes. Lengths are 64-bit throughout.
bool IsSelfSigned(std::span<const uint8_t> buffer);

}  // namespace VelmorSignatureView
