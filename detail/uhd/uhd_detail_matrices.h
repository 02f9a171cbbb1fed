#pragma once
// Matrices that place a decoded face square, laid over the 512 x 512 face crop, back into the
// frame. Pure functions, callable from any thread; failures answer code 7 and leave the output
// zeroed.

#include <cstdint>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/matrix3.h"

namespace quorbelix {

// The matrix from pixels of a P x P decoded face to frame pixels: the crop's crop-to-frame
// matrix times [[h, 0, t], [0, h, t], [0, 0, 1]] with h = 512 / P, and t = (h - 1) / 2 only for
// P < 512, so that decoded pixel centres land on the centres of the crop pixels they cover.
// out is zeroed first; code 7 "Decoded paste-back transform is invalid." unless
// 256 <= P <= 2048, the crop size is 512 and the crop-to-frame matrix is finite.
Status DecodedCropToOriginalMatrix(const CropTransform& crop, std::int32_t decoded_size, Matrix3& out);

// The same matrix for a native detail square of side N laid over the crop. out is zeroed first;
// code 7 "UHD detail native paste-back transform is invalid." unless 512 <= N <= 2048, then the
// decoded matrix's own validation.
// Called by tests only; no product code calls it.
Status UhdDetailCropToOriginalMatrix(const CropTransform& crop, std::int32_t native_size, Matrix3& out);

}  // namespace quorbelix
