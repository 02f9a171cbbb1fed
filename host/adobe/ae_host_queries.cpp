#include "host/adobe/ae_host_queries.h"

#include "host/adobe/suite_scope.h"

namespace quorbelix::adobe::ae {

std::optional<std::uint32_t> RegisterAegpPlugin(const PF_InData* in_data) {
  try {
    SuiteScope<AEGP_UtilitySuite13> utility(in_data, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
    if (!utility || utility->AEGP_RegisterWithAEGP == nullptr) return std::nullopt;
    AEGP_PluginID id = 0;
    if (utility->AEGP_RegisterWithAEGP(nullptr, "Quorbelix", &id) != PF_Err_NONE) return std::nullopt;
    utility.SetSucceeded(true);
    return static_cast<std::uint32_t>(id);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorbelix::adobe::ae
