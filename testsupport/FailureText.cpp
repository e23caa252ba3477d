/*
 * Matches a failure text in three steps: the fixed head must match, at least one digit is skipped,
 * and the remaining tail must match exactly.
 */
#include "testsupport/FailureText.h"

#include <cctype>

namespace QuorvTest {

bool IsFailureText(const std::string& text, const std::string& function, const std::string& message) {
    const std::string head = "EXCEPTION [" + function + "(";
    if (text.compare(0, head.size(), head) != 0) {
        return false;
    }
    size_t position = head.size();
    const size_t digitsStart = position;
    while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position])) != 0) {
        ++position;
    }
    if (position == digitsStart) {
        return false;
    }
    // Comparing up to npos requires the tail to end the text, so any trailing characters fail the
    // match.
    return text.compare(position, std::string::npos, ")] - " + message) == 0;
}

}  // namespace QuorvTest
