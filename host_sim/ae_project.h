#pragma once
// The simulated After Effects project behind the AEGP suites the effect asks about its layer:
// compositions and layers of every object type with their flags, stretch, in point and duration;
// source items (composition, footage, solid, placeholder, missing, still, proxy) with their
// footage files or image-sequence frames, import options and interpretation frame rate; the
// working colour space (OCIO, or an ICC profile with gamma and description).
//
// It offers "AEGP PF Interface Suite" 1, "AEGP Layer Suite" 15, "AEGP Item Suite" 14, "AEGP Comp
// Suite" 26, "AEGP Footage Suite" 11, "AEGP Memory Suite" 1 and "PF Color Settings Suite" 7
// through the host's broker, where every function can be made to fail by name
// (SuiteBroker::FailFunction) and every suite removed. Memory handles (footage paths as UTF-16,
// texts) and colour profiles are accounted: Audit lists those never freed, freed twice, freed
// while locked or left locked.
//
// Handles given to the effect are the addresses of the project's records, which live as long as
// the project. Thread safety: every member may be called from any thread; one mutex guards the
// project and is never held while a test's callback runs.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_sim/suite_broker.h"
#include "platform/host_sdk/suites.h"

namespace quorbelix::host_sim {

// A project item: a composition, or footage (a file, an image sequence, a solid or a placeholder).
struct AeItem {
  A_long id = 0;
  AEGP_ItemType type = AEGP_ItemType_FOOTAGE;
  AEGP_ItemFlags flags = 0;  // missing, using proxy, still
  AEGP_FootageSignature signature = AEGP_FootageSignature_NONE;
  // Footage: one path per main file, in frame order (UTF-8; handed out as UTF-16).
  std::vector<std::string> files;
  // Replaces files.size() as the file count when set (a sequence too long to list by path).
  std::optional<A_long> file_count;
  std::optional<AEGP_FileSequenceImportOptions> import_options;
  double native_fps = 0.0;
};

struct AeLayer {
  A_long id = 0;
  A_long comp_item_id = 0;    // the composition that contains the layer
  A_long source_item_id = 0;  // 0: no source
  AEGP_ObjectType object_type = AEGP_ObjectType_AV;
  AEGP_LayerFlags flags = 0;
  A_Ratio stretch{1, 1};
  A_Time in_point{0, 24};
  A_Time duration{240, 24};
};

struct AeColourSettings {
  bool ocio = false;
  std::string ocio_working_space;
  bool has_profile = true;  // the composition's working profile exists
  double gamma = 2.2;
  std::string description = "sRGB IEC61966-2.1";
  bool texts_as_utf16 = true;  // texts handed out as UTF-16 (else as 8-bit text)
};

class AeProject {
 public:
  AeProject() = default;
  AeProject(const AeProject&) = delete;
  AeProject& operator=(const AeProject&) = delete;

  // Offers the project's suites (After Effects hosts only).
  void OfferSuites(SuiteBroker& broker);

  // Adds a record; ids are given by the caller and must be unique among items and layers.
  void AddItem(const AeItem& item);
  void AddLayer(const AeLayer& layer);
  // Changes a record in place (the effect's handles stay valid).
  void UpdateItem(A_long id, const std::function<void(AeItem&)>& change);
  // The layer an effect reference sits on; an unattached reference has no layer.
  void AttachEffect(PF_ProgPtr effect_ref, A_long layer_id);
  void SetColourSettings(const AeColourSettings& settings);

  // A memory handle holding these bytes, as a suite would hand it out (tests of the readers).
  AEGP_MemHandle NewMemHandle(const std::vector<std::uint8_t>& bytes);
  const AEGP_MemorySuite1& memory_suite() const { return memory_; }
  int LiveMemHandles() const;
  int LiveColourProfiles() const;
  // Handles never freed or left locked, profiles never disposed, and misuse.
  std::vector<std::string> Audit() const;

  // Reached by the suite functions.
  struct Block {
    std::vector<std::uint8_t> bytes;
    int locks = 0;
  };
  struct Profile {
    double gamma = 0.0;
    std::string description;
  };
  static AeProject& Active();
  std::mutex& mutex() { return mutex_; }
  const AeLayer* LayerOf(PF_ProgPtr effect_ref) const;
  const AeLayer* Layer(AEGP_LayerH handle) const;
  const AeItem* Item(const void* handle) const;
  const AeItem* ItemById(A_long id) const;
  AEGP_MemHandle NewText(const std::string& utf8, bool utf16);
  Block* FindBlock(AEGP_MemHandle handle, const char* operation);
  void FreeBlock(AEGP_MemHandle handle);
  AEGP_ColorProfileP NewProfile();
  bool DisposeProfile(AEGP_ColorProfileP profile);
  const Profile* FindProfile(AEGP_ColorProfileP profile) const;
  const AeColourSettings& colour() const { return colour_; }

 private:
  mutable std::mutex mutex_;
  std::deque<AeItem> items_;
  std::deque<AeLayer> layers_;
  std::map<PF_ProgPtr, A_long> effects_;
  AeColourSettings colour_;
  std::map<AEGP_MemHandle, std::unique_ptr<Block>> blocks_;
  std::map<AEGP_ColorProfileP, std::unique_ptr<Profile>> profiles_;
  std::vector<std::string> violations_;

  AEGP_PFInterfaceSuite1 pf_interface_{};
  AEGP_LayerSuite15 layer_{};
  AEGP_ItemSuite14 item_{};
  AEGP_CompSuite26 comp_{};
  AEGP_FootageSuite11 footage_{};
  AEGP_MemorySuite1 memory_{};
  PFColorSettingsSuite7 colour_settings_{};
};

}  // namespace quorbelix::host_sim
