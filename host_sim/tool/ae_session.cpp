/*
 * Plays After Effects for one clip: it opens the effect host, applies the effect, builds a small
 * project around the clip and renders single frames through the smart pre-render and render
 * commands. Start comes first; RenderFrame then fills the input world, sends both commands and
 * reads the output world back as BGR. During those commands the effect calls free functions, which
 * find the session in g_session and answer from its checkout table and its worlds. Finish, or else
 * the destructor, sets the host down once.
 */
#include "host_sim/tool/ae_session.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace quorbelix::host_sim {
namespace {

constexpr A_long kCompId = 10;
constexpr A_long kFootageId = 11;
constexpr A_long kLayerId = 12;
constexpr AEGP_FootageSignature kFileSignature = 0x46696c65;  // a file: neither solid nor placeholder

// The callbacks reach the session through this: After Effects' callbacks carry no context.
AfterEffectsSession* g_session = nullptr;

PF_Err CheckoutLayerC(PF_ProgPtr, PF_ParamIndex index, A_long checkout_id, const PF_RenderRequest*,
                      A_long what_time, A_long, A_u_long time_scale, PF_CheckoutResult* result) {
  // Index 0 is the effect's input layer, the only one this host hands out. Until a session has
  // started, the callbacks refuse.
  if (g_session == nullptr || index != 0) return PF_Err_BAD_CALLBACK_PARAM;
  return g_session->CheckoutLayer(checkout_id, what_time, time_scale, result);
}
PF_Err GuidMixInC(PF_ProgPtr, A_u_long, const void*) { return PF_Err_NONE; }
PF_Err CheckoutLayerPixelsC(PF_ProgPtr, A_long checkout_id, PF_EffectWorld** pixels) {
  return g_session == nullptr ? PF_Err_BAD_CALLBACK_PARAM
                              : g_session->CheckoutLayerPixels(checkout_id, pixels);
}
// Nothing is given back here: the worlds stay with the session and are reused for later frames.
PF_Err CheckinLayerPixelsC(PF_ProgPtr, A_long) { return PF_Err_NONE; }
PF_Err CheckoutOutputC(PF_ProgPtr, PF_EffectWorld** output) {
  return g_session == nullptr ? PF_Err_BAD_CALLBACK_PARAM : g_session->CheckoutOutput(output);
}

Status Refused(std::string sentence) { return Status::Error(StatusCode::kUnavailable, std::move(sentence)); }

WorldFormat FormatOf(int bits) {
  // Any depth other than 32 or 16 counts as 8, which holds because Start admits only these three.
  return bits == 32 ? WorldFormat::kAeArgb32f : bits == 16 ? WorldFormat::kAeArgb16 : WorldFormat::kAeArgb8;
}

// One 8-bit value at the world's depth: 16-bit units run to 32768, floats to 1.
void Store(unsigned char* channel, int bits, unsigned value) {
  if (bits == 32) {
    const float f = static_cast<float>(value) / 255.0f;
    std::memcpy(channel, &f, sizeof(f));
  } else if (bits == 16) {
    // Adding 127 before the division rounds to the nearest unit: 255 becomes 32768, 1 becomes 129
    // (from 128.5) and 0 stays 0. The copy goes through memcpy because the channel is addressed as
    // plain bytes.
    const auto unit = static_cast<std::uint16_t>((value * 32768u + 127u) / 255u);
    std::memcpy(channel, &unit, sizeof(unit));
  } else {
    *channel = static_cast<unsigned char>(value);
  }
}

// One channel of the world as the edited frame holds it: 8-bit values as they are, 16-bit units
// (white at 32768) spread over 0..65535 (distinct units stay distinct), floats as they are.
void Load(const unsigned char* channel, int bits, unsigned char* to) {
  if (bits == 16) {
    std::uint16_t unit = 0;
    std::memcpy(&unit, channel, sizeof(unit));
    // The clamp keeps the product within 32 bits and the result within 65535. Adding 16384, half
    // the divisor, rounds to nearest: 32768 becomes 65535 and 16384 becomes 32768.
    const auto spread =
        static_cast<std::uint16_t>((std::min<std::uint32_t>(unit, 32768u) * 65535u + 16384u) / 32768u);
    std::memcpy(to, &spread, sizeof(spread));
  } else {
    std::memcpy(to, channel, bits == 32 ? sizeof(float) : 1);
  }
}

}  // namespace

