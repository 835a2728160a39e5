// Re-applying a refreshed mesh configuration: the comparisons that decide
// what a re-application replaces.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mesh/peer_records.h"

namespace qim::node_agent {

// Same number of entries, and every key of `left` maps to the same text in
// `right` (a missing key counts as "").
bool sameStringMap(const std::map<std::string, std::string>& left,
                   const std::map<std::string, std::string>& right);

// Same nodes with lists of the same length that agree element by element in
// EndpointID, Transport, Address and Priority (texts exact); no other
// candidate field counts.
bool samePeerEndpointCandidatesMap(
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& left,
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& right);

// Same length and equal texts element by element, both trimmed.
bool sameStringSlice(const std::vector<std::string>& left, const std::vector<std::string>& right);

// Some item equals `value`, both trimmed.
bool containsString(const std::vector<std::string>& items, std::string_view value);

}  // namespace qim::node_agent
