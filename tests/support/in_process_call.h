// Calls a command of an in-process application as a page would, and waits for its answer.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "shell/app.h"

namespace tovali::testing {

struct InProcessAnswer {
  bool ok = false;
  tovali::json value;
};

// Calls `cmd` and waits for its answer, pooled or inline.
inline InProcessAnswer call(shell::App& app, const std::string& cmd, const tovali::json& args = tovali::json::object(),
                            const std::string& window = "main", bool local_page = true) {
  auto promise = std::make_shared<std::promise<InProcessAnswer>>();
  auto future = promise->get_future();
  shell::Invocation inv;
  inv.cmd = cmd;
  inv.args = args;
  inv.window_label = window;
  inv.local_page = local_page;
  inv.responder = shell::Responder([promise](bool ok, const tovali::json& v) {
    promise->set_value(InProcessAnswer{ok, v});
  });
  app.dispatch(std::move(inv));
  return future.get();
}

}  // namespace tovali::testing
