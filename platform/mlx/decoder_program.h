#pragma once
// The ".mlxfn" function files of this machine: a text format of our own that names the
// stand-in face decoder (face_decoder.h), its output edge, and optionally scripted faults, so
// that tests can make a decoder fail every way the bridge must handle.
//
//   quorbelix-mlxfn 1
//   function liveportrait-decoder
//   rgb_dimension 512          # edge of the face output: 256 or 512
//   native_dimension 512       # optional, default rgb_dimension: 128, 256 or 512, at most
//                              # rgb_dimension; the edge the face is rendered at
//   fault <form> <trigger> <action> [argument ...]   # any number, applied in file order
//
// Blank lines and lines starting with '#' are ignored.
//
// The function takes three float32 inputs: the appearance feature (1, 16, 64, 64, 32) in
// (depth, row, column, channel) order, the source keypoints (1, 21, 3) and the driving
// keypoints (1, 21, 3). It returns the face (1, R, R, 3), whose storage is planar and so not
// row-major until made contiguous, and the visibility map (1, 64, 64, 1).
//
// Faults:
//   form     any | compiled | imported   (compiled: only when called inside compile()'s form;
//                                         imported: only when called directly)
//   trigger  import          while the file is imported (throwing actions only)
//            always          on every call
//            zero-input      on calls whose inputs are all zero (a warm-up)
//            nonzero-input   on calls with any non-zero input value
//   action   throw <text>        std::runtime_error with the rest of the line as its text
//            bad-alloc           std::bad_alloc
//            unknown-exception   an exception that is not a standard one
//            extra-output        a third output
//            wrong-shape         the visibility map comes back as (1, 1, 64, 64)
//            wrong-dtype         the face comes back tagged float16
//            non-contiguous      the face keeps its planar storage even when made contiguous
//            value <output> <index> <number|nan|inf|-inf>
//                                output 0 or 1; index in the output's row-major order

#include <memory>
#include <string>
#include <vector>

#include "platform/mlx/mlx.h"

namespace mlx::core {

class DecoderProgram {
 public:
  enum class Form { kAny, kCompiled, kImported };
  enum class Trigger { kImport, kAlways, kZeroInput, kNonzeroInput };
  enum class Action {
    kThrow,
    kBadAlloc,
    kUnknownException,
    kExtraOutput,
    kWrongShape,
    kWrongDtype,
    kNonContiguous,
    kValue,
  };
  struct Fault {
    Form form = Form::kAny;
    Trigger trigger = Trigger::kAlways;
    Action action = Action::kThrow;
    std::string text;       // kThrow
    int output = 0;         // kValue
    std::size_t index = 0;  // kValue
    float value = 0.0f;     // kValue
  };

  // Throws std::runtime_error with the line and the reason when text is not a function file.
  static std::shared_ptr<const DecoderProgram> Parse(const std::string& text);

  int rgb_dimension() const { return rgb_dimension_; }
  int native_dimension() const { return native_dimension_; }
  const std::vector<Fault>& faults() const { return faults_; }

  // Runs the import-time faults.
  void Import() const;
  std::vector<array> Call(const Args& inputs) const;

 private:
  int rgb_dimension_ = 0;
  int native_dimension_ = 0;
  std::vector<Fault> faults_;
};

}  // namespace mlx::core
