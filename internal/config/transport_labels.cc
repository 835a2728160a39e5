/*
 * Passes label and scheme questions on to the transport helpers, which hold the mapping itself,
 * and adds just the clean-up an endpoint needs before its scheme is replaced.
 */
#include "internal/config/transport_labels.h"

#include "internal/config/flag_values.h"
#include "internal/platform/transport_labels.h"

namespace qim::config {

bool isQUICAdvertiseTransport(std::string_view label) { return transport::isQUICLabel(label); }

std::string normalizeLegacyAdvertiseTransport(std::string_view label) {
  return transport::legacyLabelToQUIC(label);
}

std::string normalizeLegacyEndpointSchemeToQUIC(std::string_view endpoint) {
  std::string_view trimmed = TrimSpace(endpoint);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return transport::replaceLegacyScheme(trimmed);
}

bool hasLegacyEndpointScheme(std::string_view endpoint) {
  return transport::hasLegacyScheme(endpoint);
}

}  // namespace qim::config
