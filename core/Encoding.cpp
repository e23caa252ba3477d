// Text conversions between UTF-8 narrow and UTF-32 wide strings: iconv, and a
// fallback on the C library's character conversions for when iconv cannot be
// opened at all.

#include <iconv.h>
#include <locale.h>
#include <uchar.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/Exception.h"
#include "core/Logger.h"
#include "core/StringUtils.h"

namespace {

constexpr const char* kUtf8 = "UTF-8";
constexpr const char* kUtf32 = "UTF-32LE";

// Set the first time iconv cannot be opened at all, and from then on every
// conversion takes the fallback without trying iconv again.
std::atomic<bool>& IconvFailing() noexcept {
    static std::atomic<bool> iconv_failing{false};
    return iconv_failing;
}

// Switches the calling thread to a UTF-8 character-type locale for its
// lifetime. With no such locale available it changes nothing and the
// conversion runs in the thread's current locale.
class LocaleGuard {
  public:
    LocaleGuard() {
        createdLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (createdLocale == nullptr) {
            createdLocale = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", nullptr);
        }
        // uselocale with a null locale only reports the current one.
        previousLocale = uselocale(createdLocale);
    }
    ~LocaleGuard() {
        if (previousLocale != nullptr) {
            uselocale(previousLocale);
        }
        if (createdLocale != nullptr) {
            freelocale(createdLocale);
        }
    }
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

  private:
    locale_t createdLocale = nullptr;
    locale_t previousLocale = nullptr;
};

class IconvDescriptor {
  public:
    explicit IconvDescriptor(iconv_t descriptor) : descriptor(descriptor) {}
    ~IconvDescriptor() { iconv_close(descriptor); }
    IconvDescriptor(const IconvDescriptor&) = delete;
    IconvDescriptor& operator=(const IconvDescriptor&) = delete;
    iconv_t get() const { return descriptor; }

  private:
    iconv_t descriptor;
};

// iconv accepts only Unicode scalar values; the fallback holds the C library to
// the same rule, since glibc's mbrtoc32 and c32rtomb also take the old 5- and
// 6-byte forms and code points above U+10FFFF.
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

size_t RunUTFFallback(const char* toEncoding, const char* fromEncoding, const void* input, size_t inputBytes,
                      void* output, size_t outputBytes) {
    const bool toWide = std::strcmp(fromEncoding, kUtf8) == 0 && std::strcmp(toEncoding, kUtf32) == 0;
    const bool toNarrow = std::strcmp(fromEncoding, kUtf32) == 0 && std::strcmp(toEncoding, kUtf8) == 0;
    if (!toWide && !toNarrow) {
        QUORV_THROW(std::runtime_error, "No fallback to translate {} into {}", fromEncoding, toEncoding);
    }

    LocaleGuard utf8Locale;
    if (toWide) {
        const char* in = static_cast<const char*>(input);
        size_t inLeft = inputBytes;
        char* out = static_cast<char*>(output);
        const size_t capacity = outputBytes - outputBytes % 4;
        size_t written = 0;
        std::mbstate_t state{};
        while (inLeft > 0) {
            char32_t c = 0;
            const size_t used = mbrtoc32(&c, in, inLeft, &state);
            if (used == static_cast<size_t>(-2)) {
                // The text ends inside a sequence; mbrtoc32 leaves errno alone
                // here, so name the error as iconv does for truncated input.
                QUORV_THROW(std::runtime_error, "mbrtoc32 failed: {}", Error::GetErrorMessage(EINVAL));
            }
            if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-3) || !IsScalarValue(c)) {
                const int error = used == static_cast<size_t>(-1) ? errno : EILSEQ;
                QUORV_THROW(std::runtime_error, "mbrtoc32 failed: {}", Error::GetErrorMessage(error));
            }
            const size_t consumed = used == 0 ? 1 : used;
            in += consumed;
            inLeft -= consumed;
            if (written >= capacity) {
                QUORV_THROW(std::runtime_error, "wchar_t output buffer too small");
            }
            const uint32_t value = c;
            const unsigned char unit[4] = {
                static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
            std::memcpy(out + written, unit, 4);
            written += 4;
            state = std::mbstate_t{};
        }
        return written;
    }

