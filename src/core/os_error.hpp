#pragma once

#include <string>

namespace corvane {

// The system's text for an errno value with its code: "{} (os error {})".
std::string os_error_text(int errnum);

// os_error_text of the calling thread's errno.
std::string last_os_error();

}  // namespace corvane
