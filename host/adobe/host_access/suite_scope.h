#pragma once
// One use of a host suite: acquired by name and version through the basic suite of PF_InData
// when the scope opens, released when it closes. A release that fails after the use succeeded
// writes "adobe suite release failed: " and the suite's name; other release failures are quiet.
//
// Typical use:
//   SuiteScope<PF_PixelFormatSuite1> suite(in_data, kPFPixelFormatSuite, kPFPixelFormatSuiteVersion1);
//   if (!suite || suite->AddSupportedPixelFormat == nullptr) return PF_Err_INVALID_CALLBACK;
//   PF_Err err = suite->AddSupportedPixelFormat(...);
//   suite.SetSucceeded(err == PF_Err_NONE);

#include <string>

#include "platform/host_sdk/suites.h"

namespace quorbelix::adobe {

class SuiteScopeBase {
 public:
  SuiteScopeBase(const PF_InData* in_data, const char* name, A_long version);
  ~SuiteScopeBase();
  SuiteScopeBase(const SuiteScopeBase&) = delete;
  SuiteScopeBase& operator=(const SuiteScopeBase&) = delete;

  // Whether the suite was acquired.
  explicit operator bool() const { return table_ != nullptr; }
  void SetSucceeded(bool succeeded) { succeeded_ = succeeded; }

 protected:
  const void* table_ = nullptr;

 private:
  SPBasicSuite* basic_ = nullptr;
  const char* name_;
  A_long version_;
  bool succeeded_ = false;
};

template <typename Suite>
class SuiteScope : public SuiteScopeBase {
 public:
  using SuiteScopeBase::SuiteScopeBase;
  const Suite* operator->() const { return static_cast<const Suite*>(table_); }
  const Suite* get() const { return static_cast<const Suite*>(table_); }
};

}  // namespace quorbelix::adobe
