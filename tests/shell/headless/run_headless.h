// The headless shell in this process over a pipe, with the application's configuration and grants
// and no set-up step (so nothing reveals the window): every line of `input` goes in, end of input
// ends the loop, and each output line comes back parsed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless/headless.h"
#include "src/app/app_context.h"

namespace tovali::testing {

inline std::vector<json> run_headless(const std::string& input, shell::InvokeHandler handler,
                                      std::unique_ptr<shell::Plugin> plugin = nullptr) {
  int in[2];
  EXPECT_EQ(pipe(in), 0);
  FILE* out = std::tmpfile();
  auto builder = shell::Builder::default_builder();
  if (plugin) builder.plugin(std::move(plugin));
  auto built = builder.invoke_handler(std::move(handler))
                   .build(build_app_context(), shell::create_headless_backend({in[0], out}));
  EXPECT_TRUE(built.ok());
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    EXPECT_EQ(done, input.size());
    close(in[1]);
  });
  EXPECT_EQ((*built)->run_for_test(), 0) << "end of input ends the loop once every call is answered";
  writer.join();
  built = err("released");
  close(in[0]);
  // Lines of any length: an answer may echo a long argument back.
  std::string text;
  std::rewind(out);
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  std::vector<json> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(json::parse(text.substr(start, end - start)));
  return lines;
}

}  // namespace tovali::testing
