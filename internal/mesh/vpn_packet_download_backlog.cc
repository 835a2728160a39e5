#include <limits>

#include "internal/mesh/vpn_packet_http.h"

namespace qim::mesh {

namespace {

// Unambiguous for any ids: the cluster id's length comes first.
std::string backlogKey(std::string_view clusterID, std::string_view vpnConnectionID) {
  std::string key = std::to_string(clusterID.size());
  key += ':';
  key += clusterID;
  key += vpnConnectionID;
  return key;
}

}  // namespace

VPNPacketDownloadBacklog::VPNPacketDownloadBacklog() : VPNPacketDownloadBacklog(Options{}) {}

VPNPacketDownloadBacklog::VPNPacketDownloadBacklog(Options options) : options_(std::move(options)) {
  if (options_.max_entries == 0) options_.max_entries = 1;
}

VPNPacketDownloadBacklog::Clock::time_point VPNPacketDownloadBacklog::now() const {
  return options_.now ? options_.now() : Clock::now();
}

void VPNPacketDownloadBacklog::dropEntry(std::list<Entry>::iterator it) {
  dropped_.fetch_add(it->packets.size());
  total_bytes_ -= it->bytes;
  index_.erase(it->key);
  order_.erase(it);
}

void VPNPacketDownloadBacklog::expireLocked(Clock::time_point t) {
  // Entries are ordered by their last store, so expiry times only grow.
  while (!order_.empty() && order_.front().expires <= t) dropEntry(order_.begin());
}

void VPNPacketDownloadBacklog::expirePacketsLocked(Entry& e, Clock::time_point t) {
  const bool byAge = options_.max_age > std::chrono::milliseconds::zero();
  const bool byWait = options_.max_wait > std::chrono::milliseconds::zero();
  // A packet ages from the later of its store and the last take: the time
  // the connection's next download takes to come does not count.
  auto stale = [&](Clock::time_point stored) {
    return (byAge && t - std::max(stored, e.lastTaken) > options_.max_age) ||
           (byWait && t - stored > options_.max_wait);
  };
  while (!e.stored.empty() && stale(e.stored.front())) {
    e.bytes -= e.packets.front().size();
    total_bytes_ -= e.packets.front().size();
    e.packets.pop_front();
    e.stored.pop_front();
    dropped_.fetch_add(1);
    expired_.fetch_add(1);
  }
}

void VPNPacketDownloadBacklog::put(std::string_view clusterID, std::string_view vpnConnectionID,
                                   std::vector<VPNPacket> packets) {
  std::erase_if(packets, [](const VPNPacket& p) { return p.empty(); });
  if (packets.empty()) return;
  const Clock::time_point t = now();
  std::string key = backlogKey(clusterID, vpnConnectionID);

  std::lock_guard lock(mu_);
  expireLocked(t);
  auto found = index_.find(key);
  std::list<Entry>::iterator it;
  if (found != index_.end()) {
    it = found->second;
    order_.splice(order_.end(), order_, it);
    // Stale packets give up their bytes before the fresh ones are judged.
    expirePacketsLocked(*it, t);
  } else {
    while (order_.size() >= options_.max_entries) dropEntry(order_.begin());
    it = order_.insert(order_.end(), Entry{.key = key});
    index_.emplace(std::move(key), it);
  }
  it->expires = t + options_.ttl;
  for (VPNPacket& p : packets) {
    if (it->bytes + p.size() > options_.max_entry_bytes) {
      dropped_.fetch_add(1);
      continue;
    }
    it->bytes += p.size();
    total_bytes_ += p.size();
    it->packets.push_back(std::move(p));
    it->stored.push_back(t);
  }
  while (total_bytes_ > options_.max_total_bytes && order_.begin() != it) {
    dropEntry(order_.begin());
  }
  if (it->packets.empty()) dropEntry(it);
}

std::vector<VPNPacket> VPNPacketDownloadBacklog::take(std::string_view clusterID,
                                                      std::string_view vpnConnectionID,
                                                      std::size_t max) {
  if (max == 0) return {};
  return takeWithin(clusterID, vpnConnectionID, max, std::numeric_limits<std::size_t>::max());
}

std::vector<VPNPacket> VPNPacketDownloadBacklog::takeBatch(std::string_view clusterID,
                                                           std::string_view vpnConnectionID,
                                                           std::size_t maxBatchBytes) {
  return takeWithin(clusterID, vpnConnectionID, std::numeric_limits<std::size_t>::max(),
                    maxBatchBytes);
}

std::vector<VPNPacket> VPNPacketDownloadBacklog::takeWithin(std::string_view clusterID,
                                                            std::string_view vpnConnectionID,
                                                            std::size_t maxPackets,
                                                            std::size_t maxBatchBytes) {
  std::vector<VPNPacket> out;
  const Clock::time_point t = now();
  const std::string key = backlogKey(clusterID, vpnConnectionID);

  std::lock_guard lock(mu_);
  expireLocked(t);
  auto found = index_.find(key);
  if (found == index_.end()) return out;
  Entry& e = *found->second;
  expirePacketsLocked(e, t);
  e.lastTaken = t;
  std::size_t batchBytes = 0;
  while (!e.packets.empty() && out.size() < maxPackets) {
    const std::size_t more = vpnPacketBatchBytes(e.packets.front());
    if (!out.empty() && batchBytes + more > maxBatchBytes) break;
    batchBytes += more;
    e.bytes -= e.packets.front().size();
    total_bytes_ -= e.packets.front().size();
    out.push_back(std::move(e.packets.front()));
    e.packets.pop_front();
    e.stored.pop_front();
  }
  if (e.packets.empty()) {
    order_.erase(found->second);
    index_.erase(found);
  }
  return out;
}

std::size_t VPNPacketDownloadBacklog::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace qim::mesh
