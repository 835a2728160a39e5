// URL pieces the server needs, with Go's net/url and path semantics.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace qim::platform::http {

// Go's path.Clean: lexical removal of ".", ".." and repeated slashes.
std::string clean(std::string_view path);
// The multiplexer's form: rooted, cleaned, trailing slash kept.
std::string clean_path(std::string_view path);

// Percent-decoding of a path ("+" stays "+"). Fails on a bad escape.
Result<std::string> unescape_path(std::string_view s);
// Percent-decoding of a query component ("+" is a blank).
Result<std::string> unescape_query(std::string_view s);
// The path as it goes into a URL (Go's URL.EscapedPath for a plain path).
std::string escape_path(std::string_view path);
// One path segment as it goes into a URL (Go's url.PathEscape): "/", "?",
// "%" and the like escaped, so an identifier stays one segment.
std::string escape_path_segment(std::string_view segment);

struct QueryParam {
  std::string key;
  std::string value;
};
// Go's url.ParseQuery: pairs split at "&", decoded; pairs that fail to decode
// (or hold ";") are skipped.
std::vector<QueryParam> parse_query(std::string_view raw_query);
// The first value of `key` (Go's URL.Query().Get); nullopt when absent.
std::optional<std::string> query_value(std::string_view raw_query, std::string_view key);

}  // namespace qim::platform::http
