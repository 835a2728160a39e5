#include "internal/mesh/service_channel.h"

#include "internal/platform/strings.h"

namespace qim::mesh {

bool fabricServiceChannelRequestDecision::BackendFallbackAllowed() const {
  return strings::TrimSpace(BackendRelayPolicy) != "disabled";
}

void write_json(json::Writer&, const fabricServiceChannelDataPlaneContract&) {}
Status read_json(const json::Value&, fabricServiceChannelDataPlaneContract&, const json::Scope&) {
  return ok();
}
void write_json(json::Writer&, const fabricServiceChannelPrimaryRoute&) {}
Status read_json(const json::Value&, fabricServiceChannelPrimaryRoute&, const json::Scope&) {
  return ok();
}
void write_json(json::Writer&, const fabricServiceChannelLeaseAuthorityPayload&) {}
Status read_json(const json::Value&, fabricServiceChannelLeaseAuthorityPayload&,
                 const json::Scope&) {
  return ok();
}
void write_json(json::Writer&, const fabricServiceChannelIntrospectionRequest&) {}
void write_json(json::Writer&, const fabricServiceChannelIntrospection&) {}
Status read_json(const json::Value&, fabricServiceChannelIntrospection&, const json::Scope&) {
  return ok();
}
void write_json(json::Writer&, const fabricServiceChannelIntrospectionResponse&) {}
Status read_json(const json::Value&, fabricServiceChannelIntrospectionResponse&,
                 const json::Scope&) {
  return ok();
}
void write_json(json::Writer&, const FabricServiceChannelAccessLogEntry&) {}

std::optional<fabricServiceChannelRequestDecision> validateFabricServiceChannelRequest(
    const Server&, platform::http::ResponseWriter&, const platform::http::Request&,
    std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}
std::string fabricServiceChannelBearerToken(const platform::http::Request&) { return {}; }
std::string fabricServiceChannelTokenHash(std::string_view) { return {}; }
bool isAllowedFabricServiceChannelForClass(std::string_view, std::string_view) { return false; }
Result<fabricServiceChannelLeaseAuthorityPayload> verifyFabricServiceChannelLeaseAuthority(
    const Server&, const platform::http::Request&, std::string_view, std::string_view,
    std::string_view, std::string_view, std::string_view, std::string_view) {
  return fail("not implemented");
}
Result<std::optional<fabricServiceChannelLeaseAuthorityPayload>>
introspectFabricServiceChannelLease(const Server&, const platform::http::Request&, std::string_view,
                                    std::string_view, std::string_view, std::string_view,
                                    std::string_view, std::string_view) {
  return std::nullopt;
}
Result<std::string> decodeHeaderJSON(std::string_view) { return fail("empty header"); }
Status validateFabricServiceChannelDataPlaneContract(const fabricServiceChannelDataPlaneContract&,
                                                     std::string_view) {
  return ok();
}
void logFabricServiceChannelAccess(const Server&, const platform::http::Request&, std::string_view,
                                   std::string_view, std::string_view,
                                   const fabricServiceChannelRequestDecision&) {}
void logFabricServiceChannelViolation(const Server&, const platform::http::Request*,
                                      std::string_view, std::string_view, std::string_view,
                                      std::string_view, std::string_view, std::string_view) {}

}  // namespace qim::mesh
