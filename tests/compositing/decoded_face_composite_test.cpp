/*
 * Pastes face crops into host frames held in memory and checks the pixels, the presented layer,
 * the mask cache and the failure messages. The central idea is a round trip: OwnCropDecode cuts
 * the crop out of the frame itself, so a correct paste must give the frame back and no stored
 * reference picture is needed. SmoothPicture or the photograph is encoded into a HostFrame,
 * FaceCrop places the crop, and Request joins them for CompositeDecodedFace. A request holds views
 * into its HostFrames, which must outlive it. Mask caches belong to the tests, but the region
 * planes stay in a store between calls, so tests that depend on fresh memory empty it first.
 */
#include "compositing/decoded_face_composite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "compositing/composite_planes.h"
#include "detail/dense_flow_scope.h"
#include "detail/gpu/dense_flow_accelerator.h"
#include "detail/gpu/motion_blur_gpu.h"
#include "detail/uhd/uhd_detail_matrices.h"
#include "platform/metal/metal.h"
#include "tests/support/synthetic_landmarks.h"
#include "tests/support/test_support.h"

namespace quorbelix::native {
namespace {

using testing::SyntheticFaceLandmarks;
using testing::SyntheticFacePose;

// A smooth sRGB picture of the frame's size.
cv::Mat SmoothPicture(int width, int height) {
  // The values stay within 0.15 and 0.85, clear of both ends of the range. One wave is about 299
  // pixels long in x and 370 in y, so cubic resampling through the crop loses very little. The
  // phase differs by channel, so swapped channels would show.
  cv::Mat picture(height, width, CV_32FC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        picture.ptr<float>(y)[x * 3 + c] =
            static_cast<float>(0.5 + 0.35 * std::sin(x * 0.021 + c) * std::cos(y * 0.017 - 0.5 * c));
      }
    }
  }
  return picture;
}

// Host pixels of a picture in an encoding and row order; alpha (when 4 channels) varies.
struct HostFrame {
  // Storage is sized from stride and height, and members are initialised in the order they are
  // declared, so storage must stay below them.
  int width = 0, height = 0, channels = 0;
  std::int64_t stride = 0;  // floats between stored rows, padded
  bool bottom_up = false;
  std::vector<float> storage;

  // The five extra floats in each row make code that takes rows as packed read the wrong pixels:
  // 640 pixels of 3 channels need 1920 floats, but the rows lie 1925 apart. Padding keeps the fill
  // value -7.
  HostFrame(const cv::Mat& srgb, int channel_count, HostEncoding encoding, bool bottom_up_rows)
      : width(srgb.cols),
        height(srgb.rows),
        channels(channel_count),
        stride(std::int64_t(srgb.cols) * channel_count + 5),
        bottom_up(bottom_up_rows),
        storage(std::size_t(stride) * srgb.rows, -7.0f) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        float* p = pixel(x, y);
        SrgbToHostEncodedPixel(srgb.ptr<float>(y) + x * 3, p, encoding);
        // Alpha runs from 0.5 to 0.899 along x + y and differs between neighbours, so an alpha
        // copied from the next pixel fails an exact comparison.
        if (channels == 4) p[3] = 0.5f + 0.001f * ((x + y) % 400);
      }
    }
  }
  // Takes y from the top of the picture in both layouts. With 480 bottom-up rows, y = 0 is stored
  // row 479 and y = 479 is stored row 0.
  float* row(int y) { return storage.data() + std::size_t(bottom_up ? height - 1 - y : y) * stride; }
  float* pixel(int x, int y) { return row(y) + std::size_t(x) * channels; }
  // The view starts at the picture's top row and steps with a signed stride, negative for
  // bottom-up storage. It points into storage, so it is valid only while that vector is neither
  // resized nor destroyed.
  FloatImageView view() { return {row(0), width, height, channels, bottom_up ? -stride : stride, false}; }
  MutableFloatImageView mutable_view() {
    return {row(0), width, height, channels, bottom_up ? -stride : stride};
  }
};

// An ASSERT cannot be used in a function that returns a value, so a failed transform is reported
// here and the test goes on with whatever crop holds.
CropTransform FaceCrop(const SyntheticFacePose& pose) {
  CropTransform crop;
  EXPECT_TRUE(ComputeLandmarkCropTransform(SyntheticFaceLandmarks(pose), crop, 512, 2.3, 0, -0.125).ok());
  return crop;
}

