// The headless backend: stands in for the web view. One JSON object per line on standard input,
// answers and events on standard output (the protocol is described in ARCHITECTURE.md).
#pragma once

#include <cstdio>
#include <memory>

#include "platform/shell/app.h"

namespace tovali::shell {

struct HeadlessStreams {
  int in_fd = 0;
  FILE* out = stdout;
};

std::unique_ptr<Backend> create_headless_backend(HeadlessStreams streams = {});

}  // namespace tovali::shell
