#include "core/Error.h"

#include <errno.h>
#include <string.h>

namespace Error {

std::string GetErrorMessage(int errorNumber) {
    const int saved = errno;
    char buffer[256] = {};
    // The GNU strerror_r returns either its own static text or `buffer`.
    const char* text = strerror_r(errorNumber, buffer, sizeof(buffer));
    std::string message(text != nullptr ? text : "");
    errno = saved;
    return message;
}

}  // namespace Error