Status AfterEffectsSession::Start(std::unique_ptr<PluginModule> module, const ClipDescription& clip,
                                  const std::vector<ControlValue>& controls, int bits_per_channel,
                                  std::istream& answers, std::ostream& transcript,
                                  std::unique_ptr<AfterEffectsSession>& out) {
  if (bits_per_channel != 8 && bits_per_channel != 16 && bits_per_channel != 32) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "After Effects renders at 8, 16 or 32 bits per channel.");
  }
  std::unique_ptr<AfterEffectsSession> session(new AfterEffectsSession);
  session->clip_ = clip;
  // At least one frame, so that CheckoutLayer's range test accepts frame 0 even for a clip that
  // states no count.
  session->clip_.frame_count = std::max(1, clip.frame_count);
  session->bits_ = bits_per_channel;
  session->driver_ = std::make_unique<TerminalWindowDriver>(answers, transcript);
  bool set_up = false;
  if (Status opened = OpenEffectHost(HostKind::kAfterEffects, std::move(module), *session->driver_,
                                     session->host_, set_up);
      !opened.ok()) {
    // Every early return destroys the session, and its destructor calls Finish. Marking it
    // finished here keeps Finish from setting down a host whose setup did not happen.
    session->finished_ = !set_up;  // nothing to set down
    return opened;
  }
  SimulatedHost& host = *session->host_;
  if (Status applied = ApplyEffect(host, session->clip_, 0, session->instance_); !applied.ok())
    return applied;
  EffectInstance& instance = *session->instance_;
  SetParameterRows(instance, controls);
  // Must follow ApplyEffect, because the layer takes its times and the effect reference from the
  // instance. It precedes the sequence setup, so the project already exists when the effect
  // receives that command.
  session->BuildProject();

  if (Status set_up_sequence = AddWorldsAndSetUpSequence(
          host, instance, clip.size, FormatOf(bits_per_channel), session->input_, session->output_);
      !set_up_sequence.ok()) {
    return set_up_sequence;
  }
  // Set only once the session is complete. It also precedes the move: if out held an older
  // session, that one is destroyed by the assignment, sees that g_session is no longer its own and
  // leaves it alone.
  g_session = session.get();
  out = std::move(session);
  return Status::Ok();
}

AfterEffectsSession::~AfterEffectsSession() {
  // Runs while g_session still points here, so callbacks made during the set-down find their
  // session.
  Finish();
  if (g_session == this) g_session = nullptr;
}

// A composition holding one layer whose footage is the input: its file, or every frame file of an
// image sequence.
void AfterEffectsSession::BuildProject() {
  AeProject& project = host_->ae_project();
  AeItem comp;
  comp.id = kCompId;
  comp.type = AEGP_ItemType_COMP;
  project.AddItem(comp);
  AeItem footage;
  footage.id = kFootageId;
  footage.type = AEGP_ItemType_FOOTAGE;
  footage.signature = kFileSignature;
  std::error_code error;
  if (clip_.frame_files.empty()) {
    // Absolute paths do not depend on the working directory, and the overload with an error code
    // does not throw when a path cannot be resolved.
    footage.files = {std::filesystem::absolute(clip_.media_file, error).string()};
  } else {
    for (const std::filesystem::path& file : clip_.frame_files)
      footage.files.push_back(std::filesystem::absolute(file, error).string());
  }
  footage.native_fps = clip_.frames_per_second;
  project.AddItem(footage);
  AeLayer layer;
  layer.id = kLayerId;
  layer.comp_item_id = kCompId;
  layer.source_item_id = kFootageId;
  // The layer starts at 0 and lasts the instance's total time, both in the instance's time scale,
  // so layer times and effect times agree.
  layer.in_point = {0, instance_->time_scale};
  layer.duration = {instance_->total_time, instance_->time_scale};
  project.AddLayer(layer);
  project.AttachEffect(instance_->effect_ref(), kLayerId);
}

Status AfterEffectsSession::RunSetup(bool& certified) {
  return RunSetupCommand(*host_, *instance_, *driver_, problems_, certified);
}

