// Bulk transfers in the dev control plane, for proxy tests and benchmarks:
//
//   GET  /downloads/{name}?bytes=N[&cut_after=K]   -> N bytes of download_fill(name)
//   POST /api/v1/uploads/{name}                    -> {"bytes":N,"sha256":"<hex>"}
//
// A download declares its length ("Content-Length: N", "application/octet-stream")
// and streams the bytes in pieces, never holding them whole; with "cut_after"
// it stops after K bytes and cuts the connection, as an upstream that fails
// midway. A missing or malformed "bytes" is 400 "invalid download size". An
// upload is read as it arrives and answered with its length and SHA-256.
// Route names: DownloadRoute and UploadRoute.
//
// Thread-safety: the routes serve any number of requests at once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/platform/error.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::devcp {

inline constexpr std::string_view DownloadRoute = "download";
inline constexpr std::string_view UploadRoute = "upload";

// The bytes [offset, offset + out.size()) of the download called `name`: a
// pseudo-random stream that differs per name and per position, so a piece
// lost, doubled or moved changes the digest.
void download_fill(std::string_view name, uint64_t offset, std::span<char> out);

Status register_transfer_routes(ControlPlane& cp);

}  // namespace qim::devcp
