// For the program's tests: the process logger's output, captured (see
// internal/platform/log_capture_test_util.h).
#pragma once

#include "internal/platform/log_capture_test_util.h"

namespace qim::node_agent::testutil {

using qim::testutil::StderrCapture;

}  // namespace qim::node_agent::testutil