Status AfterEffectsSession::RenderFrame(int index, const cv::Mat& source, cv::Mat& edited) {
  if (source.size() != clip_.size || source.type() != CV_8UC3) {
    return Status::Error(StatusCode::kInvalidArgument, "A frame must be 8-bit BGR of the clip's size.");
  }
  StoreFrame(source, *input_);
  // Set before pre-render is sent, since the checkout callbacks compare against it to tell the
  // current frame from its neighbours. The previous frame's checkout ids are dropped with it.
  rendered_index_ = index;
  checkouts_.clear();
  // A fresh output world: what the effect leaves in it is what the host shows.
  const std::size_t row_bytes = static_cast<std::size_t>(clip_.size.width) * BytesPerPixel(FormatOf(bits_));
  // Zero bytes mean transparent black at all three depths, so a pixel the effect does not write
  // comes back black.
  for (int y = 0; y < clip_.size.height; ++y) std::memset(output_->Pixel(0, y), 0, row_bytes);
  instance_->current_time = index * kSessionTimeStep;
  const std::string frame = "frame " + std::to_string(index + 1);

  PF_PreRenderInput pre_input{};
  pre_input.output_request.rect = {0, 0, clip_.size.width, clip_.size.height};
  pre_input.output_request.channel_mask = PF_ChannelMask_ARGB;
  pre_input.bitdepth = static_cast<A_short>(bits_);
  PF_PreRenderOutput pre_output{};
  PF_PreRenderCallbacks pre_callbacks{CheckoutLayerC, GuidMixInC};
  PF_PreRenderExtra pre_extra{&pre_input, &pre_output, &pre_callbacks};
  const CommandResult pre =
      host_->Send(PF_Cmd_SMART_PRE_RENDER, {.instance = instance_, .extra = &pre_extra});
  for (const std::string& problem : pre.problems) problems_.push_back("pre-render: " + problem);
  // The host frees what pre-render handed it, whatever the render does.
  struct Release {
    // Declared after pre_output and so destroyed before it, which keeps this reference valid. It
    // runs on each return below, including the refusals.
    PF_PreRenderOutput& output;
    ~Release() {
      if (output.delete_pre_render_data_func != nullptr && output.pre_render_data != nullptr)
        output.delete_pre_render_data_func(output.pre_render_data);
    }
  } release{pre_output};
  if (pre.answer != PF_Err_NONE) return Refused(DescribeAnswer(("the pre-render of " + frame).c_str(), pre));

  PF_SmartRenderInput render_input{};
  render_input.output_request = pre_input.output_request;
  render_input.bitdepth = static_cast<A_short>(bits_);
  // Passes on what the effect stored in pre-render; the release above frees it only after the
  // render command has returned.
  render_input.pre_render_data = pre_output.pre_render_data;
  PF_SmartRenderCallbacks render_callbacks{CheckoutLayerPixelsC, CheckinLayerPixelsC, CheckoutOutputC};
  PF_SmartRenderExtra render_extra{&render_input, &render_callbacks};
  const CommandResult render =
      host_->Send(PF_Cmd_SMART_RENDER, {.instance = instance_, .extra = &render_extra});
  for (const std::string& problem : render.problems) problems_.push_back("render: " + problem);
  // A refused render returns before Edited, so the caller's image is left untouched.
  if (render.answer != PF_Err_NONE)
    return Refused(DescribeAnswer(("the render of " + frame).c_str(), render));
  Edited(edited);
  return Status::Ok();
}

