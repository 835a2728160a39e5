/*
 * Holds VPN packets in memory, per cluster and connection, until they are downloaded. A list keeps
 * the entries in order of their last store, and an index finds them by key; the two must change
 * together, as must the total byte count. put() appends to an entry's queue, and both take calls
 * go through takeWithin(). Storing and taking drop expired entries first, under the one mutex that
 * the private helpers expect to be held.
 */
#include <limits>

#include "internal/mesh/vpn_packet_http.h"

namespace qim::mesh {

namespace {

// Unambiguous for any ids: the cluster id's length comes first.
std::string backlogKey(std::string_view clusterID, std::string_view vpnConnectionID) {
  // For example "c1" with "2v" gives "2:c12v", while "c12" with "v" gives "3:c12v".
  std::string key = std::to_string(clusterID.size());
  key += ':';
  key += clusterID;
  key += vpnConnectionID;
  return key;
}

}  // namespace

VPNPacketDownloadBacklog::VPNPacketDownloadBacklog() : VPNPacketDownloadBacklog(Options{}) {}

VPNPacketDownloadBacklog::VPNPacketDownloadBacklog(Options options) : options_(std::move(options)) {
  // With a limit of 0 the eviction loop in put() would go on to drop from an empty list.
  if (options_.max_entries == 0) options_.max_entries = 1;
  // The byte bounds below hold the entries.
  options_.discipline.maxItems = options_.discipline.maxBytes = 0;
}

VPNPacketDownloadBacklog::Clock::time_point VPNPacketDownloadBacklog::now() const {
  return options_.now ? options_.now() : Clock::now();
}

// The key lives in the list node, so the index entry must go before the node does.
void VPNPacketDownloadBacklog::dropEntry(std::list<Entry>::iterator it) {
  dropped_.fetch_add(it->packets.size());
  total_bytes_ -= it->packets.bytes();
  index_.erase(it->key);
  order_.erase(it);
}

void VPNPacketDownloadBacklog::expireLocked(Clock::time_point t) {
  // Entries are ordered by their last store, so expiry times only grow.
  while (!order_.empty() && order_.front().expires <= t) dropEntry(order_.begin());
}

void VPNPacketDownloadBacklog::put(std::string_view clusterID, std::string_view vpnConnectionID,
                                   std::vector<VPNPacket> packets) {
  std::erase_if(packets, [](const VPNPacket& p) { return p.empty(); });
  // Nothing to store: an existing entry is not renewed.
  if (packets.empty()) return;
  const Clock::time_point t = now();
  std::string key = backlogKey(clusterID, vpnConnectionID);

  std::lock_guard lock(mu_);
  expireLocked(t);
  auto found = index_.find(key);
  std::list<Entry>::iterator it;
  if (found != index_.end()) {
    it = found->second;
    // Moves the node without invalidating iterators, so the index stays right.
    order_.splice(order_.end(), order_, it);
    // Packets of a connection nobody downloads give up their bytes before
    // the fresh ones are judged.
    const std::size_t before = it->packets.bytes();
    it->packets.dropStalled(t);
    total_bytes_ -= before - it->packets.bytes();
  } else {
    while (order_.size() >= options_.max_entries) dropEntry(order_.begin());
    it = order_.insert(order_.end(),
                       Entry{.key = key,
                             .packets = vpnqueue::CoDelQueue<VPNPacket>(options_.discipline, &drops_)});
    index_.emplace(std::move(key), it);
  }
  // Renews the whole entry, older packets included.
  it->expires = t + options_.ttl;
  for (VPNPacket& p : packets) {
    // Skips just this packet; a smaller one may still fit. With a limit of 3000 and 2000 held,
    // 1400 is refused and a following 600 is stored.
    if (it->packets.bytes() + p.size() > options_.max_entry_bytes) {
      drops_.count(vpnqueue::DropCause::Full);
      continue;
    }
    total_bytes_ += p.size();
    // Read before the move, which may empty the packet.
    const std::size_t bytes = p.size();
    it->packets.push(std::move(p), bytes, t);
  }
  // Evicts the longest unstored entries first and spares the current one, even if it alone exceeds
  // the total.
  while (total_bytes_ > options_.max_total_bytes && order_.begin() != it) {
    dropEntry(order_.begin());
  }
  // Every packet may have been refused; an entry without packets must not stay.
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

// The first packet is returned even if it exceeds the byte limit, or it would block the queue.
// With a limit of 3000 and packets costing 1400 each, two go out (2800) and the third is put back.
// Taking does not renew the expiry.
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
  const std::size_t before = e.packets.bytes();
  std::size_t batchBytes = 0;
  while (out.size() < maxPackets) {
    auto item = e.packets.popItem(t);
    if (!item) break;
    const std::size_t more = vpnPacketBatchBytes(item->value);
    if (!out.empty() && batchBytes + more > maxBatchBytes) {
      e.packets.unpop(std::move(*item));
      break;
    }
    batchBytes += more;
    out.push_back(std::move(item->value));
  }
  // Uses the queue's own byte change, which also covers packets it discards while popping.
  total_bytes_ -= before - e.packets.bytes();
  if (e.packets.empty()) {
    order_.erase(found->second);
    index_.erase(found);
  }
  return out;
}

// Counts entries, not packets, including expired ones that no call has removed yet.
std::size_t VPNPacketDownloadBacklog::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace qim::mesh
