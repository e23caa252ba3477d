// The framework's string operations: comparing, case mapping, numbers,
// stripping, replacing, splitting, joining and repeated regex search.

#include "core/StringUtils.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <stdexcept>

#include "core/Exception.h"

namespace {

// The tokenizer's separators: the blank and the tab, nothing else.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

// Length up to the first NUL, or the whole string.
template <typename String>
size_t LengthToNul(const String& text) {
    const size_t nul = text.find(typename String::value_type{});
    return nul == String::npos ? text.size() : nul;
}

// Setting bit 0x20 maps ASCII 'A'..'Z' onto 'a'..'z', so 'A' (0x41) and 'a' (0x61) both give 0x61.
// The same bit is set on every other character too.
uint32_t FoldBit5(char c) { return static_cast<unsigned char>(c) | 0x20u; }

uint32_t FoldBit5(wchar_t c) { return static_cast<uint32_t>(c) | 0x20u; }

// Compares only up to each string's first NUL: "ab\0x" and "AB\0y" are equal, since both have
// length 2 and fold alike.
template <typename String>
bool EqualsIgnoreCaseImpl(const String& a, const String& b) {
    const size_t length = LengthToNul(a);
    if (length != LengthToNul(b)) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (FoldBit5(a[i]) != FoldBit5(b[i])) {
            return false;
        }
    }
    return true;
}