// The face crop of a picture as a P x P decode would show it.
std::vector<float> OwnCropDecode(const cv::Mat& srgb, const CropTransform& crop, int side) {
  // The crop's inverse maps pixels of the 512 grid to the frame. A decode of 256 or 1024 covers
  // the same area with another pixel spacing, so it needs its own matrix; the 512 one would show a
  // different part of the picture.
  Matrix3 to_frame = crop.inverse;
  if (side != 512) {
    EXPECT_TRUE(DecodedCropToOriginalMatrix(crop, side, to_frame).ok());
  }
  cv::Mat decode;
  // The matrix already leads from decode pixel to frame pixel, which the inverse-map flag states.
  // Where the crop hangs over the frame, the nearest edge pixel is repeated, so no black enters
  // the decode.
  cv::warpPerspective(srgb, decode, cv::Matx33d(to_frame.data()), {side, side},
                      cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  // The warp allocates its output as one block without row gaps, so its pixels can be copied as a
  // single range of total() times 3 floats.
  return std::vector<float>(decode.ptr<float>(0), decode.ptr<float>(0) + decode.total() * 3);
}

// Builds a full-strength paste whose output region is the whole source frame, so output must have
// the source's size. A test that writes to a smaller view has to replace output and output_region
// together.
FaceCompositeRequest Request(HostFrame& source, HostFrame& output, const CropTransform& crop,
                             std::vector<float> decode, int side, HostEncoding encoding) {
  FaceCompositeRequest request;
  request.decoded.pixels = std::move(decode);
  request.decoded_size = side;
  request.crop_transform = crop;
  request.source = source.view();
  request.output = output.mutable_view();
  request.output_region = {0, 0, source.width, source.height};
  request.strength = 1.0;
  request.encoding = encoding;
  return request;
}

// Errors are measured after this conversion, so one tolerance serves all the encodings; equal
// steps in two encodings are not equal steps in sRGB.
void ToSrgb(const float* host, HostEncoding encoding, float out[3]) {
  HostEncodedToSrgbPixel(host, out, encoding);
}

TEST(CompositeDecodedFaceTest, OwnCropDecodeReproducesTheSourceInEveryEncodingAndLayout) {
  const cv::Mat picture = SmoothPicture(640, 480);
  struct Layout {
    int side, channels;
    bool bottom_up;
  };
  // Each side appears once with 3 and once with 4 channels, and once in each row order. These are
  // six of the twelve combinations, which the six encodings turn into 36 cases.
  const Layout layouts[] = {{512, 3, false}, {512, 4, true},  {256, 3, true},
                            {256, 4, false}, {1024, 4, true}, {1024, 3, false}};
  // Values 0 to 5 are the accepted encodings; the failure test below shows that 6 is refused.
  for (int e = 0; e <= 5; ++e) {
    const auto encoding = static_cast<HostEncoding>(e);
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(::testing::Message() << "encoding " << e << " side " << layout.side << " channels "
                                        << layout.channels << (layout.bottom_up ? " bottom-up" : ""));
      HostFrame source(picture, layout.channels, encoding, layout.bottom_up);
      // The output's row order is the reverse of the source's, so using one view's stride for the
      // other would flip the picture or leave its storage.
      HostFrame output(picture, layout.channels, encoding, !layout.bottom_up);
      for (float& v : output.storage) v = -3.0f;  // sentinel: only the blended rectangle is written
      const CropTransform crop = FaceCrop({{300.0, 210.0}, 150.0, 0.2});
      // A new cache for each case makes its first paste miss and its second one hit, whatever
      // earlier cases stored.
      WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
      PresentedCompositeLayer layer;
      FaceCompositeRequest request =
          Request(source, output, crop, OwnCropDecode(picture, crop, layout.side), layout.side, encoding);
      request.presented_layer = &layer;
      FaceCompositeDiagnostics diagnostics;
      PixelBounds bounds;
      const Status status = CompositeDecodedFace(request, cache, &diagnostics, &bounds);
      ASSERT_TRUE(status.ok()) << status.message;
      ASSERT_FALSE(bounds.empty());
      EXPECT_EQ(diagnostics.warp_filter, DecodedWarpFilter::kAdaptiveCubic);
      EXPECT_FALSE(diagnostics.mask_cache_hit);
      EXPECT_EQ(layer.bounds, bounds);
      // The layer holds one alpha for each pixel of the bounds, row by row, with no padding.
      ASSERT_EQ(layer.alpha.size(), std::size_t(bounds.width() * bounds.height()));
      double worst = 0.0;
      for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
          const float* out = output.pixel(x, y);
          const bool inside = x >= bounds.left && x < bounds.right && y >= bounds.top && y < bounds.bottom;
          if (!inside) {
            ASSERT_EQ(out[0], -3.0f) << x << "," << y;
            continue;
          }
          const float* in = source.pixel(x, y);
          if (layout.channels == 4) {
            // Exact equality, because host alpha is carried over from the source and not blended.
            // The output held -3 before, so this also shows that alpha was written.
            ASSERT_EQ(out[3], in[3]);
          }
          float a[3], b[3];
          ToSrgb(in, encoding, a);
          ToSrgb(out, encoding, b);
          for (int c = 0; c < 3; ++c) worst = std::max(worst, double(std::abs(a[c] - b[c])));
        }
      }
      // The limit applies to the single worst channel value and is about half of one 8-bit level,
      // which is 1/255 or 0.0039.
      EXPECT_LT(worst, 0.002);

      // The same geometry again: the mask comes from the cache without a warp.
      for (float& v : output.storage) v = -3.0f;
      ASSERT_TRUE(CompositeDecodedFace(request, cache, &diagnostics, &bounds).ok());
      EXPECT_TRUE(diagnostics.mask_cache_hit);
      EXPECT_EQ(diagnostics.mask_warp_ms, 0.0);
      EXPECT_GE(diagnostics.mask_lookup_ms, 0.0);
    }
  }
}

// The photograph at four times its size, softened: a frame whose detail is as fine as a face's in
// a large frame, so that the round trip through the crop is accurate to a few thousandths.
cv::Mat LargeSoftPhotograph() {
  const cv::Mat bgr = cv::imread(testing::FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
  EXPECT_FALSE(bgr.empty());
  cv::Mat rgb;
  // EXPECT does not leave the function, and cvtColor throws on an empty picture, so the empty
  // result is returned for the caller's ASSERT to stop the test.
  if (bgr.empty()) return rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  rgb.convertTo(rgb, CV_32FC3, 1.0 / 255.0);
  cv::resize(rgb, rgb, {}, 4, 4, cv::INTER_CUBIC);
  cv::GaussianBlur(rgb, rgb, {0, 0}, 2.0);
  return rgb;
}

// The mask keeps 15/255 on the crop's last row and column, where the warp samples beyond the
// decode: the paste must reproduce the photograph there as well as inside, with either filter.
TEST(CompositeDecodedFaceTest, OwnCropPasteOfThePhotographReproducesItRimIncluded) {
  const cv::Mat photograph = LargeSoftPhotograph();
  ASSERT_FALSE(photograph.empty());
  HostFrame source(photograph, 3, HostEncoding::kSrgb, false);
  HostFrame output(photograph, 3, HostEncoding::kSrgb, false);
  const CropTransform crop = FaceCrop({{905.0, 600.0}, 150.0, 0.1});
  for (const bool fast_warp : {false, true}) {
    SCOPED_TRACE(fast_warp ? "bilinear" : "adaptive cubic");
    // Each filter starts with an empty cache, so neither run takes a mask stored by the other.
    WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
    FaceCompositeRequest request =
        Request(source, output, crop, OwnCropDecode(photograph, crop, 512), 512, HostEncoding::kSrgb);
    request.decoded.fast_warp = fast_warp;
    PixelBounds bounds;
    ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, &bounds).ok());
    ASSERT_FALSE(bounds.empty());
    double worst = 0.0;
    // The loop covers the whole bounds, rim included. At the rim the mask weight is only 15/255,
    // about 0.059, so a decode error there has to exceed roughly 0.14 before the output moves by
    // the allowed 0.008.
    for (int y = bounds.top; y < bounds.bottom; ++y) {
      for (int x = bounds.left; x < bounds.right; ++x) {
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, double(std::abs(output.pixel(x, y)[c] - source.pixel(x, y)[c])));
      }
    }
    EXPECT_LT(worst, 0.008);  // reading zeros beyond the decode darkened the rim by about 0.013
  }
}

