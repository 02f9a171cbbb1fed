#include "host/adobe/shared/effect_state.h"

#include <cmath>

namespace quorbelix::adobe {

ProductionEffectState::ProductionEffectState()
    : renderer_(native::CreateProductionRenderer()), admission_(InstanceAdmissionClock()) {}

void ProductionEffectState::Shutdown() noexcept {
  shut_down_.store(true, std::memory_order_release);
  // Closing admission wakes every caller waiting for a lease; they answer as shut down.
  try {
    admission_.Close();
  } catch (...) {
  }
  worker_.Stop();
  // Nothing can answer a request any more: a render path polling for its answer would wait until
  // the host gives up, so the request stops being pending with the client that would have taken it.
  rights_.Shutdown();
  try {
    if (renderer_) renderer_->Shutdown();
  } catch (...) {
  }
}

bool ProductionEffectState::HashPending() const { return rights_.HashPending(); }

void ProductionEffectState::NotifyEdit(std::string_view control_name, double frame) {
  if (std::isfinite(frame)) admission_.FocusFrame(frame, false);
  renderer_->NotifyParameterChange(control_name, frame);
  admission_.NoteEditGeneration(renderer_->EditSnapshot().change_generation);
}

ControlSet ProductionEffectState::ExchangeHiddenControls(const ControlSet& now, const ControlSet& declared) {
  std::lock_guard lock(visibility_mutex_);
  const ControlSet previous = applied_hidden_.value_or(declared);
  applied_hidden_ = now;
  return previous;
}

ProductionEffectState::SettledRelease ProductionEffectState::SettledReleaseRecord() const {
  std::lock_guard lock(settled_release_mutex_);
  return settled_release_;
}

void ProductionEffectState::RecordSettledRelease(SettledRelease record) {
  std::lock_guard lock(settled_release_mutex_);
  settled_release_ = std::move(record);
}

std::shared_ptr<const rights::RightsSequenceSource> ProductionEffectState::RememberedSequenceFrames(
    const ae::AeSequenceListing& listing) const {
  std::lock_guard lock(ae_source_mutex_);
  if (!sequence_listing_ || !(*sequence_listing_ == listing)) return nullptr;
  return sequence_frames_;
}

void ProductionEffectState::RememberSequenceFrames(
    const ae::AeSequenceListing& listing, std::shared_ptr<const rights::RightsSequenceSource> frames) {
  std::lock_guard lock(ae_source_mutex_);
  sequence_listing_ = listing;
  sequence_frames_ = std::move(frames);
}

std::optional<ProductionEffectState::InputEncodingEntry> ProductionEffectState::InputEncoding() const {
  std::lock_guard lock(ae_source_mutex_);
  return input_encoding_;
}

void ProductionEffectState::RememberInputEncoding(InputEncodingEntry entry) {
  std::lock_guard lock(ae_source_mutex_);
  input_encoding_ = std::move(entry);
}

}  // namespace quorbelix::adobe