template <typename String>
bool StartsWithImpl(const String& text, const String& prefix) {
    // The size test comes first, so compare never gets a start beyond the text; an empty prefix
    // always matches.
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

template <typename String>
bool EndsWithImpl(const String& text, const String& suffix) {
    // The suffix is compared at size() - suffix.size(), which cannot go negative once the size
    // test passes.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

template <typename String, typename Char>
uint64_t CountStartImpl(const String& text, Char c) {
    uint64_t count = 0;
    // Counts the run of c from the front. A text made only of c gives its full size, and an empty
    // one gives 0.
    while (count < text.size() && text[count] == c) {
        ++count;
    }
    return count;
}

template <typename String, typename Char>
uint64_t CountEndImpl(const String& text, Char c) {
    uint64_t count = 0;
    // The bound count < size keeps size() - 1 - count from wrapping below zero.
    while (count < text.size() && text[text.size() - 1 - count] == c) {
        ++count;
    }
    return count;
}

template <typename String, typename Predicate>
String LeftStripImpl(const String& text, const Predicate& predicate) {
    size_t start = 0;
    // When every character matches, start reaches size() and substr gives "".
    while (start < text.size() && predicate(text[start])) {
        ++start;
    }
    return text.substr(start);
}

template <typename String, typename Predicate>
String RightStripImpl(const String& text, const Predicate& predicate) {
    size_t end = text.size();
    while (end > 0 && predicate(text[end - 1])) {
        --end;
    }
    return text.substr(0, end);
}

template <typename String>
String ReplaceImpl(const String& text, const String& search, const String& replacement) {
    String result = text;
    // An empty search would be found at every position forever, so the text comes back unchanged.
    if (search.empty()) {
        return result;
    }
    size_t position = 0;
    while ((position = result.find(search, position)) != String::npos) {
        result.replace(position, search.size(), replacement);
        // Resuming after the inserted replacement keeps it from being searched again:
        // Replace("aa", "a", "aa") gives "aaaa" and stops.
        position += replacement.size();
    }
    return result;
}

// Pieces between delimiters, appended to `pieces`; one scan, one copy per piece.
template <typename Container, typename String, typename Char>
void SplitInto(Container& pieces, const String& text, Char delimiter) {
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(delimiter, start);
        if (end == String::npos) {
            pieces.emplace_back(text.substr(start));
            return;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Splits at blanks and tabs outside quotes. Quote characters are removed and what they enclose is
// kept, spaces included. A single quote inside double quotes, or a double quote inside single
// quotes, is literal: a "b c" 'd"e' gives a, b c and d"e. With escapes set, a backslash makes the
// next character literal, even inside quotes. A token that ends up empty, such as a lone '', is
// dropped.
template <typename String, typename Char>
std::list<String> SplitNoQuotesImpl(const String& text, bool escapes) {
    constexpr Char kBackslash = 0x5C;
    constexpr Char kSingleQuote = 0x27;
    constexpr Char kDoubleQuote = 0x22;

    std::list<String> tokens;
    String token;
    bool singleQuoted = false;
    bool doubleQuoted = false;
    bool escaped = false;
    size_t i = 0;
    for (;;) {
        // Separators are skipped before each token; reaching the end here returns the tokens
        // gathered so far.
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        if (i == text.size()) {
            return tokens;
        }
        token.clear();
        for (; i < text.size(); ++i) {
            const Char c = text[i];
            if (escaped) {
                token.push_back(c);
                escaped = false;
            } else if (escapes && c == kBackslash) {
                escaped = true;
            } else if (c == kSingleQuote && !doubleQuoted) {
                singleQuoted = !singleQuoted;
            } else if (c == kDoubleQuote && !singleQuoted) {
                doubleQuoted = !doubleQuoted;
            } else if (IsSpace(c) && !singleQuoted && !doubleQuoted) {
                // A separator ends the token; the outer loop then skips it along with any that
                // follow.
                break;
            } else {
                token.push_back(c);
            }
        }
        if (!token.empty()) {
            tokens.push_back(token);
        }
    }
}

// The delimiter is added only when the result so far is non-empty, so leading empty parts add
// none: {"", "a"} with "," gives "a", while {"a", "", "b"} gives "a,,b".
template <typename String>
String CombineImpl(const std::vector<String>& parts, const String& delimiter) {
    String result;
    for (const String& part : parts) {
        if (result.empty()) {
            result = part;
        } else {
            result += delimiter;
            result += part;
        }
    }
    return result;
}

}  // namespace

namespace Misc::StringUtils {

bool EqualsIgnoreCase(const std::string& a, const std::string& b) { return EqualsIgnoreCaseImpl(a, b); }

bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b) { return EqualsIgnoreCaseImpl(a, b); }

bool StartsWith(const std::string& text, const std::string& prefix) { return StartsWithImpl(text, prefix); }

bool StartsWith(const std::wstring& text, const std::wstring& prefix) { return StartsWithImpl(text, prefix); }

bool EndsWith(const std::string& text, const std::string& suffix) { return EndsWithImpl(text, suffix); }

bool EndsWith(const std::wstring& text, const std::wstring& suffix) { return EndsWithImpl(text, suffix); }

// strcmp and wcscmp stop at the first NUL, so characters after one are never compared.
int Compare(const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()); }

int Compare(const std::wstring& a, const std::wstring& b) { return std::wcscmp(a.c_str(), b.c_str()); }

uint64_t CountStart(const std::string& text, char c) { return CountStartImpl(text, c); }

uint64_t CountStart(const std::wstring& text, wchar_t c) { return CountStartImpl(text, c); }

uint64_t CountEnd(const std::string& text, char c) { return CountEndImpl(text, c); }

uint64_t CountEnd(const std::wstring& text, wchar_t c) { return CountEndImpl(text, c); }

// Throws on null. Otherwise strnlen reads at most maximum bytes, so an unterminated buffer of that
// size gives maximum.
uint64_t SafeStrlen(const char* str, unsigned long maximum) {
    if (str == nullptr) {
        QUORV_THROW(std::runtime_error, "Behavior is undefined if str is null");
    }
    return strnlen(str, maximum);
}

std::string ToLower(const std::string& text) {
    std::string result(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes of multi-byte UTF-8 characters stay whatever the locale says.
        result[i] = c < 0x80 ? static_cast<char>(std::tolower(c)) : text[i];
    }
    return result;
}

// towlower maps each wchar_t on its own, by the current locale, and the length stays the same.
std::wstring ToLower(const std::wstring& text) {
    std::wstring result(text.size(), L'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        result[i] = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(text[i])));
    }
    return result;
}

std::string ToUpper(const std::string& text) {
    std::string result(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        result[i] = c < 0x80 ? static_cast<char>(std::toupper(c)) : text[i];
    }
    return result;
}

std::wstring ToUpper(const std::wstring& text) {
    std::wstring result(text.size(), L'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        result[i] = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(text[i])));
    }
    return result;
}

// strtoul skips leading white space and stops at the first character not valid in base. So "12ab"
// in base 10 gives 12, text with no digits gives 0, and out-of-range text gives ULONG_MAX.
unsigned long ToULong(const std::string& text, int base) { return std::strtoul(text.c_str(), nullptr, base); }

// The wide text is narrowed by WideToAscii and then parsed by the same rules.
unsigned long ToULong(const std::wstring& text, int base) { return ToULong(WideToAscii(text), base); }

namespace Filters {

// Counts every std::isspace character, a wider set than the tokenizer's blank and tab.
bool RemoveWhiteSpacesA(unsigned char c) { return std::isspace(c) != 0; }

bool RemoveWhiteSpacesW(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

// The NUL counts as strippable along with white space.
bool RemoveWhiteSpacesAndNullA(unsigned char c) { return c == 0 || RemoveWhiteSpacesA(c); }

bool RemoveWhiteSpacesAndNullW(wchar_t c) { return c == L'\0' || RemoveWhiteSpacesW(c); }

}  // namespace Filters

std::string LeftStrip(const std::string& text, const std::function<bool(unsigned char)>& predicate) {
    // Each char is cast to unsigned char before the predicate, so bytes from 0x80 up reach it as
    // 128..255 rather than as negative values.
    return LeftStripImpl(text, [&predicate](char c) { return predicate(static_cast<unsigned char>(c)); });
}

std::wstring LeftStrip(const std::wstring& text, const std::function<bool(wchar_t)>& predicate) {
    return LeftStripImpl(text, predicate);
}

std::string RightStrip(const std::string& text, const std::function<bool(unsigned char)>& predicate) {
    return RightStripImpl(text, [&predicate](char c) { return predicate(static_cast<unsigned char>(c)); });
}

std::wstring RightStrip(const std::wstring& text, const std::function<bool(wchar_t)>& predicate) {
    return RightStripImpl(text, predicate);
}

std::string Strip(const std::string& text, const std::function<bool(unsigned char)>& predicate) {
    // Strips the right end first, then the left; each side stops at the first character the
    // predicate rejects.
    return LeftStrip(RightStrip(text, predicate), predicate);
}

std::wstring Strip(const std::wstring& text, const std::function<bool(wchar_t)>& predicate) {
    return LeftStrip(RightStrip(text, predicate), predicate);
}

std::string Trim(const std::string& text) {
    // The cast keeps std::isspace within its defined range for bytes from 0x80 up.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    return LeftStripImpl(RightStripImpl(text, isSpace), isSpace);
}

std::wstring Trim(const std::wstring& text) {
    const auto isSpace = [](wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; };
    return LeftStripImpl(RightStripImpl(text, isSpace), isSpace);
}

std::string Replace(const std::string& text, const std::string& search, const std::string& replacement) {
    return ReplaceImpl(text, search, replacement);
}

std::wstring Replace(const std::wstring& text, const std::wstring& search, const std::wstring& replacement) {
    return ReplaceImpl(text, search, replacement);
}

std::vector<std::string> Split(std::string text, char delimiter) {
    std::vector<std::string> pieces;
    SplitInto(pieces, text, delimiter);
    return pieces;
}

std::vector<std::wstring> Split(std::wstring text, wchar_t delimiter) {
    std::vector<std::wstring> pieces;
    SplitInto(pieces, text, delimiter);
    return pieces;
}

std::deque<std::wstring> SplitToDeque(std::wstring text, wchar_t delimiter) {
    std::deque<std::wstring> pieces;
    SplitInto(pieces, text, delimiter);
    return pieces;
}

// Unlike Split, empty input gives no pieces. Otherwise n delimiters give n + 1 pieces, so "a,b,"
// gives "a", "b" and an empty piece.
std::vector<std::vector<char>> SplitBytesByDelim(const std::vector<char>& bytes, char delimiter) {
    std::vector<std::vector<char>> pieces;
    pieces.reserve(10);
    if (bytes.empty()) {
        return pieces;
    }
    auto start = bytes.begin();
    for (auto it = bytes.begin(); it != bytes.end(); ++it) {
        if (*it == delimiter) {
            pieces.emplace_back(start, it);
            start = it + 1;
        }
    }
    pieces.emplace_back(start, bytes.end());
    return pieces;
}

std::list<std::string> SplitNoQuotes(const std::string& text, bool escapes) {
    // Char is named explicitly because SplitNoQuotesImpl cannot deduce it from its parameters.
    return SplitNoQuotesImpl<std::string, char>(text, escapes);
}

std::list<std::wstring> SplitNoQuotes(const std::wstring& text, bool escapes) {
    return SplitNoQuotesImpl<std::wstring, wchar_t>(text, escapes);
}

std::string Combine(const std::vector<std::string>& parts, const std::string& delimiter) {
    return CombineImpl(parts, delimiter);
}

std::wstring Combine(const std::vector<std::wstring>& parts, const std::wstring& delimiter) {
    return CombineImpl(parts, delimiter);
}

bool RegexMultilineSearch(const std::string& text, const std::regex& expression,
                          const std::function<bool(const std::smatch&)>& callback) {
    // Every match reaches the callback. A true answer only sets the result; it never ends the
    // search early.
    bool anyTrue = false;
    auto start = text.cbegin();
    const auto end = text.cend();
    std::smatch match;
    // A resumed search knows the text before it: "^", "\b" and "\B" are judged
    // there as in the whole text, not as at its start.
    while (std::regex_search(start, end, match, expression,
                             start == text.cbegin() ? std::regex_constants::match_default
                                                    : std::regex_constants::match_prev_avail)) {
        if (callback(match)) {
            anyTrue = true;
        }
        // The next search starts where this match ended, so matches never overlap.
        auto next = match.suffix().first;
        // An empty match would be found again at the same place: move on by
        // one character, and stop after an empty match at the very end.
        if (match[0].first == match[0].second) {
            if (next == end) {
                break;
            }
            ++next;
        }
        start = next;
    }
    return anyTrue;
}

}  // namespace Misc::StringUtils