TEST(CompositeDecodedFaceTest, CropPartlyOutsideTheFrameAndOutputSubRegions) {
  const cv::Mat picture = SmoothPicture(400, 300);
  HostFrame source(picture, 4, HostEncoding::kSrgb, true);
  const CropTransform crop = FaceCrop({{60.0, 80.0}, 120.0, 0.0});  // reaches past the left and top edges
  // This entry is the frame x of crop corner (0, 0). The check keeps a later change of pose from
  // moving the crop inside the frame, where the test would no longer cover clipping.
  ASSERT_LT(crop.inverse[2], 0.0);
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  // The output view covers only part of the frame: rows 50..250, columns 20..220.
  const PixelBounds region{20, 50, 220, 250};
  std::vector<float> out_pixels(std::size_t(200) * 200 * 4, -3.0f);
  // The source also stands in as the output only until the next two statements replace the view
  // and its region.
  FaceCompositeRequest request =
      Request(source, source, crop, OwnCropDecode(picture, crop, 512), 512, HostEncoding::kSrgb);
  // The view holds 200 x 200 packed pixels, so its stride is 200 x 4 = 800 floats, and its first
  // pixel is frame pixel (20, 50).
  request.output = {out_pixels.data(), 200, 200, 4, 800};
  request.output_region = region;
  PixelBounds bounds;
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, &bounds).ok());
  // Bounds are in frame coordinates and not relative to the output view. The face reaches past
  // this corner of the region, so they begin exactly at the region's left and top.
  EXPECT_EQ(bounds.left, 20);
  EXPECT_EQ(bounds.top, 50);
  double worst = 0.0;
  for (int y = bounds.top; y < bounds.bottom; ++y) {
    for (int x = bounds.left; x < bounds.right; ++x) {
      // Frame pixel (25, 51) is row 1, column 5 of the view: pixel 205, which starts at float 820.
      const float* out = out_pixels.data() + (std::size_t(y - 50) * 200 + (x - 20)) * 4;
      ASSERT_EQ(out[3], source.pixel(x, y)[3]);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, double(std::abs(out[c] - source.pixel(x, y)[c])));
    }
  }
  EXPECT_LT(worst, 0.002);

  // A face wholly outside the frame, and an output region the face does not reach.
  request.crop_transform = FaceCrop({{-900.0, 80.0}, 120.0, 0.0});
  // A box that is not empty goes in, so the check shows that a paste touching nothing clears the
  // bounds and still succeeds.
  bounds = {1, 1, 2, 2};
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, &bounds).ok());
  EXPECT_EQ(bounds, PixelBounds{});
  request.crop_transform = crop;
  // The region is the frame's 50 x 50 bottom-right corner. The view below gets the same size,
  // since a region and view that disagree are refused as an invalid layout.
  request.output_region = {350, 250, 400, 300};
  std::vector<float> far(std::size_t(50) * 50 * 4, -3.0f);
  request.output = {far.data(), 50, 50, 4, 200};
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, &bounds).ok());
  EXPECT_EQ(bounds, PixelBounds{});
  for (float v : far) ASSERT_EQ(v, -3.0f);
}

TEST(CompositeDecodedFaceTest, DecodeSidesCoverTheSameArea) {
  const cv::Mat picture = SmoothPicture(640, 480);
  HostFrame source(picture, 3, HostEncoding::kSrgb, false);
  HostFrame output(picture, 3, HostEncoding::kSrgb, false);
  const CropTransform crop = FaceCrop({{320.0, 200.0}, 160.0, -0.1});
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  PixelBounds bounds512, bounds256;
  ASSERT_TRUE(CompositeDecodedFace(
                  Request(source, output, crop, OwnCropDecode(picture, crop, 512), 512, HostEncoding::kSrgb),
                  cache, nullptr, &bounds512)
                  .ok());
  ASSERT_TRUE(CompositeDecodedFace(
                  Request(source, output, crop, OwnCropDecode(picture, crop, 256), 256, HostEncoding::kSrgb),
                  cache, nullptr, &bounds256)
                  .ok());
  // Both decodes describe the same crop, so the pixels touched depend on the crop's geometry and
  // not on the resolution of the decode.
  EXPECT_EQ(bounds512, bounds256);
  // The payload has the right length for side 128, so it is the side itself that is refused. The
  // code is kInvalidArgument here, while side 0 in the next test gives kInvalidLayout.
  const Status status = CompositeDecodedFace(
      Request(source, output, crop, std::vector<float>(128 * 128 * 3, 0.5f), 128, HostEncoding::kSrgb), cache,
      nullptr, nullptr);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Decoded paste-back transform is invalid.");
}

