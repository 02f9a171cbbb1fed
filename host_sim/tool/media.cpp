#include "host_sim/tool/media.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>

namespace quorbelix::host_sim {
namespace {

constexpr int kSequenceSearch = 10000;

Status Failed(std::string sentence) { return Status::Error(StatusCode::kUnavailable, std::move(sentence)); }

std::string SizeText(cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// 8-bit BGR from whatever a decoder gave (grey, BGRA, 16-bit).
cv::Mat AsBgr8(const cv::Mat& frame) {
  cv::Mat bgr;
  switch (frame.channels()) {
    case 1: cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR); break;
    case 4: cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR); break;
    default: bgr = frame; break;
  }
  if (bgr.depth() != CV_8U) {
    cv::Mat eight;
    bgr.convertTo(eight, CV_8U, bgr.depth() == CV_16U ? 1.0 / 257.0 : 255.0);
    bgr = eight;
  }
  return bgr;
}

}  // namespace

Status FrameReader::Open(const std::filesystem::path& input, MediaKind kind,
                         std::unique_ptr<FrameReader>& out) {
  std::unique_ptr<FrameReader> reader(new FrameReader);
  reader->kind_ = kind;
  reader->input_ = input;
  std::error_code error;
  switch (kind) {
    case MediaKind::kStill: reader->files_ = {input}; break;
    case MediaKind::kSequence: {
      int first = 0;
      while (first < kSequenceSearch &&
             !std::filesystem::is_regular_file(FrameFileName(input, first), error)) {
        ++first;
      }
      for (int i = first; i < first + kSequenceSearch; ++i) {
        std::filesystem::path file = FrameFileName(input, i);
        if (!std::filesystem::is_regular_file(file, error)) break;
        reader->files_.push_back(std::move(file));
      }
      if (reader->files_.empty()) {
        return Failed("No frame file of " + input.string() + " exists (numbers 0 to 9999 were tried).");
      }
      break;
    }
    case MediaKind::kVideo:
      if (!reader->video_.open(input.string()) || !reader->video_.isOpened()) {
        return Failed("The video " + input.string() + " could not be opened.");
      }
      if (const double fps = reader->video_.get(cv::CAP_PROP_FPS); fps > 0 && fps < 1000) {
        reader->frames_per_second_ = fps;
      }
      reader->frame_count_ = std::max(0, static_cast<int>(reader->video_.get(cv::CAP_PROP_FRAME_COUNT)));
      break;
  }
  reader->media_file_ = kind == MediaKind::kVideo ? input : reader->files_.front();
  if (kind != MediaKind::kVideo) reader->frame_count_ = static_cast<int>(reader->files_.size());
  bool done = false;
  if (Status read = reader->Read(reader->first_, done); !read.ok()) return read;
  if (done) return Failed("The video " + input.string() + " holds no frame.");
  reader->size_ = reader->first_.size();
  out = std::move(reader);
  return Status::Ok();
}

Status FrameReader::Read(cv::Mat& frame, bool& done) {
  done = false;
  if (kind_ == MediaKind::kVideo) {
    cv::Mat decoded;
    if (!video_.read(decoded) || decoded.empty()) {
      done = true;
      return Status::Ok();
    }
    frame = AsBgr8(decoded);
  } else {
    if (next_file_ >= files_.size()) {
      done = true;
      return Status::Ok();
    }
    const std::filesystem::path& file = files_[next_file_++];
    const cv::Mat decoded = cv::imread(file.string(), cv::IMREAD_COLOR);
    if (decoded.empty()) return Failed("The picture " + file.string() + " could not be read.");
    frame = AsBgr8(decoded);
  }
  if (!size_.empty() && frame.size() != size_) {
    return Failed("Frame " + std::to_string(frames_read_ + 1) + " of " + input_.string() + " is " +
                  SizeText(frame.size()) + "; the first frame is " + SizeText(size_) + ".");
  }
  ++frames_read_;
  return Status::Ok();
}

Status FrameReader::Next(cv::Mat& frame, bool& done) {
  if (!first_taken_) {
    first_taken_ = true;
    frame = first_;
    first_.release();
    done = false;
    return Status::Ok();
  }
  return Read(frame, done);
}

}  // namespace quorbelix::host_sim
