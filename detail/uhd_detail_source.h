#pragma once
// The prepared native-resolution face of one frame that the UHD detail stages read: the
// photograph of the face sampled at its native side N, its high-pass residual, a soft face
// support, the shift between the photographed and the generated face, and the plate noise.
//
// Planes are row-major over an N x N grid covering the same face area as the 512 x 512 crop;
// three-channel planes are interleaved RGB floats in the frame's float encoding. A movable,
// copyable value; shared read-only once prepared.

#include <cstdint>
#include <vector>

#include "imaging/plate_noise.h"

namespace quorbelix {

struct UhdDetailSource {
  std::int32_t dimension = 0;  // N, 512..2048; 0 in an empty source
  double footprint = 0.0;      // the crop transform's size in source pixels
  double alignment_dx = 0.0;   // face alignment shift in 512-crop pixels; 0 when none was accepted
  double alignment_dy = 0.0;
  std::vector<float> residual;             // N x N x 3 or empty: high-pass of the photograph
  std::vector<float> support;              // N x N: anatomical face support, 0..1
  std::vector<float> fine_band;            // N x N x 3 or empty: finest band of the residual
  std::vector<float> photograph;           // N x N x 3 or empty: native crop plus the correction
  std::vector<float> temporal_correction;  // N x N x 3 or empty
  PlateNoiseModel plate_noise;             // default (not valid) when not estimated
  std::vector<float> grain_share;          // 512 x 512 or empty, 0..1

  // N within 512..2048; residual N·N·3, or empty while the photograph holds N·N·3; support N·N;
  // fine band, photograph and temporal correction each empty or N·N·3. The grain share and the
  // doubles play no part.
  bool valid() const;
};

}  // namespace quorbelix