// While alive, every new cv::Mat allocation fails as OpenCV reports running out of memory.
class FailingMatAllocation {
 public:
  // The default allocator is one setting for the whole process, so matrices created on other
  // threads fail too while this object lives. Keep its scope down to the call under test.
  FailingMatAllocation() : previous_(cv::Mat::getDefaultAllocator()) {
    cv::Mat::setDefaultAllocator(&failing_);
  }
  // The old allocator is put back before failing_ is destroyed, so OpenCV is not left with a
  // dangling pointer.
  ~FailingMatAllocation() { cv::Mat::setDefaultAllocator(previous_); }
  // A copy's destructor would restore the allocator while the first object still relies on the
  // failing one.
  FailingMatAllocation(const FailingMatAllocation&) = delete;
  FailingMatAllocation& operator=(const FailingMatAllocation&) = delete;

 private:
  // The three functions are pure virtual in cv::MatAllocator, so each needs a body, although the
  // first one always throws.
  struct Allocator : cv::MatAllocator {
    cv::UMatData* allocate(int, const int*, int, void*, size_t*, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
      CV_Error(cv::Error::StsNoMem, "no memory for the region");
    }
    bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
    void deallocate(cv::UMatData* data) const override { cv::Mat::getStdAllocator()->deallocate(data); }
  };
  Allocator failing_;
  cv::MatAllocator* previous_;
};

TEST(CompositeDecodedFaceTest, FailuresAnswerTheirSentenceAndWriteNothing) {
  const cv::Mat picture = SmoothPicture(320, 240);
  HostFrame source(picture, 4, HostEncoding::kAcesCctAp1, false);
  HostFrame output(picture, 4, HostEncoding::kAcesCctAp1, false);
  const CropTransform crop = FaceCrop({{160.0, 110.0}, 80.0, 0.0});
  // A request that is valid in every respect. Each case edits a copy of it, so the answer can come
  // only from the one thing that case changed.
  const FaceCompositeRequest good =
      Request(source, output, crop, OwnCropDecode(picture, crop, 512), 512, HostEncoding::kAcesCctAp1);
  cv::Mat narrow_support(512, 511, CV_32FC1, cv::Scalar(1));
  cv::Mat nan_support(512, 512, CV_32FC1, cv::Scalar(1));
  // One bad value among 262144 must be enough to refuse the support.
  nan_support.at<float>(7, 7) = std::numeric_limits<float>::quiet_NaN();
  // Has 3 channels against the source's 4, for the case where the two views disagree.
  HostFrame three(picture, 3, HostEncoding::kAcesCctAp1, false);

  struct Case {
    const char* name;
    // A lambda converts to a plain function pointer only if it captures nothing, so the frame and
    // the two bad supports are passed as arguments.
    void (*edit)(FaceCompositeRequest&, HostFrame&, cv::Mat*, cv::Mat*);
    StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no source", [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) { r.source.data = nullptr; },
       StatusCode::kInvalidLayout, "Composite image views are invalid."},
      {"channel mismatch",
       [](FaceCompositeRequest& r, HostFrame& t, cv::Mat*, cv::Mat*) { r.output = t.mutable_view(); },
       StatusCode::kInvalidLayout, "Composite image views are invalid."},
      {"region outside",
       [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) { r.output_region.right += 1; },
       StatusCode::kInvalidLayout, "Composite image views are invalid."},
      {"region size",
       [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) { r.output_region.left = 1; },
       StatusCode::kInvalidLayout, "Composite image views are invalid."},
      {"short stride",
       [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) { r.source.row_stride = 100; },
       StatusCode::kInvalidLayout, "Composite image views are invalid."},
      {"most negative stride",
       [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) {
         // This value has no positive counterpart in 64 bits, so a check that simply negated the
         // stride would overflow.
         r.output.row_stride = std::numeric_limits<std::int64_t>::min();
       },
       StatusCode::kInvalidLayout, "Composite image views are invalid."},
      {"side 0", [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) { r.decoded_size = 0; },
       StatusCode::kInvalidLayout, "Decoded face dimension is invalid."},
      {"payload",
       [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) { r.decoded.pixels.pop_back(); },
       StatusCode::kInvalidLayout, "Decoded face payload has an invalid size."},
      {"registration",
       [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) { r.registration_offset_x = 3.5; },
       StatusCode::kInvalidArgument, "Invalid decoded face warp or registration."},
      {"encoding",
       [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) { r.encoding = HostEncoding(6); },
       StatusCode::kInvalidArgument, "Invalid frame-edge carry transform."},
      {"strength", [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) { r.strength = std::nan(""); },
       StatusCode::kInvalidArgument, "Invalid warped paste-back blend options."},
      {"narrow support",
       [](FaceCompositeRequest& r, HostFrame&, cv::Mat* n, cv::Mat*) { r.detail_edit_support = n; },
       StatusCode::kInvalidArgument, "Invalid detail edit support."},
      {"nan support",
       [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat* s) { r.detail_edit_support = s; },
       StatusCode::kInvalidArgument, "Invalid detail edit support."},
      {"shutter",
       [](FaceCompositeRequest& r, HostFrame&, cv::Mat*, cv::Mat*) {
         // The velocity field has its full size and finite values, so the fraction above 1 is the
         // only thing wrong.
         r.shutter_fraction = 1.5;
         r.crop_velocity.assign(512 * 512 * 2, 1.0f);
       },
       StatusCode::kInvalidArgument, "Invalid motion blur inputs."},
  };
  // The whole storage is kept, row padding included, so a stray write between rows is found as
  // well.
  const std::vector<float> before = output.storage;
  for (const Case& c : cases) {
    FaceCompositeRequest request = good;
    c.edit(request, three, &narrow_support, &nan_support);
    WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
    PresentedCompositeLayer layer;
    request.presented_layer = &layer;
    // Bounds start out filled, which shows that a refused request also resets them.
    PixelBounds bounds{1, 2, 3, 4};
    const Status status = CompositeDecodedFace(request, cache, nullptr, &bounds);
    EXPECT_EQ(status.code, c.code) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_EQ(bounds, PixelBounds{}) << c.name;
    EXPECT_TRUE(layer.alpha.empty()) << c.name;
    EXPECT_TRUE(output.storage == before) << c.name;
  }

  // OpenCV failing inside (here: no memory for the region's images, which no kept block of the
  // composite's store serves) is code 11 with its prefix.
  ReleaseCompositePlanes();
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  PixelBounds bounds{1, 2, 3, 4};
  Status status;
  {
    // The braces limit the failing allocator to this one call. The status is declared outside them
    // so that it can be examined once normal allocation is back.
    const FailingMatAllocation failing;
    status = CompositeDecodedFace(good, cache, nullptr, &bounds);
  }
  EXPECT_EQ(status.code, StatusCode::kInternal);
  // Finding the prefix at position 0 tests the start of the message. OpenCV puts its own details
  // around the error text, so the rest is searched for and not compared whole.
  EXPECT_EQ(status.message.rfind("Decoded face composite failed: ", 0), 0u) << status.message;
  EXPECT_NE(status.message.find("no memory for the region"), std::string::npos) << status.message;
  EXPECT_EQ(bounds, PixelBounds{});
  EXPECT_TRUE(output.storage == before);
}

