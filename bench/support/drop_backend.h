// A shell backend for benchmarks: no window, and events stop at the hand-off to the pages, so what
// is measured is ours up to that point.
#pragma once

#include <benchmark/benchmark.h>

#include "shell/app.h"

namespace tovali::bench {

class DropBackend final : public shell::Backend {
 public:
  std::shared_ptr<shell::WindowBackend> create_window(const shell::WindowConfig&) override { return nullptr; }
  void emit_to_pages(std::string_view, const std::string& payload) override {
    benchmark::DoNotOptimize(payload.data());
  }
  int run_loop(const std::function<void()>&) override { return 0; }
  void request_exit(int) override {}
  void run_on_main(std::function<void()> f) override { f(); }
};

}  // namespace tovali::bench
