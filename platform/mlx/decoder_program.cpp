/*
 * Turns the text of a function file into a face decoder that can also act out scripted faults.
 * import_function reads the file, has it parsed into a program, raises the faults meant for import
 * and returns a callable that shares the now constant program. A call checks its inputs, settles
 * which faults apply and returns lazy arrays; the decoding itself runs when an output is
 * evaluated. Both regular outputs are views of one decoded buffer, so evaluating the two decodes
 * once. Apart from the file's faults, a process-wide counter can make the next calls fail as if
 * memory had run out.
 */
#include "platform/mlx/decoder_program.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "platform/mlx/array_node.h"
#include "platform/mlx/face_decoder.h"

namespace mlx::core {
namespace {

// Shared by all threads and all imported functions, hence atomic.
std::atomic<int> g_scripted_out_of_memory_calls{0};

// Consumes one scripted out-of-memory call, if any is left.
bool TakeScriptedOutOfMemory() {
  int left = g_scripted_out_of_memory_calls.load();
  // A failed exchange reloads left, so the loop ends when this thread has taken a call or none
  // remain. With one call left and two threads, one gets true, the other sees 0 and gets false;
  // the count never drops below zero.
  while (left > 0 && !g_scripted_out_of_memory_calls.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

constexpr int kVisibilityEdge = 64;
// 64 * 64 = 4096. The visibility strides in Call are written as the literals 4096 and 64, so they
// must change together with the edge.
constexpr std::size_t kVisibilityCount = kVisibilityEdge * kVisibilityEdge;
constexpr std::size_t kKeypointValues = 3 * detail::kKeypoints;

// Thrown by the "unknown-exception" action: deliberately not a standard exception.
struct ScriptedUnknownFailure {};

// Throws std::runtime_error because import_function catches that type to put the file's path in
// front of the message.
[[noreturn]] void Reject(int line, const std::string& reason) {
  throw std::runtime_error("line " + std::to_string(line) + ": " + reason);
}

float ParseNumber(const std::string& word, int line) {
  // strtof reports overflow through errno but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const float value = std::strtof(word.c_str(), &end);
  // The whole word must be consumed: "12x" stops at the x and is rejected. "nan" and "inf" do
  // parse, so a value fault can plant them in an output.
  if (word.empty() || *end != '\0' || errno == ERANGE) {
    Reject(line, "'" + word + "' is not a number");
  }
  return value;
}

// Reads what follows the "fault" key: form, trigger, action and the action's own arguments. A word
// that is absent stays empty and is rejected as unknown by the chain that checks it.
DecoderProgram::Fault ParseFault(std::istringstream& words, int line) {
  DecoderProgram::Fault fault;
  std::string form, trigger, action;
  words >> form >> trigger >> action;
  if (form == "any") {
    fault.form = DecoderProgram::Form::kAny;
  } else if (form == "compiled") {
    fault.form = DecoderProgram::Form::kCompiled;
  } else if (form == "imported") {
    fault.form = DecoderProgram::Form::kImported;
  } else {
    Reject(line, "unknown fault form '" + form + "'");
  }
  if (trigger == "import") {
    fault.trigger = DecoderProgram::Trigger::kImport;
  } else if (trigger == "always") {
    fault.trigger = DecoderProgram::Trigger::kAlways;
  } else if (trigger == "zero-input") {
    fault.trigger = DecoderProgram::Trigger::kZeroInput;
  } else if (trigger == "nonzero-input") {
    fault.trigger = DecoderProgram::Trigger::kNonzeroInput;
  } else {
    Reject(line, "unknown fault trigger '" + trigger + "'");
  }

  using Action = DecoderProgram::Action;
  if (action == "throw") {
    fault.action = Action::kThrow;
    // The text is the rest of the line, spaces included, after the blanks before it are skipped.
    std::getline(words >> std::ws, fault.text);
    if (fault.text.empty()) {
      Reject(line, "a thrown fault needs a text");
    }
  } else if (action == "bad-alloc") {
    fault.action = Action::kBadAlloc;
  } else if (action == "unknown-exception") {
    fault.action = Action::kUnknownException;
  } else if (action == "extra-output") {
    fault.action = Action::kExtraOutput;
  } else if (action == "wrong-shape") {
    fault.action = Action::kWrongShape;
  } else if (action == "wrong-dtype") {
    fault.action = Action::kWrongDtype;
  } else if (action == "non-contiguous") {
    fault.action = Action::kNonContiguous;
  } else if (action == "value") {
    fault.action = Action::kValue;
    std::string output, index, value;
    words >> output >> index >> value;
    if (output != "0" && output != "1") {
      Reject(line, "a value fault names output 0 or 1");
    }
    fault.output = output == "0" ? 0 : 1;
    const float parsed_index = ParseNumber(index, line);
    // Rejects negative and fractional indices: 2.5 truncates to 2 and no longer compares equal.
    // Going through float loses nothing for valid positions, as the largest face has 3 * 512 * 512
    // = 786432 values and float is exact up to 16777216.
    if (parsed_index < 0 || parsed_index != static_cast<float>(static_cast<std::size_t>(parsed_index))) {
      Reject(line, "'" + index + "' is not an index");
    }
    fault.index = static_cast<std::size_t>(parsed_index);
    fault.value = ParseNumber(value, line);
  } else {
    Reject(line, "unknown fault action '" + action + "'");
  }
  const bool throws = fault.action == Action::kThrow || fault.action == Action::kBadAlloc ||
                      fault.action == Action::kUnknownException;
  // At import there are no outputs to alter, so an action that changes one could have no effect.
  if (fault.trigger == DecoderProgram::Trigger::kImport && !throws) {
    Reject(line, "only throwing faults can trigger at import");
  }
  std::string extra;
  // A thrown fault is exempt because its text has already taken the rest of the line.
  if (fault.action != Action::kThrow && (words >> extra)) {
    Reject(line, "unexpected '" + extra + "'");
  }
  return fault;
}

void RaiseIfThrowing(const DecoderProgram::Fault& fault) {
  switch (fault.action) {
    case DecoderProgram::Action::kThrow: throw std::runtime_error(fault.text);
    case DecoderProgram::Action::kBadAlloc: throw std::bad_alloc();
    case DecoderProgram::Action::kUnknownException: throw ScriptedUnknownFailure{};
    // The remaining actions alter outputs and are carried out by Call.
    default: return;
  }
}

// The inputs must be evaluated first. Reading through the strides makes transposed views work;
// negative zero counts as zero and NaN does not.
bool AllZero(const std::vector<array>& inputs) {
  for (const array& input : inputs) {
    const detail::ArrayNode& node = *input.node();
    const std::size_t count = node.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (node.At(i) != 0.0f) {
        return false;
      }
    }
  }
  return true;
}

// Needs shape and dtype alone, so it does not force a lazy input to be computed.
void CheckShape(const array& input, const Shape& expected, const char* name) {
  if (input.shape() != expected || input.dtype() != float32) {
    std::string text = "[imported function] The ";
    text += name;
    text += " input must be float32 of shape (";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      text += (i ? ", " : "") + std::to_string(expected[i]);
    }
    throw std::invalid_argument(text + ")");
  }
}

}  // namespace

std::shared_ptr<const DecoderProgram> DecoderProgram::Parse(const std::string& text) {
  auto program = std::make_shared<DecoderProgram>();
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  bool header = false, function = false;
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream words(line);
    std::string key;
    // Blank lines and comments are skipped, even ahead of the header, but still counted, so
    // reported line numbers match the file.
    if (!(words >> key) || key.front() == '#') {
      continue;
    }
    if (!header) {
      std::string version;
      words >> version;
      if (key != "quorbelix-mlxfn" || version != "1") {
        Reject(number, "not a version 1 function file");
      }
      header = true;
      continue;
    }
    if (key == "function") {
      std::string name;
      words >> name;
      if (name != "liveportrait-decoder") {
        Reject(number, "unknown function '" + name + "'");
      }
      function = true;
    } else if (key == "rgb_dimension" || key == "native_dimension") {
      std::string value;
      words >> value;
      // Zero marks an unsupported value here and a dimension not yet given in the checks after the
      // loop. An edge of 128 is accepted as the native dimension but not as the RGB one.
      const int edge = value == "128" ? 128 : value == "256" ? 256 : value == "512" ? 512 : 0;
      if (edge == 0 || (key == "rgb_dimension" && edge == 128)) {
        Reject(number, "unsupported " + key + " '" + value + "'");
      }
      (key == "rgb_dimension" ? program->rgb_dimension_ : program->native_dimension_) = edge;
    } else if (key == "fault") {
      program->faults_.push_back(ParseFault(words, number));
    } else {
      Reject(number, "unknown entry '" + key + "'");
    }
  }
  if (!header) {
    Reject(number, "not a version 1 function file");
  }
  // Entries may come in any order after the header, so checks that involve several of them wait
  // until the whole text is read.
  if (!function || program->rgb_dimension_ == 0) {
    Reject(number, "the function and its rgb_dimension must be named");
  }
  // Must precede the comparison below. An RGB dimension of 512 alone gives a native one of 512;
  // 256 with a native 128 passes, and 256 with a native 512 is rejected.
  if (program->native_dimension_ == 0) {
    program->native_dimension_ = program->rgb_dimension_;
  }
  if (program->native_dimension_ > program->rgb_dimension_) {
    Reject(number, "native_dimension must not exceed rgb_dimension");
  }
  return program;
}