TEST(CompositeDecodedFaceTest, SourceOnlyAndDetailSupportShapeTheMask) {
  const cv::Mat picture = SmoothPicture(320, 240);
  HostFrame source(picture, 3, HostEncoding::kSrgb, false);
  HostFrame output(picture, 3, HostEncoding::kSrgb, false);
  const CropTransform crop = FaceCrop({{160.0, 110.0}, 80.0, 0.0});
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  PresentedCompositeLayer layer;

  // The decode is left empty: a source-only request needs no face pixels.
  FaceCompositeRequest request = Request(source, output, crop, {}, 512, HostEncoding::kSrgb);
  request.source_only = true;
  request.strength = 0.8;
  request.presented_layer = &layer;
  // The picture has no value below 0.15, so after this clearing an equal pixel below must have
  // been written by the paste.
  for (float& v : output.storage) v = 0.0f;
  PixelBounds bounds;
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, &bounds).ok());
  ASSERT_FALSE(bounds.empty());
  for (int y = bounds.top; y < bounds.bottom; ++y)
    for (int x = bounds.left; x < bounds.right; ++x) ASSERT_EQ(output.pixel(x, y)[1], source.pixel(x, y)[1]);
  // Even with strength 0.8 the presented coverage is zero, because the written area shows only the
  // source.
  for (float a : layer.alpha) ASSERT_EQ(a, 0.0f);

  // A support of 0.5 halves the presented coverage; with an identity the combined mask is cached.
  const cv::Mat support(512, 512, CV_32FC1, cv::Scalar(0.5));
  request = Request(source, output, crop, std::vector<float>(512 * 512 * 3, 0.9f), 512, HostEncoding::kSrgb);
  request.presented_layer = &layer;
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, &bounds).ok());
  // The next paste fills the same layer again, so the coverage without a support is copied first.
  const std::vector<float> plain = layer.alpha;
  request.detail_edit_support = &support;
  request.detail_support_identity = 42;
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, &bounds).ok());
  ASSERT_EQ(layer.alpha.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); i += 97) {
    // Inside the crop the warped support is 0.5; on the crop's own border it fades with the warp.
    ASSERT_LE(layer.alpha[i], plain[i] * 0.5f + 1e-6f) << i;
  }
  const std::size_t middle = plain.size() / 2 + (bounds.right - bounds.left) / 2;
  EXPECT_NEAR(layer.alpha[middle], plain[middle] * 0.5f, 1e-6);
  // The two entries are the crop's mask by itself and the mask combined with support 42. Repeating
  // the request below must find the second one and add nothing.
  EXPECT_EQ(cache.Statistics().entries, 2u);
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, &bounds).ok());
  EXPECT_EQ(cache.Statistics().entries, 2u);
  request.detail_support_identity = 0;  // uncached: the same mask, computed afresh
  // The pasted mask must not depend on whether it came from the cache, so the recomputed alpha is
  // compared exactly with this copy.
  const std::vector<float> cached = layer.alpha;
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, &bounds).ok());
  EXPECT_EQ(layer.alpha, cached);
}

TEST(CompositeDecodedFaceTest, MotionBlurStreaksFaceAndMaskOnlyWhenAsked) {
  const cv::Mat picture = SmoothPicture(320, 240);
  HostFrame source(picture, 3, HostEncoding::kSrgb, false);
  HostFrame output(picture, 3, HostEncoding::kSrgb, false);
  const CropTransform crop = FaceCrop({{160.0, 110.0}, 80.0, 0.0});
  std::vector<float> stripes(512 * 512 * 3);
  // Vertical stripes 32 pixels wide, alternating between 0.1 and 0.9, lie across the motion set
  // below. Stripes along the motion would hardly change when blurred.
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x)
      for (int c = 0; c < 3; ++c) stripes[(y * 512 + x) * 3 + c] = (x / 32) % 2 ? 0.9f : 0.1f;
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  PresentedCompositeLayer still, moving;
  FaceCompositeRequest request = Request(source, output, crop, stripes, 512, HostEncoding::kSrgb);
  request.presented_layer = &still;
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());

  request.presented_layer = &moving;
  request.shutter_fraction = 0.5;
  request.crop_velocity.assign(512 * 512 * 2, 0.0f);
  // The field holds x and y in turn, so a step of two starting at 0 sets x alone and leaves y at
  // zero.
  for (std::size_t i = 0; i < request.crop_velocity.size(); i += 2) request.crop_velocity[i] = 40.0f;
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());
  ASSERT_EQ(still.alpha.size(), moving.alpha.size());
  double alpha_change = 0.0, colour_change = 0.0;
  for (std::size_t i = 0; i < still.alpha.size(); ++i)
    alpha_change = std::max(alpha_change, double(std::abs(still.alpha[i] - moving.alpha[i])));
  for (std::size_t i = 0; i < still.colour.size(); ++i)
    colour_change = std::max(colour_change, double(std::abs(still.colour[i] - moving.colour[i])));
  EXPECT_GT(alpha_change, 0.05);  // the feathered edge streaks along x
  EXPECT_GT(colour_change, 0.1);  // the stripes smear

  // The first pass only has to succeed, with fast compositing and a field of full size. The second
  // has a field of 100 values, which is not an error: the blur is left out and the alpha equals
  // that of the still paste.
  for (const bool fast : {true, false}) {
    request.fast_composite = fast;
    request.crop_velocity.resize(fast ? 512 * 512 * 2 : 100);
    ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());
    if (!fast) {
      EXPECT_EQ(moving.alpha, still.alpha);
    }
  }
}

