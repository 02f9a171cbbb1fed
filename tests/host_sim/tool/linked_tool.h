#pragma once
// What the tool's end-to-end tests share: the effect linked into the test program, quorbelix-host
// run on it with streams of the test's own, and the diagnostic-log lines that hold a text.

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/adobe/entry_points.h"
#include "host_sim/plugin_module.h"
#include "host_sim/tool/host_tool.h"
#include "tests/support/captured_log.h"

namespace quorbelix::host_sim {

inline std::unique_ptr<PluginModule> LinkedEffect() {
  return PluginModule::InProcess(PluginDataEntryFunction2, EffectMain);
}

struct LinkedToolRun {
  int status = 0;
  std::string out;
  std::string err;
};

// quorbelix-host with the arguments on the linked effect; `answers` is what the terminal types.
inline LinkedToolRun RunLinkedTool(const std::vector<std::string>& arguments, const std::string& answers = "",
                                   std::size_t write_queue_frames = kWriteQueueFrames) {
  std::istringstream in(answers);
  std::ostringstream out, err;
  const int status = RunHostTool(
      arguments,
      [](std::unique_ptr<PluginModule>& module) {
        module = LinkedEffect();
        return Status::Ok();
      },
      {in, out, err}, write_queue_frames);
  return {status, out.str(), err.str()};
}

inline std::vector<std::string> LinesWith(quorbelix::testing::CapturedDiagnosticLog& log,
                                          const std::string& text) {
  std::vector<std::string> lines;
  for (std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace quorbelix::host_sim
