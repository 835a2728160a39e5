/*
 * Compares the running mesh configuration with a reloaded one, so that a re-application replaces
 * the fabric sessions and their carrier only when the peer maps differ. The map comparisons give
 * that yes or no, and peersWithChangedEndpoints then names the nodes whose forward-failure waits
 * restart. It must run before the state's peer maps are overwritten with the loaded ones.
 */
#include "internal/node/meshruntime/mesh_refresh.h"

#include "internal/platform/strings.h"

namespace qim::node_agent {

bool sameStringMap(const std::map<std::string, std::string>& left,
                   const std::map<std::string, std::string>& right) {
  if (left.size() != right.size()) return false;
  for (const auto& [key, value] : left) {
    auto it = right.find(key);
    if (value != (it == right.end() ? std::string() : it->second)) return false;
  }
  return true;
}

namespace {

// Compares by position, so the same candidates in another order count as a change.
bool sameCandidates(const std::vector<mesh::PeerEndpointCandidate>& left,
                    const std::vector<mesh::PeerEndpointCandidate>& right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    const auto& a = left[i];
    const auto& b = right[i];
    if (a.EndpointID != b.EndpointID || a.Transport != b.Transport || a.Address != b.Address ||
        a.Priority != b.Priority) {
      return false;
    }
  }
  return true;
}

// The keys whose values `same` finds different in the two maps, or that
// only one of them has, into `out`.
template <class Map, class Same>
void addChangedKeys(const Map& left, const Map& right, Same same,
                    std::set<std::string, std::less<>>& out) {
  for (const auto& [key, value] : left) {
    auto it = right.find(key);
    if (it == right.end() || !same(value, it->second)) out.insert(key);
  }
  // Catches keys the first pass cannot see: for {a:1, b:2} against {b:3, c:4} that pass adds a and
  // b, this one c.
  for (const auto& [key, value] : right) {
    if (!left.contains(key)) out.insert(key);
  }
}

}  // namespace

bool samePeerEndpointCandidatesMap(
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& left,
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& right) {
  if (left.size() != right.size()) return false;
  for (const auto& [node, list] : left) {
    auto it = right.find(node);
    // With equal sizes and unique keys, finding every left node in right rules out extra nodes
    // there, so no reverse pass is needed.
    if (it == right.end() || !sameCandidates(list, it->second)) return false;
  }
  return true;
}

std::set<std::string, std::less<>> peersWithChangedEndpoints(
    const std::map<std::string, std::string>& oldEndpoints,
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& oldCandidates,
    const std::map<std::string, std::string>& newEndpoints,
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& newCandidates) {
  std::set<std::string, std::less<>> out;
  addChangedKeys(oldEndpoints, newEndpoints, std::equal_to<>{}, out);
  // Shares the set with the endpoint pass, so a node that changed in both appears once.
  addChangedKeys(oldCandidates, newCandidates, sameCandidates, out);
  return out;
}

bool sameStringSlice(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    // ["a ", "b"] matches ["a", " b"] but not ["b", "a"].
    if (strings::TrimSpace(left[i]) != strings::TrimSpace(right[i])) return false;
  }
  return true;
}

bool containsString(const std::vector<std::string>& items, std::string_view value) {
  // A blank value matches a blank item, but nothing matches in an empty list.
  value = strings::TrimSpace(value);
  for (const auto& item : items) {
    if (strings::TrimSpace(item) == value) return true;
  }
  return false;
}

}  // namespace qim::node_agent
