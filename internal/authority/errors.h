// Error values of the cluster authority checks.
//
// Every detailed error of this package wraps one of these three, so callers
// test with `qim::is(err, authority::ErrInvalidSignature)` through any
// wrapping; the text then reads "<value text>: <detail>".
#pragma once

#include "internal/platform/error.h"

namespace qim::authority {

inline const Error ErrInvalidKey = Error::sentinel("invalid cluster authority key");
inline const Error ErrInvalidSignature = Error::sentinel("invalid cluster authority signature");
inline const Error ErrInvalidPayload = Error::sentinel("invalid cluster authority payload");

}  // namespace qim::authority
