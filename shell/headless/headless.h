// The headless backend: stands in for the web view. One JSON object per line on standard input,
// answers and events on standard output (the protocol is described in ARCHITECTURE.md).
#pragma once

#include <cstdio>
#include <memory>

#include "base/thread.h"
#include "shell/app.h"

namespace tovali::shell {

struct HeadlessStreams {
  int in_fd = 0;
  FILE* out = stdout;
  FILE* err = stderr;
};

// Starts the thread that reads standard input; start_thread unless a test needs the start to fail.
using ReaderStarter = ThreadStarter;

// When the reader cannot start, the loop says so on `streams.err` and ends with code 1.
std::unique_ptr<Backend> create_headless_backend(HeadlessStreams streams = {},
                                                 ReaderStarter start_reader = start_thread);

}  // namespace tovali::shell
