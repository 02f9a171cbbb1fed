#pragma once
// The After Effects project the host tests build around an effect instance: one composition, file
// footage items in it, and layers of the composition on those items with the effect attached.

#include <string>
#include <utility>
#include <vector>

#include "host_sim/ae_project.h"

namespace quorbelix::testing {

inline constexpr A_long kAeCompId = 100;
// The signature of footage that is a file: neither solid nor placeholder.
inline constexpr AEGP_FootageSignature kAeFileSignature = 0x46696c65;

// Adds the composition the layers belong to.
inline void AddAeComposition(host_sim::AeProject& project) {
  host_sim::AeItem comp;
  comp.id = kAeCompId;
  comp.type = AEGP_ItemType_COMP;
  project.AddItem(comp);
}

// A footage item of the files, in frame order.
inline host_sim::AeItem AeFileFootage(A_long id, std::vector<std::string> files, double native_fps = 0.0) {
  host_sim::AeItem item;
  item.id = id;
  item.type = AEGP_ItemType_FOOTAGE;
  item.signature = kAeFileSignature;
  item.files = std::move(files);
  item.native_fps = native_fps;
  return item;
}

// Adds the layer to the composition; answers it as added.
inline host_sim::AeLayer AddAeLayer(host_sim::AeProject& project, host_sim::AeLayer layer) {
  layer.comp_item_id = kAeCompId;
  project.AddLayer(layer);
  return layer;
}

// Adds the layer to the composition and attaches the effect to it; answers the layer as added.
inline host_sim::AeLayer AttachAeLayer(host_sim::AeProject& project, PF_ProgPtr effect_ref,
                                       host_sim::AeLayer layer) {
  layer = AddAeLayer(project, std::move(layer));
  project.AttachEffect(effect_ref, layer.id);
  return layer;
}

}  // namespace quorbelix::testing
