#pragma once
// How much a keyframe belongs to the current frame, and the map that carries its 512 x 512 crop
// onto the current crop. The size share scales the stabilizer's strength by the face size; the
// association membership asks whether the keyframe's face sits at a comparable position and
// scale; the appearance membership whether its footage looks the same. The generation map gives,
// for every pixel of the current crop, the (x, y) position to read in the keyframe crop,
// optionally through a measured residual motion of the current crop.
//
// Pure; any thread. The map is assigned only on success and its rows run through OpenCV's
// parallel row loop unless `serial` is set.

#include <opencv2/core/mat.hpp>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "temporal/keyframe_options.h"

namespace quorbelix {

// 0 for a size that is not finite; 1 with small faces; otherwise none up to 512 source pixels,
// rising smoothly to full from 576.
double KeyframeStabilizerSizeShare(double face_size, bool small_faces);

// d: distance between the crop centres / current crop size; r: keyframe crop size / current
// crop size. Full up to 0.1 apart and within a factor 1.15 in scale, none from 0.2 apart or
// beyond a factor 1.35. 0 unless d is finite and not negative and r finite and positive.
double KeyframeAssociationMembership(double normalized_distance, double size_ratio);

// 0 up to an agreement of 0.35 (and for a negative or not-a-number agreement), 1 from 0.65.
double KeyframeAppearanceMembership(double agreement);

// map: CV_32FC2 512 x 512. flow: empty or CV_32FC2 512 x 512, finite; a current-crop pixel p is
// read at p + flow(p) before it is carried through the frame into the keyframe crop.
// 7 "Invalid keyframe generation map inputs.", 7 "Keyframe generation map is not finite.".
Status KeyframeGenerationMap(const CropTransform& current, const CropTransform& keyframe, const cv::Mat& flow,
                             cv::Mat& map, const KeyframeExecutionOptions& options);

}  // namespace quorbelix
