#pragma once
// The process-wide switch of the text conversions (core/StringUtils.h) from
// iconv to their built-in UTF-8 / UTF-32LE fallback. The conversions set it for
// good the first time iconv_open fails; tests read it and put it back.

namespace Misc::StringUtils {

// Whether conversions go straight to the fallback.
bool IsConversionFallbackActive() noexcept;

// Sets or clears the switch. The conversions themselves never clear it; this
// exists so that a test can force the fallback and restore the state it found.
void SetConversionFallbackActive(bool active) noexcept;

}  // namespace Misc::StringUtils