    const unsigned char* in = static_cast<const unsigned char*>(input);
    const size_t units = inputBytes / 4;
    char* out = static_cast<char*>(output);
    size_t room = outputBytes;
    std::mbstate_t state{};
    char encoded[MB_LEN_MAX];
    for (size_t i = 0; i < units; ++i) {
        const char32_t c = static_cast<char32_t>(in[4 * i]) | static_cast<char32_t>(in[4 * i + 1]) << 8 |
                           static_cast<char32_t>(in[4 * i + 2]) << 16 |
                           static_cast<char32_t>(in[4 * i + 3]) << 24;
        if (!IsScalarValue(c)) {
            QUORV_THROW(std::runtime_error, "c32rtomb failed: {}", Error::GetErrorMessage(EILSEQ));
        }
        const size_t length = c32rtomb(encoded, c, &state);
        if (length == static_cast<size_t>(-1)) {
            const int error = errno;
            QUORV_THROW(std::runtime_error, "c32rtomb failed: {}", Error::GetErrorMessage(error));
        }
        if (length > room) {
            QUORV_THROW(std::runtime_error, "UTF-8 output buffer too small");
        }
        std::memcpy(out, encoded, length);
        out += length;
        room -= length;
        state = std::mbstate_t{};
    }
    return outputBytes - room;
}

// Whether iconv opens the pair the fallback stands in for, UTF-32LE to UTF-8.
// When it does, iconv works and a pair it cannot open holds a name it does not
// know; when it does not, iconv cannot work here, whatever the names.
bool IconvOpensItsUtfPair() {
    const iconv_t probe = iconv_open(kUtf8, kUtf32);
    if (probe == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    iconv_close(probe);
    return true;
}

// Converts into `result`, which the caller has sized for text of at most four
// bytes a character, and returns the number of bytes written. Encodings that
// take more (byte-order marks, shift sequences, one byte that stands for several
// characters) grow it and start over; UTF-8 and UTF-32LE always fit.
template <typename Text>
size_t RunIConv(const char* toEncoding, const char* fromEncoding, const void* input, size_t inputBytes,
                Text& result) {
    constexpr size_t unit = sizeof(typename Text::value_type);
    std::atomic<bool>& iconv_failing = IconvFailing();
    if (iconv_failing.load()) {
        return RunUTFFallback(toEncoding, fromEncoding, input, inputBytes, result.data(),
                              unit * result.size());
    }
    const iconv_t opened = iconv_open(toEncoding, fromEncoding);
    if (opened == reinterpret_cast<iconv_t>(-1)) {
        const int error = errno;
        if (IconvOpensItsUtfPair()) {
            // iconv works: the caller named an encoding it does not know, which
            // fails this call and changes nothing for the others.
            QUORV_THROW(std::runtime_error, "iconv_open({},{}) failed: {}", toEncoding, fromEncoding,
                        Error::GetErrorMessage(error));
        }
        iconv_failing.store(true);
        QUORV_LOGGER(Logger::Warning, "iconv_open({},{}) failed: {}", toEncoding, fromEncoding,
                     Error::GetErrorMessage(error));
        return RunUTFFallback(toEncoding, fromEncoding, input, inputBytes, result.data(),
                              unit * result.size());
    }
    const IconvDescriptor descriptor(opened);
    for (;;) {
        // iconv's interface is not const-correct; it only reads the input.
        char* in = const_cast<char*>(static_cast<const char*>(input));
        size_t inLeft = inputBytes;
        char* const start = reinterpret_cast<char*>(result.data());
        char* out = start;
        size_t outLeft = unit * result.size();
        // After the input, a call without input brings a stateful encoding back
        // to its initial state: UTF-7 writes its pending bits, ISO-2022-JP its
        // shift back to ASCII. Without it the text is cut short and nobody
        // notices.
        if (iconv(descriptor.get(), &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1) &&
            iconv(descriptor.get(), nullptr, nullptr, &out, &outLeft) != static_cast<size_t>(-1)) {
            return static_cast<size_t>(out - start);
        }
        if (errno != E2BIG) {
            const int error = errno;
            QUORV_THROW(std::runtime_error, "iconv failed: {}", Error::GetErrorMessage(error));
        }
        // The output ran out, in the input or in the finishing call. Nothing
        // done so far can be built on: when the room ends in the middle of one
        // input step, some of glibc's converters leave output and state at odds
        // (ISO-2022-CN writes a single shift it writes again on the next call,
        // TSCII mixes up the characters of one byte). So the whole conversion
        // starts over, from the initial state, in twice the room. The reset
        // keeps a byte order that UTF-16 or UTF-32 took from a byte-order mark,
        // which the same input sets the same way again.
        result.resize(2 * result.size());
        if (iconv(descriptor.get(), nullptr, nullptr, nullptr, nullptr) == static_cast<size_t>(-1)) {
            const int error = errno;
            QUORV_THROW(std::runtime_error, "iconv failed: {}", Error::GetErrorMessage(error));
        }
    }
}

}  // namespace

