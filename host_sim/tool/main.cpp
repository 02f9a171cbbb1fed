// quorbelix-host: renders pictures, image sequences and videos through the Quorbelix effect
// module built beside this program, playing Premiere Pro. See host_tool.h.

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "host_sim/tool/host_tool.h"

int main(int argc, char** argv) {
  using namespace quorbelix;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto load = [](std::unique_ptr<host_sim::PluginModule>& module) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path plugin = program.parent_path() / "Quorbelix.plugin";
    if (error || !std::filesystem::exists(plugin, error)) {
      return Status::Error(
          StatusCode::kUnavailable,
          "it is built as " + plugin.string() + " beside quorbelix-host (scripts/setup builds both).");
    }
    return host_sim::PluginModule::Load(plugin, module);
  };
  return host_sim::RunHostTool(arguments, load, {std::cin, std::cout, std::cerr});
}
