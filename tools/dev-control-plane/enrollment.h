// Enrollment in the dev control plane: takes join requests, answers the
// agent's bootstrap polls as told, and signs node approvals with the cluster
// authority key.
//
//   POST /node-agents/enroll                       -> {"status":"pending_approval","join_request":{"id":...}}
//   POST /node-agents/enrollments/{id}/bootstrap   -> pending, or the decision with its bootstrap
//
// An approval carries the authority descriptor, a quorum descriptor (this
// key as its one member) and the approval payload, sent pretty-printed with
// its keys in reverse order: the signature covers the payload's canonical
// JSON, not the bytes sent. Tests steer the decision and edit approvals
// before or after signing; failing answers and the record of calls come from
// the ControlPlane the routes are registered on (route names EnrollRoute and
// BootstrapRoute).
//
// Thread-safety: every operation may be called from any thread, also while
// requests are served.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/authority/ed25519_signer.h"
#include "internal/client/enrollment_records.h"
#include "internal/platform/error.h"
#include "internal/platform/http/mux.h"

namespace qim::devcp {

// The route names (api_mux patterns) of the two calls.
inline constexpr std::string_view EnrollRoute = "/node-agents/enroll";
inline constexpr std::string_view BootstrapRoute = "/node-agents/enrollments/";

// An approval as built, before it is sent. `payload` holds the approval
// payload's members as (key, JSON value text) in record order.
struct Approval {
  std::vector<std::pair<std::string, std::string>> payload;
  std::string quorum;  // the quorum descriptor's JSON text; empty: none sent
  std::string node_id, cluster_id, identity_status, heartbeat_endpoint;

  // The member `key`'s value text, added at the end when missing.
  std::string& member(const std::string& key);
  // Sets `key` to the JSON string `value`.
  void set_string(const std::string& key, const std::string& value);
};

struct EnrollmentOptions {
  // When set, a join request must carry it (403 otherwise).
  std::string join_token;
  // Status of every poll once `pending_polls` polls of a request were
  // answered "pending_approval": "approved" (with the signed bootstrap),
  // "pending_approval", "rejected", "cancelled" or any other text.
  std::string decision = "approved";
  int pending_polls = 0;
  // Status the approved identity gets.
  std::string identity_status = "active";
};

class EnrollmentService {
 public:
  EnrollmentService(authority::Ed25519Signer key, EnrollmentOptions options = {});

  // Registers both routes on `mux` (a ControlPlane's api_mux()).
  Status register_routes(platform::http::ServeMux& mux);

  // What polls answer from now on (see EnrollmentOptions).
  void set_decision(std::string decision, int pending_polls = 0);
  // Edits every approval before it is signed (what is signed changes).
  void set_before_sign(std::function<void(Approval&)> edit);
  // Edits the payload text after signing (the signature stays as it was).
  void set_after_sign(std::function<void(std::string& payload)> edit);
  // Sees every approval (the join request and the node id it approves)
  // before the approving poll is answered.
  void set_on_approved(
      std::function<void(const client::EnrollRequest&, const std::string& node_id)> observe);

  const authority::Ed25519Signer& key() const { return key_; }
  std::string fingerprint() const;

 private:
  struct JoinRequest {
    std::string id;
    client::EnrollRequest request;
    int polls = 0;
    std::string node_id;
  };

  void enroll(platform::http::ResponseWriter& w, platform::http::Request& r);
  void bootstrap(platform::http::ResponseWriter& w, platform::http::Request& r);
  Result<std::string> approved_reply(const JoinRequest& jr, const std::string& status);

  const authority::Ed25519Signer key_;
  mutable std::mutex mu_;
  EnrollmentOptions options_;
  std::function<void(Approval&)> before_sign_;
  std::function<void(std::string&)> after_sign_;
  std::function<void(const client::EnrollRequest&, const std::string&)> on_approved_;
  std::vector<std::shared_ptr<JoinRequest>> requests_;
};

}  // namespace qim::devcp
