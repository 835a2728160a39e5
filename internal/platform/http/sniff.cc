/*
 * Guesses a media type from the first bytes of a body by trying tests in a fixed order, where the
 * first match wins. Markup is looked for after leading blanks, binary signatures at the very first
 * byte, and what remains is split into text or binary by its control bytes. The returned views
 * refer to string literals, so they outlive the input.
 */
#include "internal/platform/http/sniff.h"

#include <array>
#include <cctype>

namespace qim::platform::http {

namespace {

bool ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Compares without regard to case by upper-casing only the data, so entries in the tag list must
// be upper case. The byte after the tag must be a blank or ">", which is why the size check asks
// for one extra byte.
bool html_tag(std::string_view d, std::string_view tag) {
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (std::toupper(c) != static_cast<unsigned char>(tag[i])) return false;
  }
  unsigned char end = static_cast<unsigned char>(d[tag.size()]);
  return end == ' ' || end == '>';
}

}  // namespace

std::string_view detect_content_type(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  std::string_view t = data;
  while (!t.empty() && ws(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  static constexpr std::array<std::string_view, 17> tags = {"<!DOCTYPE HTML",
                                                            "<HTML",
                                                            "<HEAD",
                                                            "<SCRIPT",
                                                            "<IFRAME",
                                                            "<H1",
                                                            "<DIV",
                                                            "<FONT",
                                                            "<TABLE",
                                                            "<A",
                                                            "<STYLE",
                                                            "<TITLE",
                                                            "<B",
                                                            "<BODY",
                                                            "<BR",
                                                            "<P",
                                                            "<!--"};
  // The terminator check keeps short tags from matching longer ones: "<BODY>" fails against "<B"
  // because "O" follows, so list order does not matter.
  for (auto tag : tags)
    if (html_tag(t, tag)) return "text/html; charset=utf-8";
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Signatures are matched against data, not the trimmed t, so a leading blank rules them out.
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  if (data.starts_with("PK\x03\x04")) return "application/zip";
  // Tab, line feed, form feed, carriage return, escape and bytes from 0x80 up pass as text. Empty
  // input skips the loop and is reported as plain text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qim::platform::http