namespace Misc::StringUtils {

std::string WCtoMB(const char* encoding, const wchar_t* text, size_t count) {
    if (count == 0) {
        return {};
    }
    // Four bytes hold any code point in UTF-8: for UTF-8 the buffer is never grown.
    std::string result(4 * count, '\0');
    result.resize(RunIConv(encoding, kUtf32, text, 4 * count, result));
    return result;
}

std::wstring MBtoWC(const char* encoding, const char* bytes, size_t count) {
    if (count == 0) {
        return {};
    }
    // One byte of UTF-8 gives at most one character.
    std::wstring result(count, L'\0');
    result.resize(RunIConv(kUtf32, encoding, bytes, count, result) / 4);
    return result;
}

std::string ToUtf8WithLen(const wchar_t* text, size_t count) { return WCtoMB(kUtf8, text, count); }

std::string Utf16ToUtf8(const std::wstring& text) { return WCtoMB(kUtf8, text.data(), text.size()); }

std::string WideToUTF8(const std::wstring& text) { return Utf16ToUtf8(text); }

std::string WideToAscii(const std::wstring& text) { return Utf16ToUtf8(text); }

std::string ToUtf8(const std::wstring& text) { return Utf16ToUtf8(text); }

std::wstring Utf8ToUtf16(const std::string& text) { return MBtoWC(kUtf8, text.data(), text.size()); }

std::wstring Utf8ToWstring(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    return Utf8ToUtf16(text);
}

std::wstring UTF8ToWide(const std::string& text) { return Utf8ToUtf16(text); }

std::wstring AsciiToWide(const std::string& text) {
    try {
        return Utf8ToUtf16(text);
    } catch (const std::exception&) {
        std::wstring result;
        result.reserve(text.size());
        for (const char byte : text) {
            const auto value = static_cast<unsigned char>(byte);
            result.push_back(value < 0x80 ? static_cast<wchar_t>(value) : L'?');
        }
        return result;
    }
}

std::wstring Utf8ToUtf16ExpandedVariables(const std::string& text) {
    return ExpandEnvironmentVariables(Utf8ToUtf16(text));
}

std::wstring ExpandEnvironmentVariables(const std::wstring& text) { return text; }

std::string ToUtf8(const std::string& text) { return text; }

std::string ToUtf8WithLen(const char* text, size_t count) {
    if (count == 0) {
        return {};
    }
    return std::string(text, count);
}

std::string ValidateRawUtf8Bytes(const std::vector<char>& bytes) {
    return ToUtf8(MBtoWC(kUtf8, bytes.data(), bytes.size()));
}

}  // namespace Misc::StringUtils

#if defined(__SANITIZE_THREAD__)
// glibc guards its shared conversion tables (iconv's gconv steps, the
// character conversions of the locales the fallback creates) with internal
// locks that ThreadSanitizer cannot see, so concurrent conversions show up as
// races between glibc's own allocations and frees. They are not races; these
// suppressions reach every program built with the conversions under TSan.
extern "C" const char* __tsan_default_suppressions() {
    return "race:__gconv_*\n"
           "race:__wcsmbs_load_conv\n"
           "race:__freelocale\n"
           "race:_nl_cleanup_ctype\n"
           "race:_nl_unload_locale\n";
}
#endif