// The streaks come out the same when the blur runs on the (emulated) GPU device.
TEST(CompositeDecodedFaceTest, MotionBlurOnTheGpuEqualsTheCpu) {
  const cv::Mat picture = SmoothPicture(320, 240);
  HostFrame source(picture, 3, HostEncoding::kSrgb, false);
  HostFrame output(picture, 3, HostEncoding::kSrgb, false);
  const CropTransform crop = FaceCrop({{160.0, 110.0}, 80.0, 0.1});
  // Diagonal stripes respond to motion in x and in y, so an error in either component of the blur
  // changes the colours.
  std::vector<float> stripes(512 * 512 * 3);
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x)
      for (int c = 0; c < 3; ++c) stripes[(y * 512 + x) * 3 + c] = ((x + y) / 24) % 2 ? 0.8f : 0.2f;
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  PresentedCompositeLayer cpu, gpu;
  FaceCompositeRequest request = Request(source, output, crop, stripes, 512, HostEncoding::kSrgb);
  request.shutter_fraction = 0.5;
  request.crop_velocity.assign(512 * 512 * 2, 0.0f);
  // A row is 1024 floats, so the x speed grows from 30 at the left edge to 40.22 at the right and
  // is the same in every row. A uniform field would not show whether the device reads each pixel's
  // own velocity.
  for (std::size_t i = 0; i < request.crop_velocity.size(); i += 2) {
    request.crop_velocity[i] = 30.0f + static_cast<float>(i % 1024) * 0.01f;
    request.crop_velocity[i + 1] = -12.0f;
  }
  request.presented_layer = &cpu;
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());

  platform::metal::ScopedEmulatedMetal metal(true);
  // Accelerator state from earlier tests is dropped before the paste, so the one creation counted
  // below belongs to this run.
  ReleaseDenseFlowAccelerator();
  ClearGpuCreationBackoff();
  {
    ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
    request.presented_layer = &gpu;
    ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());
  }
  // The count is read before the accelerator is released. Without it the test could pass by
  // falling back and comparing the CPU with itself.
  EXPECT_EQ(motion_blur_gpu::PoolCounts(0).created, 1) << "the blur ran on the device";
  ReleaseDenseFlowAccelerator();
  // The comparison allows no tolerance: both paths have to give identical floats.
  EXPECT_EQ(gpu.alpha, cpu.alpha);
  EXPECT_EQ(gpu.colour, cpu.colour);
}

// The pixel list needs exactly as many values as there are channels. A longer list would write
// past the end of the field at the last pixel, and a shorter one would leave zeros.
std::vector<float> PullField(int channels, std::initializer_list<float> pixel) {
  std::vector<float> field(std::size_t(512) * 512 * channels);
  for (std::size_t i = 0; i < std::size_t(512) * 512; ++i)
    std::copy(pixel.begin(), pixel.end(), field.begin() + i * channels);
  return field;
}

TEST(CompositeDecodedFaceTest, PullFieldOfTheSourceItselfReproducesTheSource) {
  const cv::Mat picture = SmoothPicture(400, 300);
  // The 4-channel round also stores the source bottom-up against a top-down output, and its alpha
  // is compared along with the colours.
  for (const int channels : {3, 4}) {
    HostFrame source(picture, channels, HostEncoding::kSrgb, channels == 4);
    HostFrame output(picture, channels, HostEncoding::kSrgb, false);
    for (float& v : output.storage) v = -3.0f;
    const CropTransform crop = FaceCrop({{70.0, 120.0}, 110.0, 0.1});  // crosses the left edge
    WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
    FaceCompositeRequest request = Request(source, output, crop, {}, 512, HostEncoding::kSrgb);
    // With 1 as the third value and zeros elsewhere, the face takes the source pixel at its own
    // place. Nothing is resampled through a decode, so the limit is 1e-6 where the decode round
    // trip above allows 0.002.
    request.pull.field = PullField(6, {0, 0, 1, 0, 0, 0});
    PixelBounds bounds;
    const Status status = CompositeDecodedFace(request, cache, nullptr, &bounds);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_FALSE(bounds.empty());
    for (int y = bounds.top; y < bounds.bottom; ++y) {
      for (int x = bounds.left; x < bounds.right; ++x) {
        for (int c = 0; c < channels; ++c)
          ASSERT_NEAR(output.pixel(x, y)[c], source.pixel(x, y)[c], 1e-6) << x << "," << y;
      }
    }
  }
}

