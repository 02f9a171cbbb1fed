#include "detail/uhd/uhd_detail_matrices.h"

namespace quorbelix {

Status DecodedCropToOriginalMatrix(const CropTransform& crop, std::int32_t decoded_size, Matrix3& out) {
  out.fill(0.0);
  if (decoded_size < 256 || decoded_size > 2048 || crop.crop_size != 512 || !IsFiniteMatrix3(crop.inverse)) {
    return Status::Error(StatusCode::kInvalidArgument, "Decoded paste-back transform is invalid.");
  }
  const double h = 512.0 / decoded_size;
  // Only sides below 512 need the centring term: above it the decoded grid already shares the
  // crop's pixel origin at the scale the callers expect.
  const double t = decoded_size < 512 ? (h - 1.0) / 2.0 : 0.0;
  const Matrix3 scale = {h, 0.0, t, 0.0, h, t, 0.0, 0.0, 1.0};
  out = MultiplyMatrix3(crop.inverse, scale);
  return Status::Ok();
}

Status UhdDetailCropToOriginalMatrix(const CropTransform& crop, std::int32_t native_size, Matrix3& out) {
  out.fill(0.0);
  if (native_size < 512 || native_size > 2048) {
    return Status::Error(StatusCode::kInvalidArgument, "UHD detail native paste-back transform is invalid.");
  }
  return DecodedCropToOriginalMatrix(crop, native_size, out);
}

}  // namespace quorbelix
