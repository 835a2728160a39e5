// Content type of a reply body that names none (a reduced form of Go's
// http.DetectContentType: HTML, a few binary signatures, plain text, else
// "application/octet-stream").
#pragma once

#include <string_view>

namespace qim::platform::http {

std::string_view detect_content_type(std::string_view data);

}  // namespace qim::platform::http
