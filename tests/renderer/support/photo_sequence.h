#pragma once
// An image sequence made from the bundled photograph, for the renderer's end-to-end test and
// benchmark of the temporal stages: the photograph enlarged on a grey frame, moved a fixed drift
// step from frame to frame; the controls with every temporal control on; and the check that a
// render changed nothing outside its pasted face.

#include <algorithm>
#include <cstddef>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/parameter_schema.h"
#include "imaging/pixel_views.h"
#include "renderer/exchange/render_records.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/test_support.h"

namespace quorbelix::testing {

struct PhotoSequence {
  int width = 3840;
  int height = 2160;
  double scale = 4.0;     // frame pixels per photograph pixel
  double drift_x = 3.0;   // frame pixels per frame, rightwards
  double drift_y = -2.0;  // frame pixels per frame, downwards in the picture

  // Frame k as a picture: the enlarged photograph, k drift steps from the centre, on grey 0.5;
  // float BGR, row 0 at the top.
  cv::Mat Picture(int k) const {
    const cv::Mat bgr = cv::imread(FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
    cv::Mat photo;
    bgr.convertTo(photo, CV_32FC3, 1.0 / 255.0);
    const double left = (width - photo.cols * scale) / 2.0 + drift_x * k;
    const double top = (height - photo.rows * scale) / 2.0 + drift_y * k;
    cv::Mat picture;
    cv::warpAffine(photo, picture, cv::Matx23d(scale, 0.0, left, 0.0, scale, top), cv::Size(width, height),
                   cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0.5));
    return picture;
  }

  // Frame k for FakeHost: 4 channels with alpha 1, rows stored as the renderer counts them, from
  // the bottom of the picture.
  FakeFrame Frame(int k) const {
    const cv::Mat picture = Picture(k);
    FakeFrame frame;
    frame.bounds = {0, 0, width, height};
    frame.components = 4;
    frame.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      const auto* row = picture.ptr<cv::Vec3f>(height - 1 - y);
      float* out = frame.pixels.data() + static_cast<std::size_t>(y) * width * 4;
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) out[x * 4 + c] = std::clamp(row[x][2 - c], 0.0f, 1.0f);
        out[x * 4 + 3] = 1.0f;
      }
    }
    return frame;
  }

  // A 4-channel frame of the sequence's size filled with `value`.
  FakeFrame Blank(float value) const {
    FakeFrame frame;
    frame.bounds = {0, 0, width, height};
    frame.components = 4;
    frame.pixels.assign(static_cast<std::size_t>(width) * height * 4, value);
    return frame;
  }

  // How many samples of `output` differ from `source` outside `pasted` (host rows, as the
  // paste-back reports them) and inside it.
  struct Changes {
    std::size_t outside = 0;
    std::size_t inside = 0;
  };
  Changes Compare(const std::vector<float>& output, const std::vector<float>& source,
                  const PixelBounds& pasted) const {
    Changes changes;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const bool inside = x >= pasted.left && x < pasted.right && y >= pasted.top && y < pasted.bottom;
        const std::size_t at = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
        std::size_t differ = 0;
        for (std::size_t c = 0; c < 4; ++c) differ += output[at + c] != source[at + c] ? 1 : 0;
        (inside ? changes.inside : changes.outside) += differ;
      }
    }
    return changes;
  }
};

// Every control at its schema default, then every temporal control on, with a smile: tracking,
// detail consistency, UHD detail with its temporal denoise, feature motion smoothing, the keyframe
// stabilizer every 4 frames, motion blur applied at the paste, and generated feature detail.
inline native::RenderSettings TemporalControlsOn(double smile) {
  native::RenderSettings settings;
  for (const auto& row : FaceParameterSchema()) settings.values[row.id] = row.default_value;
  for (const auto& row : OperationalParameterSchema()) settings.values[row.id] = row.default_value;
  settings.values["smile"] = smile;
  settings.values["temporal_stabilize"] = 1.0;
  settings.values["temporal_consistency"] = 1.0;
  settings.values["detail_consistency"] = 1.0;
  settings.values["uhd_detail_reprojection"] = 1.0;
  settings.values["uhd_detail_temporal_denoise"] = 1.0;
  settings.values["mouth_motion_smoothing"] = 50.0;
  settings.values["eye_motion_smoothing"] = 50.0;
  settings.values["keyframe_stabilizer"] = 100.0;
  settings.values["keyframe_interval"] = 4.0;
  settings.values["motion_blur"] = 2.0;
  settings.values["generated_feature_detail"] = 1.0;
  return settings;
}

}  // namespace quorbelix::testing