TEST(CompositeDecodedFaceTest, RegionMaskNarrowsThePasteAndBadLandmarksPasteNothing) {
  const cv::Mat picture = SmoothPicture(640, 480);
  HostFrame source(picture, 3, HostEncoding::kSrgb, false);
  HostFrame output(picture, 3, HostEncoding::kSrgb, false);
  const SyntheticFacePose pose{{320.0, 200.0}, 160.0, 0.0};
  const CropTransform crop = FaceCrop(pose);
  const std::vector<Point2d> landmarks = SyntheticFaceLandmarks(pose);
  // Averages an inclusive range of landmarks. Each term is divided by the count as it is added, so
  // the sum is already the mean.
  const auto mean = [&](int first, int last) {
    Point2d sum;
    for (int i = first; i <= last; ++i)
      sum = {sum.x + landmarks[i].x / (last - first + 1), sum.y + landmarks[i].y / (last - first + 1)};
    return sum;
  };
  // Landmarks 48 to 107 are both lips, and 0 to 23 are the ring of the first eye.
  const Point2d mouth = mean(48, 107), eye = mean(0, 23);
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  FaceCompositeRequest request =
      Request(source, output, crop, std::vector<float>(512 * 512 * 3, 0.95f), 512, HostEncoding::kSrgb);
  request.landmarks = landmarks;
  request.mask_settings.mode = 2;  // the default custom choice: edit the mouth
  // The exact comparison works because reset first makes the output equal to the source. The
  // pasted grey is 0.95 and the picture stays below 0.86, so a paste at this point cannot go
  // unnoticed.
  const auto changed = [&](const Point2d& p) {
    const int x = int(std::lround(p.x)), y = int(std::lround(p.y));
    return output.pixel(x, y)[0] != source.pixel(x, y)[0];
  };
  // Copying the storage as one range relies on both frames having the same size, channels,
  // encoding and row order.
  const auto reset = [&] { std::copy(source.storage.begin(), source.storage.end(), output.storage.begin()); };
  reset();
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());
  EXPECT_TRUE(changed(mouth));
  EXPECT_FALSE(changed(eye));

  request.mask_settings.output = 1;  // the render attempt applies the region as a matte instead
  reset();
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());
  EXPECT_TRUE(changed(eye));

  // An invalid landmark set is not an error: the region mask is empty, so nothing is pasted.
  request.mask_settings.output = 0;
  request.mask_settings.mode = 1;
  // Ten points are too few for a landmark set, so the measured validity is 0.
  request.landmarks.resize(10);
  EXPECT_EQ(MeasureFaceRegionMaskValidity(request.landmarks, crop), 0.0f);
  reset();
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());
  EXPECT_TRUE(output.storage == source.storage);

  // The landmarks are still too few to paste anything, yet the settings are checked and a bad
  // feather is reported.
  request.mask_settings.feather = 30;
  const Status status = CompositeDecodedFace(request, cache, nullptr, nullptr);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Invalid face mask settings.");

  // Source only with the overlay: the masked area turns green while the strength stays 0.
  request.mask_settings = {};
  request.mask_settings.mode = 1;
  request.landmarks = landmarks;
  request.source_only = true;
  request.mask_overlay = true;
  reset();
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());
  const float* tinted = output.pixel(int(eye.x), int(eye.y));
  const float* plate = source.pixel(int(eye.x), int(eye.y));
  // The overlay mixes 45 percent green into 55 percent of the plate. A plate value of 0.5 becomes
  // 0.275 + 0.45 = 0.725 in green and 0.275 + 0.0225 = 0.2975 in red.
  EXPECT_NEAR(tinted[1], plate[1] * 0.55f + 1.0f * 0.45f, 1e-5);
  EXPECT_NEAR(tinted[0], plate[0] * 0.55f + 0.05f * 0.45f, 1e-5);
}

TEST(CompositeDecodedFaceTest, PartialSupportFadesTowardThePhotographicReference) {
  const cv::Mat picture = SmoothPicture(640, 480);
  HostFrame source(picture, 3, HostEncoding::kSrgb, false);
  HostFrame output(picture, 3, HostEncoding::kSrgb, false);
  const CropTransform crop = FaceCrop({{320.0, 200.0}, 160.0, 0.0});
  // Every crop pixel generated grey 0.9; the reference takes the source in place.
  cv::Mat support(512, 512, CV_32FC1, cv::Scalar(0.5));
  support(cv::Rect(0, 0, 256, 512)).setTo(0.0f);  // the left half is not pasted at all
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  PresentedCompositeLayer layer;
  FaceCompositeRequest request = Request(source, output, crop, {}, 512, HostEncoding::kSrgb);
  request.pull.field = PullField(10, {0, 0, 0, 0.9f, 0.9f, 0.9f, 0, 0, 0, 0});
  request.detail_edit_support = &support;
  request.detail_support_identity = 7;  // not used for caching with a reference face
  request.pull.photographic_reference = true;
  request.presented_layer = &layer;
  PixelBounds bounds;
  ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, &bounds).ok());
  // Only the crop's own mask is stored; the narrowed one is left out although the support has an
  // identity.
  EXPECT_EQ(cache.Statistics().entries, 1u);
  const int width = bounds.right - bounds.left;
  // One point on each side of the support's edge at column 256, both more than 100 crop pixels
  // away from it, so the interpolated edge does not reach them.
  for (const Point2d crop_point : {Point2d{380, 300}, Point2d{120, 300}}) {
    const Point2d p = TransformPoint(crop.inverse, crop_point);
    const int x = int(std::lround(p.x)), y = int(std::lround(p.y));
    // The layer covers only the bounds, so a frame pixel is indexed from their top-left corner.
    const std::size_t i = std::size_t(y - bounds.top) * width + (x - bounds.left);
    if (crop_point.x > 256) {
      // With a reference the half support goes into the colour and not into the coverage, which
      // stays 1; without one, as tested earlier, it halves the alpha. A plate of 0.5 gives 0.5 +
      // 0.4 x 0.5 = 0.7.
      ASSERT_NEAR(layer.alpha[i], 1.0f, 1e-6);
      const float plate = source.pixel(x, y)[1];
      EXPECT_NEAR(layer.colour[i * 3 + 1], plate + (0.9f - plate) * 0.5f, 1e-5);
    } else {
      EXPECT_EQ(layer.alpha[i], 0.0f);
    }
  }
}

