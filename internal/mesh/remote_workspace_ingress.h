// The remote-workspace service-channel route: a client admitted on a fabric
// service channel of class "remote_workspace" describes the frames it would
// send (a frame-batch probe); the node checks the probe, derives the adapter
// session it belongs to and hands it to the Server's RemoteWorkspaceFrameSink
// (remote_workspace_sink.h). No workspace payload is carried yet.
//
//   /api/v1/clusters/{cluster}/fabric/service-channels/{channel}/remote-workspaces/{resource}/streams/{class}
//
//   "ws" as class        501, nothing checked, no record
//   checks fail          the service-channel answers (service_channel.h)
//   other than GET/POST  405, no body (after the access record)
//   POST over 4096 bytes 400 "invalid remote workspace probe payload"
//   probe refused        400 with the check's text
//   sink refuses         503 with the sink's text
//   POST probe           202 JSON: "payload_flow" "delivered_probe_only" with
//                        the receipt under "adapter_delivery", or
//                        "validated_probe_only" without a sink
//   GET, blank POST      202 JSON, "payload_flow" "not_implemented"
// Replies have sorted keys and end in a line feed.
//
// The adapter-session API mounted beside it with a sink is in
// remote_workspace_adapter_sessions.h.
//
// Thread-safety: stateless; many requests at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/mesh/remote_workspace_adapter_sessions.h"
#include "internal/platform/error.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/workspace/remote_workspace_sink.h"

namespace qim::mesh {

struct Server;

inline constexpr std::string_view RemoteWorkspaceFrameBatchSchemaVersion =
    "qim.remote_workspace_frame_batch.v1";
inline constexpr std::string_view RemoteWorkspaceIngressProbeSchemaVersion =
    "qim.remote_workspace_service_channel_ingress_probe.v1";
inline constexpr std::size_t maxRemoteWorkspaceProbeBodyBytes = 4096;
inline constexpr std::size_t maxRemoteWorkspaceProbeFrames = 32;
inline constexpr std::int64_t maxRemoteWorkspaceFramePayloadBytes = 4096;

// The probe body.
struct remoteWorkspaceFrameBatchProbe {
  std::string SchemaVersion = {};                            // "schema_version"
  bool ProbeOnly = false;                                    // "probe_only"
  std::string ServiceClass = {};                             // "service_class"
  std::string ChannelClass = {};                             // "channel_class"
  std::string AdapterContractID = {};                        // "adapter_contract_id"
  std::vector<RemoteWorkspaceFrameProbeRecord> Frames = {};  // "frames"
};

struct remoteWorkspacePath {
  std::string ClusterID = {};
  std::string ChannelID = {};
  std::string ResourceID = {};
  std::string StreamClass = {};  // lower-cased and trimmed; empty for the WebSocket form
  bool WebSocket = false;        // the class segment is exactly "ws"

  bool operator==(const remoteWorkspacePath&) const = default;
};

// Serves the route; false (nothing written) for any other path.
bool handleFabricServiceChannelRemoteWorkspaceIngress(const Server& s,
                                                      platform::http::ResponseWriter& w,
                                                      platform::http::Request& r);

// The 11-segment path above (leading and trailing "/" removed, fixed
// segments exact, ids non-empty); nullopt for any other path.
std::optional<remoteWorkspacePath> parseFabricServiceChannelRemoteWorkspacePath(
    std::string_view path);

// Checks the probe against the admitted channel class. Each failure is a
// plain text of its own: "invalid remote workspace frame batch probe",
// "unsupported remote workspace frame batch schema", "remote workspace
// payload forwarding is not implemented", "remote workspace frame batch
// service class mismatch", "remote workspace frame batch channel class
// mismatch", "remote workspace frame batch probe must contain 1..32 frames",
// then per frame "unsupported remote workspace adapter frame channel",
// "unsupported remote workspace adapter frame direction", "unsupported remote
// workspace frame payload encoding", "remote workspace frame payload length
// out of bounds".
Result<remoteWorkspaceFrameBatchProbe> validateRemoteWorkspaceFrameBatchProbe(
    std::string_view body, std::string_view requiredChannelClass);

// "qim-rw-adapter-session-" and the first 24 hex digits of the SHA-256 of
// the four trimmed values joined by zero bytes.
std::string remoteWorkspaceAdapterSessionID(std::string_view clusterID, std::string_view channelID,
                                            std::string_view resourceID,
                                            std::string_view preferredRouteID);

// Frame channels and the directions each allows; both lower-cased and trimmed.
bool isAllowedRemoteWorkspaceAdapterFrameChannel(std::string_view channel);
bool isAllowedRemoteWorkspaceAdapterFrameDirection(std::string_view channel,
                                                   std::string_view direction);

}  // namespace qim::mesh
