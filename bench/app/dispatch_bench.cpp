// One inline command through the shell (decode the protocol line, dispatch, serialise the answer)
// against the JSON parse of the same line alone.
#include <benchmark/benchmark.h>

#include "src/app/app_context.h"
#include "src/app/run.h"
#include "tests/support/recording_backend.h"

namespace tovali {
namespace {

const std::string kLine = R"({"id":17,"cmd":"get_app_channel","args":{},"window":"main"})";

void BM_JsonParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    json msg = json::parse(kLine);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_JsonParseOnly);

void BM_InlineInvocation(benchmark::State& state) {
  auto built = assemble_builder().build(build_app_context(), std::make_unique<testing::RecordingBackend>());
  auto app = std::move(*built);
  std::string out;
  for (auto _ : state) {
    json msg = json::parse(kLine);
    shell::Invocation inv;
    inv.cmd = msg["cmd"].get<std::string>();
    inv.args = std::move(msg["args"]);
    inv.window_label = msg["window"].get<std::string>();
    json id = msg["id"];
    inv.responder = shell::Responder([&out, &id](bool ok, const json& v) {
      out = (ok ? json{{"id", id}, {"ok", v}} : json{{"id", id}, {"err", v}}).dump();
    });
    app->dispatch(std::move(inv));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_InlineInvocation);

}  // namespace
}  // namespace tovali

BENCHMARK_MAIN();