// With a release group the region's face, reference and narrowed mask are handed to its task
// once the paste is done: the output and the presented layer are those of a paste without one.
TEST(CompositeDecodedFaceTest, AReleaseGroupTakesTheRegionPlanesAfterThePaste) {
  const cv::Mat picture = SmoothPicture(640, 480);
  HostFrame source(picture, 3, HostEncoding::kSrgb, false);
  const CropTransform crop = FaceCrop({{320.0, 200.0}, 160.0, 0.0});
  cv::Mat support(512, 512, CV_32FC1, cv::Scalar(0.5));
  support(cv::Rect(0, 0, 256, 512)).setTo(0.0f);
  // The request and the cache are local to this lambda and end when it returns, while the group's
  // task may still be running. The task may therefore depend only on planes it has taken over.
  const auto paste = [&](TaskGroup* release, HostFrame& output, PresentedCompositeLayer& layer) {
    WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
    FaceCompositeRequest request = Request(source, output, crop, {}, 512, HostEncoding::kSrgb);
    request.pull.field = PullField(10, {0.5f, -0.25f, 0.5f, 0.9f, 0.2f, 0.4f, 0, 0, 0.3f, 0.1f});
    request.detail_edit_support = &support;
    request.pull.photographic_reference = true;
    request.presented_layer = &layer;
    request.release = release;
    ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());
  };
  HostFrame alone(picture, 3, HostEncoding::kSrgb, false);
  HostFrame released(picture, 3, HostEncoding::kSrgb, false);
  PresentedCompositeLayer alone_layer, released_layer;
  paste(nullptr, alone, alone_layer);
  TaskGroup group;
  paste(&group, released, released_layer);
  // The group is waited for before anything is compared, so a release task that still wrote to the
  // output or the layer would be caught.
  group.Wait();
  // Shows that one task really went to the group; otherwise the equalities below would compare two
  // ordinary pastes.
  EXPECT_EQ(group.threaded(), 1u);
  EXPECT_EQ(released.storage, alone.storage);
  EXPECT_EQ(released_layer.alpha, alone_layer.alpha);
  EXPECT_EQ(released_layer.colour, alone_layer.colour);
}

// The region planes are kept blocks of the composite's store: a paste made right after another
// one, of other values and a smaller region, over the blocks that paste left behind, gives the
// bytes of the same paste made over fresh memory; a release empties the store.
TEST(CompositeDecodedFaceTest, KeptRegionPlanesLeaveNoTraceOfTheLastPaste) {
  const cv::Mat picture = SmoothPicture(640, 480);
  HostFrame source(picture, 3, HostEncoding::kSrgb, false);
  // Not pasted, faded toward the reference and pasted in full: every branch of the narrowing.
  cv::Mat support(512, 512, CV_32FC1, cv::Scalar(0.5));
  // Columns 0 to 191 have support 0, 192 to 351 have 0.5, and 352 to 511 have 1.
  support(cv::Rect(0, 0, 192, 512)).setTo(0.0f);
  support(cv::Rect(352, 0, 160, 512)).setTo(1.0f);
  const auto paste = [&](const CropTransform& crop, std::initializer_list<float> pixel, HostFrame& output,
                         PresentedCompositeLayer& layer) {
    WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
    FaceCompositeRequest request = Request(source, output, crop, {}, 512, HostEncoding::kSrgb);
    request.pull.field = PullField(10, pixel);
    request.detail_edit_support = &support;
    request.pull.photographic_reference = true;
    request.presented_layer = &layer;
    ASSERT_TRUE(CompositeDecodedFace(request, cache, nullptr, nullptr).ok());
  };
  // The large crop is pasted first, so that the blocks it leaves can hold the planes of the small
  // one. In the other order the second paste would need new memory and prove nothing about reuse.
  const CropTransform large = FaceCrop({{320.0, 220.0}, 190.0, 0.0});
  const CropTransform small = FaceCrop({{300.0, 200.0}, 170.0, 0.1});
  // The colour of 4 lies far outside the picture's range, so any pixel left over from this paste
  // would stand out in the next.
  const std::initializer_list<float> bright = {0.0f, 0.0f, 0.2f, 4.0f, 4.0f, 4.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const std::initializer_list<float> mixed = {0.5f, -0.25f, 0.5f, 0.9f, 0.2f, 0.4f, 0, 0, 0.3f, 0.1f};

  // Emptying the store first makes the reference paste run on new memory, even if earlier tests
  // left blocks behind.
  ReleaseCompositePlanes();
  HostFrame fresh(picture, 3, HostEncoding::kSrgb, false);
  PresentedCompositeLayer fresh_layer;
  paste(small, mixed, fresh, fresh_layer);
  // The blocks of the reference paste are dropped too, so that the next paste starts from an empty
  // store.
  ReleaseCompositePlanes();
  ASSERT_EQ(CompositePlaneBytesHeld(), 0u);

  HostFrame first(picture, 3, HostEncoding::kSrgb, false);
  PresentedCompositeLayer first_layer;
  paste(large, bright, first, first_layer);
  const std::uint64_t held = CompositePlaneBytesHeld();
  EXPECT_GT(held, 0u);  // the face, the reference and both masks went back to the store
  HostFrame kept(picture, 3, HostEncoding::kSrgb, false);
  PresentedCompositeLayer kept_layer;
  paste(small, mixed, kept, kept_layer);
  // An unchanged total means that the second paste added no block, so the comparisons below do run
  // over used memory.
  EXPECT_EQ(CompositePlaneBytesHeld(), held);  // the second paste took the first one's blocks
  EXPECT_EQ(kept.storage, fresh.storage);
  EXPECT_EQ(kept_layer.alpha, fresh_layer.alpha);
  EXPECT_EQ(kept_layer.colour, fresh_layer.colour);
  ReleaseCompositePlanes();
  EXPECT_EQ(CompositePlaneBytesHeld(), 0u);
}

}  // namespace
}  // namespace quorbelix::native