// Runs once per import and ignores the fault's form. Call matches no import trigger, so these
// faults do not fire again there.
void DecoderProgram::Import() const {
  for (const Fault& fault : faults_) {
    if (fault.trigger == Trigger::kImport) {
      RaiseIfThrowing(fault);
    }
  }
}

std::vector<array> DecoderProgram::Call(const Args& inputs) const {
  if (inputs.size() != 3) {
    throw std::invalid_argument("[imported function] Expected 3 inputs, got " +
                                std::to_string(inputs.size()));
  }
  CheckShape(inputs[0],
             {1, detail::kFeatureDepth, detail::kFeatureGrid, detail::kFeatureGrid, detail::kFeatureChannels},
             "feature");
  CheckShape(inputs[1], {1, detail::kKeypoints, 3}, "source keypoint");
  CheckShape(inputs[2], {1, detail::kKeypoints, 3}, "driving keypoint");

  // Comes after the input checks, so a call with wrong inputs does not use up a scripted failure.
  if (TakeScriptedOutOfMemory()) {
    throw std::runtime_error("[malloc] Attempting to allocate beyond the memory limit");
  }
  // The faults that apply to this call, decided now so that evaluation later sees the same.
  const bool compiled = detail::InsideCompiledCall();
  // Zero and non-zero triggers need the actual input values. The inputs are evaluated early just
  // for those, and without them the call stays lazy.
  bool need_values = false;
  for (const Fault& fault : faults_) {
    need_values |= fault.trigger == Trigger::kZeroInput || fault.trigger == Trigger::kNonzeroInput;
  }
  bool zero_input = false;
  if (need_values) {
    eval(inputs);
    zero_input = AllZero(inputs);
  }
  std::vector<Fault> active;
  for (const Fault& fault : faults_) {
    // Outside a compiled call the comparison is false == false for an imported fault, which
    // matches, and true == false for a compiled one, which does not.
    const bool form = fault.form == Form::kAny || (fault.form == Form::kCompiled) == compiled;
    const bool trigger = fault.trigger == Trigger::kAlways ||
                         (fault.trigger == Trigger::kZeroInput && zero_input) ||
                         (fault.trigger == Trigger::kNonzeroInput && !zero_input);
    if (form && trigger) {
      // Faults are taken in file order, and the first active one that throws ends the call.
      RaiseIfThrowing(fault);
      active.push_back(fault);
    }
  }
  auto has = [&active](Action action) {
    for (const Fault& fault : active) {
      if (fault.action == action) {
        return true;
      }
    }
    return false;
  };

  const int edge = rgb_dimension_;
  // For an edge of 256 a plane holds 65536 values and the face 196608; with the 4096 visibility
  // values the decoded buffer has 200704.
  const std::size_t plane = static_cast<std::size_t>(edge) * edge;
  const std::size_t face_count = 3 * plane;
  const int native = native_dimension_;

  // One computation yields both outputs: the planar face, then the visibility map.
  auto decode = detail::MakeNode(
      {static_cast<int>(face_count + kVisibilityCount)}, float32,
      {inputs[0].node(), inputs[1].node(), inputs[2].node()},
      [edge, native, plane, face_count, active](detail::ArrayNode& self) {
        const detail::ArrayNode& feature = *self.inputs[0];
        float source[kKeypointValues], driving[kKeypointValues];
        // Copies the keypoints into dense arrays through At(), since the inputs may be strided
        // views.
        for (std::size_t i = 0; i < kKeypointValues; ++i) {
          source[i] = self.inputs[1]->At(i);
          driving[i] = self.inputs[2]->At(i);
        }
        // The feature volume is read in place through its own strides. Axis 0 has edge 1, so its
        // stride is not needed.
        const detail::FeatureLayout layout{feature.strides[1], feature.strides[2], feature.strides[3],
                                           feature.strides[4]};
        auto buffer = std::make_shared<detail::Buffer>((face_count + kVisibilityCount) * sizeof(float));
        detail::DecodeFace(feature.buffer->data() + feature.offset, layout, source, driving, native, edge,
                           buffer->data(), buffer->data() + face_count);
        for (const Fault& fault : active) {
          if (fault.action != Action::kValue) {
            continue;
          }
          // An index beyond the chosen output is ignored.
          if (fault.output == 0 && fault.index < face_count) {
            // Row-major (row, column, channel) index onto the planar storage.
            const std::size_t pixel = fault.index / 3;
            // With an edge of 256, index 7 is channel 1 of pixel 2 and lands at 65536 + 2 = 65538.
            buffer->data()[(fault.index % 3) * plane + pixel] = fault.value;
          } else if (fault.output == 1 && fault.index < kVisibilityCount) {
            buffer->data()[face_count + fault.index] = fault.value;
          }
        }
        // Set last, so an exception earlier in the computation leaves the node unevaluated.
        self.buffer = std::move(buffer);
        self.strides = {1};
      });

  // Builds an output that borrows the decoded buffer and differs just in shape, dtype label,
  // strides and offset.
  auto view = [&decode](Shape shape, Dtype dtype, std::vector<std::ptrdiff_t> strides, std::ptrdiff_t offset,
                        bool locked) {
    return array(detail::MakeNode(std::move(shape), dtype, {decode},
                                  [strides, offset, locked](detail::ArrayNode& self) {
                                    self.buffer = self.inputs.front()->buffer;
                                    self.strides = strides;
                                    self.offset = offset;
                                    self.layout_locked = locked;
                                  }));
  };
  const auto p = static_cast<std::ptrdiff_t>(plane);
  std::vector<array> outputs;
  // The strides present planar storage as (row, column, channel): with an edge of 256, row 1,
  // column 2, channel 1 is at 256 + 2 + 65536 = 65794. The view is therefore not row contiguous,
  // and contiguous() repacks it unless the non-contiguous fault locks the layout. The wrong-dtype
  // fault changes the label, not the stored floats.
  outputs.push_back(view({1, edge, edge, 3}, has(Action::kWrongDtype) ? float16 : float32,
                         {3 * p, edge, 1, p}, 0, has(Action::kNonContiguous)));
  const auto visibility_offset = static_cast<std::ptrdiff_t>(face_count);
  // The faulty shape moves the channel axis to second place; the values and their order stay the
  // same.
  if (has(Action::kWrongShape)) {
    outputs.push_back(view({1, 1, kVisibilityEdge, kVisibilityEdge}, float32, {4096, 4096, 64, 1},
                           visibility_offset, false));
  } else {
    outputs.push_back(
        view({1, kVisibilityEdge, kVisibilityEdge, 1}, float32, {4096, 64, 1, 1}, visibility_offset, false));
  }
  if (has(Action::kExtraOutput)) {
    // The extra output is another handle to the visibility node, so it costs no further
    // computation.
    outputs.push_back(outputs.back());
  }
  return outputs;
}

ImportedFunction::ImportedFunction(std::shared_ptr<const DecoderProgram> program)
    : program_(std::move(program)) {}

std::vector<array> ImportedFunction::operator()(const Args& inputs) const { return program_->Call(inputs); }

ImportedFunction import_function(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
  // reported here as unreadable and does not reach the parser.
  if (!file || !(text << file.rdbuf())) {
    throw std::runtime_error("[import_function] Cannot read the function file " + path);
  }
  std::shared_ptr<const DecoderProgram> program;
  try {
    program = DecoderProgram::Parse(text.str());
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("[import_function] " + path + ": " + error.what());
  }
  // Stays outside the try block so that a scripted exception reaches the caller with its own type
  // and text, without the path added.
  program->Import();
  return ImportedFunction(std::move(program));
}

}  // namespace mlx::core

extern "C" void mlx_stand_in_fail_next_decoder_calls(int calls) {
  // Replaces the remaining count instead of adding to it; zero or a negative number cancels
  // pending failures.
  mlx::core::g_scripted_out_of_memory_calls.store(calls > 0 ? calls : 0);
}
