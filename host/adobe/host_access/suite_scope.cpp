/*
 * Pairs one AcquireSuite call in the constructor with one ReleaseSuite call in the destructor,
 * using table_ as the record of whether there is anything to release.
 */
#include "host/adobe/host_access/suite_scope.h"

#include "core/diagnostic_log.h"

namespace quorbelix::adobe {

SuiteScopeBase::SuiteScopeBase(const PF_InData* in_data, const char* name, A_long version)
    : name_(name), version_(version) {
  if (in_data == nullptr || in_data->pica_basicP == nullptr || in_data->pica_basicP->AcquireSuite == nullptr)
    return;
  basic_ = in_data->pica_basicP;
  const void* table = nullptr;
  if (basic_->AcquireSuite(name, version, &table) == kSPNoError && table != nullptr) table_ = table;
}

SuiteScopeBase::~SuiteScopeBase() {
  // A non-null table_ implies basic_ was set, so testing it first keeps a null basic_ from being
  // dereferenced.
  if (table_ == nullptr || basic_->ReleaseSuite == nullptr) return;
  const SPErr released = basic_->ReleaseSuite(name_, version_);
  if (released != kSPNoError && succeeded_) {
    try {
      WriteDiagnosticLogLine(std::string("adobe suite release failed: ") + name_);
    } catch (...) {
      // A destructor must not throw; the line is lost.
    }
  }
}

}  // namespace quorbelix::adobe