// The frame of the clip at the time, in the caller's time scale; refused outside the clip. The
// checkout id names the frame until the next frame's pre-render.
PF_Err AfterEffectsSession::CheckoutLayer(A_long checkout_id, A_long what_time, A_u_long time_scale,
                                          PF_CheckoutResult* result) {
  if (result == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  double ticks = what_time;
  // Converts to the instance's scale: with an instance scale of 24, a time of 10 in scale 48
  // becomes 5 ticks. A scale of 0 is taken as the instance's own, which also avoids dividing by
  // zero.
  if (time_scale != 0 && time_scale != instance_->time_scale) {
    ticks = static_cast<double>(what_time) * instance_->time_scale / time_scale;
  }
  const double frame = std::floor(ticks / kSessionTimeStep);
  // Tested as a double, before the cast, because converting a value outside the range of int is
  // undefined. Rounding down above makes a slightly negative time -1, which is refused here.
  if (!(frame >= 0 && frame < clip_.frame_count)) return PF_Err_BAD_CALLBACK_PARAM;
  const int index = static_cast<int>(frame);
  // Without a frame source, the frame being rendered is the only one that can be supplied.
  if (index != rendered_index_ && clip_.frames == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // Only the index is noted; decoding waits for CheckoutLayerPixels, so a checkout whose pixels
  // are not requested costs none.
  checkouts_[checkout_id] = index;
  *result = PF_CheckoutResult{};
  // The whole frame is offered, whatever rectangle the effect asked for.
  result->result_rect = result->max_result_rect = {0, 0, clip_.size.width, clip_.size.height};
  result->par = {1, 1};
  result->ref_width = clip_.size.width;
  result->ref_height = clip_.size.height;
  return PF_Err_NONE;
}

// The rendered frame is the input world; another frame is decoded into a reused world at the
// session's depth.
PF_Err AfterEffectsSession::CheckoutLayerPixels(A_long checkout_id, PF_EffectWorld** pixels) {
  if (pixels == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  const auto checkout = checkouts_.find(checkout_id);
  if (checkout == checkouts_.end()) return PF_Err_BAD_CALLBACK_PARAM;
  const int index = checkout->second;
  if (index == rendered_index_) {
    *pixels = input_->world();
    return PF_Err_NONE;
  }
  // These worlds keep their frames from one render to the next, so a neighbour that was decoded
  // earlier is found here without decoding it again.
  for (const Neighbour& neighbour : neighbours_) {
    if (neighbour.index == index) {
      *pixels = neighbour.world->world();
      return PF_Err_NONE;
    }
  }
  cv::Mat frame;
  if (clip_.frames == nullptr || !clip_.frames->FrameAt(index, frame).ok()) return PF_Err_BAD_CALLBACK_PARAM;
  // The frame after it is the one the next render asks for first.
  clip_.frames->ReadAhead(index + 1);
  // Each miss adds a world until there are kNeighbourWorlds; after that the slots are overwritten
  // in turn. A pixel pointer handed out for a slot therefore shows its frame only until that slot
  // comes round again.
  if (neighbours_.size() < kNeighbourWorlds) neighbours_.push_back({-1, &host_->AddWorld(input_->shape())});
  Neighbour& slot = neighbours_[next_neighbour_++ % neighbours_.size()];
  StoreFrame(frame, *slot.world);
  // Recorded after the pixels are stored, so that the search above finds the frame at its next
  // checkout.
  slot.index = index;
  *pixels = slot.world->world();
  return PF_Err_NONE;
}

PF_Err AfterEffectsSession::CheckoutOutput(PF_EffectWorld** output) const {
  if (output == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *output = output_->world();
  return PF_Err_NONE;
}

// ARGB at the session's depth, opaque; the channel size is the pixel's quarter.
void AfterEffectsSession::StoreFrame(const cv::Mat& source, HostWorld& world) const {
  const std::size_t channel = BytesPerPixel(FormatOf(bits_)) / 4;
  for (int y = 0; y < clip_.size.height; ++y) {
    const auto* from = source.ptr<unsigned char>(y);
    for (int x = 0; x < clip_.size.width; ++x) {
      unsigned char* argb = world.Pixel(x, y);
      // The source has no alpha, so every pixel is made opaque. Its bytes run blue, green, red,
      // which is why red is read at offset 2.
      Store(argb, bits_, 255);
      Store(argb + channel, bits_, from[x * 3 + 2]);
      Store(argb + 2 * channel, bits_, from[x * 3 + 1]);
      Store(argb + 3 * channel, bits_, from[x * 3 + 0]);
    }
  }
}

// BGR at the session's depth (see EffectSession::RenderFrame).
void AfterEffectsSession::Edited(cv::Mat& edited) const {
  const std::size_t channel = BytesPerPixel(FormatOf(bits_)) / 4;
  edited.create(clip_.size, bits_ == 32 ? CV_32FC3 : bits_ == 16 ? CV_16UC3 : CV_8UC3);
  // Bytes per channel of the result: 1, 2 or 4, the same as the world's. In the loop, c = 0 is
  // blue and comes from the fourth ARGB channel, c = 2 is red from the second; alpha is not
  // copied.
  const std::size_t value = edited.elemSize1();
  for (int y = 0; y < clip_.size.height; ++y) {
    unsigned char* to = edited.ptr<unsigned char>(y);
    for (int x = 0; x < clip_.size.width; ++x) {
      const unsigned char* argb = output_->Pixel(x, y);
      for (std::size_t c = 0; c < 3; ++c)
        Load(argb + (3 - c) * channel, bits_, to + (static_cast<std::size_t>(x) * 3 + c) * value);
    }
  }
}

std::vector<std::string> AfterEffectsSession::Finish() {
  // A second call, such as the destructor's after an explicit Finish, does nothing and returns an
  // empty list, so the caller must keep the problems from the first.
  if (finished_ || host_ == nullptr) return {};
  finished_ = true;
  return SetDownEffectHost(*host_, instance_, std::move(problems_));
}

}  // namespace quorbelix::host_sim
