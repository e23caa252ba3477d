#pragma once
// String utilities of the framework: printf-style formatting, the text
// conversions between UTF-8 narrow and UTF-32 wide strings, and the string
// operations used across the framework. The string operations are pure
// functions: no state, no logging; the conversions log one Warning when iconv
// cannot be opened at all and then switch the process to their built-in fallback.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <regex>
#include <string>
#include <vector>

#include "core/FormatString.h"

namespace Misc::StringUtils {

// ---- Text conversions -------------------------------------------------------
// Narrow text is UTF-8, wide text UTF-32 (4-byte wchar_t). Whatever "Utf16" or
// "Ascii" says in a name, every function below converts between those two.
// Failures throw std::runtime_error with the usual failure text.
//
// The conversions go through iconv. When iconv cannot be opened at all (it
// cannot open even UTF-8 and UTF-32LE), the first conversion to find out logs a
// Warning naming its own pair, "iconv_open(to,from) failed: reason", and the
// whole process switches for good to a fallback that knows only UTF-8 and
// UTF-32LE; a conversion through any other encoding fails from then on.

// `count` wide characters into the byte encoding named by `encoding` (an iconv
// name). The text is complete: a stateful encoding (UTF-7, ISO-2022-JP) ends in
// its initial shift state, so the result stands on its own. A name iconv does
// not know, while iconv works, fails this call with "iconv_open(to,from) failed:
// reason" and changes nothing for any other conversion.
std::string WCtoMB(const char* encoding, const wchar_t* text, size_t count);
// `count` bytes in the encoding named by `encoding` into wide characters; an
// unknown name fails as in WCtoMB.
std::wstring MBtoWC(const char* encoding, const char* bytes, size_t count);

std::string ToUtf8WithLen(const wchar_t* text, size_t count);
std::string Utf16ToUtf8(const std::wstring& text);
std::string WideToUTF8(const std::wstring& text);
// Characters beyond ASCII are converted to UTF-8, not replaced.
std::string WideToAscii(const std::wstring& text);
std::string ToUtf8(const std::wstring& text);

std::wstring Utf8ToUtf16(const std::string& text);
std::wstring Utf8ToWstring(const std::string& text);
std::wstring UTF8ToWide(const std::string& text);
// Never fails on bad input: text that is not UTF-8 is taken byte by byte,
// ASCII bytes as they are and every byte from 0x80 up as '?'.
std::wstring AsciiToWide(const std::string& text);
std::wstring Utf8ToUtf16ExpandedVariables(const std::string& text);
// Nothing is expanded on this platform: returns a copy.
std::wstring ExpandEnvironmentVariables(const std::wstring& text);

// Plain copies that keep the names of the wide forms.
std::string ToUtf8(const std::string& text);
std::string ToUtf8WithLen(const char* text, size_t count);

// The bytes as a string when they are valid UTF-8; throws otherwise.
std::string ValidateRawUtf8Bytes(const std::vector<char>& bytes);

// ---- Comparing and searching ----------------------------------------------------
// Each string counts up to its first NUL; letters are folded by OR-ing 0x20 into
// every element, not by a locale's case mapping.
bool EqualsIgnoreCase(const std::string& a, const std::string& b);
bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b);

// Exact element comparison, embedded NULs included; an empty prefix or suffix matches.
bool StartsWith(const std::string& text, const std::string& prefix);
bool StartsWith(const std::wstring& text, const std::wstring& prefix);
bool EndsWith(const std::string& text, const std::string& suffix);
bool EndsWith(const std::wstring& text, const std::wstring& suffix);

// strcmp / wcscmp of the two strings up to their first NUL.
int Compare(const std::string& a, const std::string& b);
int Compare(const std::wstring& a, const std::wstring& b);

// Length of the run of `c` at the start (end) of the text.
uint64_t CountStart(const std::string& text, char c);
uint64_t CountStart(const std::wstring& text, wchar_t c);
uint64_t CountEnd(const std::string& text, char c);
uint64_t CountEnd(const std::wstring& text, wchar_t c);

// Position of the first NUL among the first `maximum` bytes, or `maximum`;
// never reads beyond them. Throws for a null pointer.
uint64_t SafeStrlen(const char* str, unsigned long maximum);

// ---- Case and numbers ------------------------------------------------------------
// Element by element in the calling thread's locale; bytes from 0x80 up stay.
std::string ToLower(const std::string& text);
std::wstring ToLower(const std::wstring& text);
std::string ToUpper(const std::string& text);
std::wstring ToUpper(const std::wstring& text);

// strtoul of the text up to its first NUL: no report of a missing number or an overflow.
unsigned long ToULong(const std::string& text, int base);
unsigned long ToULong(const std::wstring& text, int base);

// ---- Stripping ---------------------------------------------------------------------
namespace Filters {
bool RemoveWhiteSpacesA(unsigned char c);
bool RemoveWhiteSpacesW(wchar_t c);
bool RemoveWhiteSpacesAndNullA(unsigned char c);
bool RemoveWhiteSpacesAndNullW(wchar_t c);
}  // namespace Filters

// Remove the longest prefix (suffix, both) of characters the predicate accepts.
std::string LeftStrip(const std::string& text, const std::function<bool(unsigned char)>& predicate);
std::wstring LeftStrip(const std::wstring& text, const std::function<bool(wchar_t)>& predicate);
std::string RightStrip(const std::string& text, const std::function<bool(unsigned char)>& predicate);
std::wstring RightStrip(const std::wstring& text, const std::function<bool(wchar_t)>& predicate);
std::string Strip(const std::string& text, const std::function<bool(unsigned char)>& predicate);
std::wstring Strip(const std::wstring& text, const std::function<bool(wchar_t)>& predicate);

// Leading and trailing white space removed (isspace / iswspace).
std::string Trim(const std::string& text);
std::wstring Trim(const std::wstring& text);

// ---- Replacing, splitting and joining -------------------------------------------
// Every occurrence, left to right; inserted text is never searched again.
std::string Replace(const std::string& text, const std::string& search, const std::string& replacement);
std::wstring Replace(const std::wstring& text, const std::wstring& search, const std::wstring& replacement);

// The pieces between delimiters, empty ones included: n delimiters give n + 1 pieces.
std::vector<std::string> Split(std::string text, char delimiter);
std::vector<std::wstring> Split(std::wstring text, wchar_t delimiter);
std::deque<std::wstring> SplitToDeque(std::wstring text, wchar_t delimiter);
// As Split, except that an empty vector gives no pieces.
std::vector<std::vector<char>> SplitBytesByDelim(const std::vector<char>& bytes, char delimiter);

// Shell-like tokens: blanks and tabs separate, single and double quotes group,
// and with `escapes` a backslash takes the next character literally.
std::list<std::string> SplitNoQuotes(const std::string& text, bool escapes);
std::list<std::wstring> SplitNoQuotes(const std::wstring& text, bool escapes);

// The parts joined by the delimiter; empty parts before the first non-empty one leave no delimiter.
std::string Combine(const std::vector<std::string>& parts, const std::string& delimiter);
std::wstring Combine(const std::vector<std::wstring>& parts, const std::wstring& delimiter);

// Calls `callback` for every successive match of `expression` in the text; true
// when at least one call returned true. Each search after the first resumes with
// the text before it known, so anchors hold where they hold in the whole text:
// "^" only at its start (and after a line break with multiline), "\b" and "\B"
// by the characters on both sides. An empty match moves the search on by one
// character, so every expression ends.
bool RegexMultilineSearch(const std::string& text, const std::regex& expression,
                          const std::function<bool(const std::smatch&)>& callback);

}  // namespace Misc::StringUtils
