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

bool samePeerEndpointCandidatesMap(
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& left,
    const std::map<std::string, std::vector<mesh::PeerEndpointCandidate>>& right) {
  if (left.size() != right.size()) return false;
  for (const auto& [node, list] : left) {
    auto it = right.find(node);
    if (it == right.end() || it->second.size() != list.size()) return false;
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& a = list[i];
      const auto& b = it->second[i];
      if (a.EndpointID != b.EndpointID || a.Transport != b.Transport || a.Address != b.Address ||
          a.Priority != b.Priority) {
        return false;
      }
    }
  }
  return true;
}

bool sameStringSlice(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (strings::TrimSpace(left[i]) != strings::TrimSpace(right[i])) return false;
  }
  return true;
}

bool containsString(const std::vector<std::string>& items, std::string_view value) {
  value = strings::TrimSpace(value);
  for (const auto& item : items) {
    if (strings::TrimSpace(item) == value) return true;
  }
  return false;
}

}  // namespace qim::node_agent
