/*
 * Starts an effect on a clip in a simulated host, feeds it frames and hands back the edited
 * pictures. Start opens the host, applies the effect and builds the sequence graph before it sets
 * the controls, because these are also written into a node of that graph. A frame then widens from
 * BGR into the input world, the effect renders into the output world, and the result narrows back
 * to BGR. While a render runs, the effect can call back into LayerAt, which relies on the index
 * Render has just stored. Problems gather across commands until Finish hands them over.
 */
#include "host_sim/tool/premiere_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <utility>

#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host/adobe/shared/project_state.h"
#include "host_sim/premiere_effect_node.h"
#include "host_sim/premiere_node_words.h"

namespace quorbelix::host_sim {
namespace {

namespace generated = adobe::generated;

// Given both to ApplyEffect and to the operator node's RuntimeInstanceID, so the graph and the
// applied instance carry the same number.
constexpr A_long kFilterInstanceId = 1;

Status Refused(std::string sentence) { return Status::Error(StatusCode::kUnavailable, std::move(sentence)); }

// The host's own whole-frame copies go by bands of rows over OpenCV's loop, as a host spreads
// its frame copies over its worker threads.
template <typename RowFn>
void EachHostRow(int rows, const RowFn& row) {
  // Bands may run at the same time on several threads, so `row` must write only to its own row.
  // The call returns after the last band, which keeps the captured references valid.
  cv::parallel_for_(
      cv::Range(0, rows),
      [&row](const cv::Range& band) {
        for (int y = band.start; y < band.end; ++y) row(y);
      },
      8);
}

// An 8-bit BGR frame into an 8-bit BGRA world of its size, opaque.
void CopyBgrIntoBgra(const cv::Mat& from, HostWorld& to) {
  EachHostRow(from.rows, [&from, &to](int y) {
    const auto* in = from.ptr<unsigned char>(y);
    unsigned char* out = to.Pixel(0, y);
    for (int x = 0; x < from.cols; ++x) {
      out[x * 4 + 0] = in[x * 3 + 0];
      out[x * 4 + 1] = in[x * 3 + 1];
      out[x * 4 + 2] = in[x * 3 + 2];
      out[x * 4 + 3] = 255;
    }
  });
}

}  // namespace

Status PremiereSession::Start(std::unique_ptr<PluginModule> module, const ClipDescription& clip,
                              const std::vector<ControlValue>& controls, std::istream& answers,
                              std::ostream& transcript, std::unique_ptr<PremiereSession>& out) {
  std::unique_ptr<PremiereSession> session(new PremiereSession);
  session->clip_ = clip;
  // A count of 0 becomes 1, so the segment built from it covers at least one frame.
  session->clip_.frame_count = std::max(1, clip.frame_count);
  session->driver_ = std::make_unique<TerminalWindowDriver>(answers, transcript);
  bool set_up = false;
  if (Status opened =
          OpenEffectHost(HostKind::kPremiere, std::move(module), *session->driver_, session->host_, set_up);
      !opened.ok()) {
    // Returning destroys the session, and its destructor calls Finish; this flag makes that call
    // do nothing when no setup took place.
    session->finished_ = !set_up;  // nothing to set down
    return opened;
  }
  SimulatedHost& host = *session->host_;
  if (Status applied = ApplyEffect(host, session->clip_, kFilterInstanceId, session->instance_);
      !applied.ok()) {
    return applied;
  }
  EffectInstance& instance = *session->instance_;
  if (Status graph = session->BuildGraph(); !graph.ok()) return graph;
  session->SetControls(controls);

  if (Status set_up_sequence = AddWorldsAndSetUpSequence(
          host, instance, clip.size, WorldFormat::kPremiereBgra8, session->input_, session->output_);
      !set_up_sequence.ok()) {
    return set_up_sequence;
  }
  if (session->clip_.frames != nullptr) {
    // The raw pointer stays good after `session` is moved into `out`, since the move changes the
    // owner and not the object's address.
    instance.input_frame = [raw = session.get()](A_long time) { return raw->LayerAt(time); };
  }
  out = std::move(session);
  return Status::Ok();
}

// The problems Finish returns are dropped here; a caller that wants them must call Finish first.
PremiereSession::~PremiereSession() { Finish(); }

// One segment whose clip node carries the effect's operator over the media node of the input,
// as Premiere builds a sequence holding one clip.
Status PremiereSession::BuildGraph() {
  PremiereGraph& graph = host_->premiere_graph();
  std::error_code error;
  const std::filesystem::path media = std::filesystem::absolute(clip_.media_file, error);
  if (error) return Refused("The path of " + clip_.media_file.string() + " could not be resolved.");
  // The length is a multiple of the rounded step, so Render's times, built from the same step,
  // stay inside the segment. At 1000 ticks per second and 24 frames per second, 41.67 rounds to
  // 42, and 10 frames last 420 ticks.
  ticks_per_frame_ = static_cast<PrTime>(
      std::llround(static_cast<double>(graph.ticks_per_second) / clip_.frames_per_second));
  const PrTime length = ticks_per_frame_ * clip_.frame_count;
  graph.frame_rect =
      prRect{0, 0, static_cast<A_short>(clip_.size.height), static_cast<A_short>(clip_.size.width)};
  graph.clip_file_name = media.string();

  GraphNode media_node;
  media_node.type = kMediaNodeType;
  media_node.hash = "media";
  media_node.properties["MediaNode::MediaInstanceString"] = media.string();
  const int media_key = graph.AddNode(std::move(media_node));

  GraphNode effect;
  effect.type = "EffectNode";
  effect.hash = "effect";
  effect.properties["EffectNode::RuntimeInstanceID"] = std::to_string(kFilterInstanceId);
  effect.params = EffectNodeParams();
  // Node parameters leave out host row 0, so row n sits at n - 1. The stored state starts as a
  // serialized default ProjectState.
  effect.params[generated::kStateStorageRow - 1].keys =
      ValueCodedKeys(NodeStateWords(adobe::SerializeProjectState(adobe::ProjectState{})));
  const int effect_key = graph.AddNode(std::move(effect));

  GraphNode clip;
  clip.type = kClipNodeType;
  clip.hash = "clip";
  clip.inputs = {media_key};
  clip.operators = {effect_key};
  clip.properties["ClipNode::ClipSpeed"] = "1";
  clip.properties["ClipNode::ClipBackwards"] = "0";
  clip.properties["ClipNode::UntrimmedDuration"] = std::to_string(length);
  clip.properties["ClipNode::TrackItemStartAsTicks"] = "0";
  const int clip_key = graph.AddNode(std::move(clip));
  graph.segments.push_back({0, length, 0, "segment-0", clip_key});
  return Status::Ok();
}

// The values go where Premiere keeps them: the render's parameter rows and the operator node's
// parameters, both in host units (a popup row counts from 1).
void PremiereSession::SetControls(const std::vector<ControlValue>& controls) {
  PremiereGraph& graph = host_->premiere_graph();
  // Follows the first segment to its clip node and that node's first operator, the path BuildGraph
  // lays down. Without a segment the key is -1 and only the parameter rows are set.
  const int effect_key =
      graph.segments.empty() ? -1 : graph.node(graph.segments.front().root).operators.front();
  SetParameterRows(*instance_, controls);
  for (const ControlValue& control : controls) {
    const generated::ParameterDeclaration& declaration = generated::kParameters[control.canonical_index];
    const auto row = static_cast<std::size_t>(declaration.host_row);
    // Row 0 must be ruled out before the subtraction, which would wrap round in an unsigned type.
    // Row 3 writes params[2].
    if (effect_key >= 0 && row >= 1 && row - 1 < graph.node(effect_key).params.size()) {
      graph.node(effect_key).params[row - 1].value =
          adobe::HostValueForCanonical(control.value, declaration.display_scale);
    }
  }
}

Status PremiereSession::RunSetup(bool& certified) {
  return RunSetupCommand(*host_, *instance_, *driver_, problems_, certified);
}

Status PremiereSession::RenderFrame(int index, const cv::Mat& source, cv::Mat& edited) {
  if (Status set = SetSource(source); !set.ok()) return set;
  if (Status rendered = Render(index); !rendered.ok()) return rendered;
  Edited(edited);
  return Status::Ok();
}

Status PremiereSession::SetSource(const cv::Mat& source) {
  // The copy takes its bounds from the source, so a larger frame would write past the input world.
  if (source.size() != clip_.size || source.type() != CV_8UC3) {
    return Status::Error(StatusCode::kInvalidArgument, "A frame must be 8-bit BGR of the clip's size.");
  }
  CopyBgrIntoBgra(source, *input_);
  return Status::Ok();
}

HostWorld* PremiereSession::LayerAt(A_long time) {
  // Rounding down keeps times before the clip outside it: half a step before zero gives -1, where
  // integer division would give frame 0.
  const int index = static_cast<int>(std::floor(static_cast<double>(time) / kSessionTimeStep));
  if (index == rendered_index_) return input_;
  // Outside the clip there is no frame: a layer without pixels, never the rendered frame again.
  if (index < 0 || index >= clip_.frame_count) return nullptr;
  for (const Neighbour& neighbour : neighbours_) {
    if (neighbour.index == index) return neighbour.world;
  }
  cv::Mat frame;
  if (!clip_.frames->FrameAt(index, frame).ok()) return nullptr;
  // The frame after it is the one the next render asks for first.
  clip_.frames->ReadAhead(index + 1);
  if (neighbours_.size() < kNeighbourWorlds) {
    WorldShape shape = input_->shape();
    neighbours_.push_back({-1, &host_->AddWorld(shape)});
  }
  // While the pool grows, the counter lands on the slot just added; the ninth miss gives 8 % 8 = 0
  // and overwrites the first. A hit does not renew a slot, so a returned world keeps its pixels
  // for only seven further misses.
  Neighbour& slot = neighbours_[next_neighbour_++ % neighbours_.size()];
  CopyBgrIntoBgra(frame, *slot.world);
  slot.index = index;
  return slot.world;
}

Status PremiereSession::Render(int index) {
  // A fresh output buffer: what the effect leaves in it is what the host shows.
  EachHostRow(clip_.size.height, [this](int y) {
    std::memset(output_->Pixel(0, y), 0, static_cast<std::size_t>(clip_.size.width) * 4);
  });
  instance_->current_time = index * kSessionTimeStep;
  // Must be set before the command is sent, because LayerAt compares against it during the render.
  // With a stale 4 while frame 5 renders, a request for frame 4 would get frame 5's pixels.
  rendered_index_ = index;
  host_->premiere_graph().sequence_time = ticks_per_frame_ * index;
  const CommandResult render =
      host_->Send(PF_Cmd_RENDER, {.instance = instance_, .output = output_->world()});
  // Gathered before the answer is checked, so a refused render's problems are kept too.
  for (const std::string& problem : render.problems) problems_.push_back("render: " + problem);
  if (render.answer != PF_Err_NONE) {
    // Messages count frames from 1, so index 0 is reported as frame 1.
    return Refused(DescribeAnswer(("the render of frame " + std::to_string(index + 1)).c_str(), render));
  }
  return Status::Ok();
}

void PremiereSession::Edited(cv::Mat& edited) const {
  edited.create(clip_.size, CV_8UC3);
  EachHostRow(clip_.size.height, [this, &edited](int y) {
    // The method being const does not make the world behind the pointer const; as_const selects
    // the read-only Pixel.
    const unsigned char* from = std::as_const(*output_).Pixel(0, y);
    auto* to = edited.ptr<unsigned char>(y);
    for (int x = 0; x < clip_.size.width; ++x) {
      to[x * 3 + 0] = from[x * 4 + 0];
      to[x * 3 + 1] = from[x * 4 + 1];
      to[x * 3 + 2] = from[x * 4 + 2];
    }
  });
}

std::vector<std::string> PremiereSession::Finish() {
  if (finished_ || host_ == nullptr) return {};
  // Set before the setdown, so a later call, such as the destructor's, returns an empty list and
  // does not set the host down twice.
  finished_ = true;
  return SetDownEffectHost(*host_, instance_, std::move(problems_));
}

}  // namespace quorbelix::host_sim
