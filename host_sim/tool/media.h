#pragma once
// The frames quorbelix-host reads, as 8-bit BGR pictures (OpenCV's order, row 0 at the
// top).
//
// Reading: an input is a clip of frames 0 to frame_count() - 1, each at its own time, whatever its
// kind. A still is a clip of one frame. An image sequence is the frame files of its pattern from
// the lowest number that exists to the highest (numbers 0 to 9999 are searched); a number missing
// between them stops the input unless the options allow gaps, when the clip is the files that exist,
// in order. A video is decoded on demand: reads run forwards from the decoder's position, and the
// decoder seeks only when a frame before it, or far ahead of it, is asked for. Decoded frames are
// kept in a cache of at most `cache_bytes` (the least recently used frame goes first; the last two
// frames asked for always stay), so the frames around the one being rendered are decoded once.
//
// Every frame of an input must have the first frame's size. A JPEG whose data ends before its
// end-of-image marker (a truncated file, which the decoder would fill grey below the cut) is damaged:
// an error, or with the options a warning. Every decoder call on the input is guarded: a picture
// the decoder refuses (a header claiming more pixels than it reads, corrupt data) or an exception
// inside the decoder becomes an error sentence naming the file.
//
// Errors are Status values with one sentence; nothing throws. FrameReader is thread-safe: the
// tool's loop and the host answering the effect's requests for other frames share one reader.
//
// ReadAhead reads and decodes a picture of an image sequence on a thread of the reader's own, so
// that the frame a clip's next render asks for first is ready; FrameAt then counts, checks and
// caches it as if it had decoded it then (a picture read ahead that failed is read again there).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"
#include "host_sim/tool/command_line.h"

namespace quorbelix::host_sim {

// How much damage the tool accepts in its input (all refused by default).
struct InputTolerance {
  bool skip_missing_frames = false;  // an image sequence with gaps is the frames that exist
  bool accept_damaged = false;       // a damaged picture is decoded as it is, with a warning
};

// The decoded-frame cache's budget: 256 MiB holds about 43 frames of 1920 x 1080 or 10 of
// 3840 x 2160, more than the widest window of neighbours the effect asks for around a frame.
inline constexpr std::size_t kDecodedFrameCacheBytes = std::size_t{256} << 20;

// A video request this many frames or fewer ahead of the decoder's position is read through;
// farther ahead, the decoder seeks.
inline constexpr int kReadAheadFrames = 48;

// True when the bytes are a JPEG whose data ends before its end-of-image marker. Bytes that are
// not a JPEG are not judged (false).
bool JpegEndsEarly(std::span<const std::uint8_t> bytes);

class FrameReader {
 public:
  // Opens the input and reads its first frame (so its size is known). A video whose container does
  // not say how many frames it holds is counted by reading through it once.
  static Status Open(const std::filesystem::path& input, MediaKind kind, const InputTolerance& tolerance,
                     std::shared_ptr<FrameReader>& out, std::size_t cache_bytes = kDecodedFrameCacheBytes);
  // Joins the read-ahead thread.
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The file the host names as the clip's media: the still, the video, or a sequence's first file.
  const std::filesystem::path& media_file() const { return media_file_; }
  // An image sequence's frame files in clip order; empty for a still or a video.
  std::vector<std::filesystem::path> frame_files() const {
    return kind_ == MediaKind::kSequence ? files_ : std::vector<std::filesystem::path>{};
  }
  cv::Size size() const { return size_; }
  double frames_per_second() const { return frames_per_second_; }
  // The number of frames of the clip (at least 1). A video that ends early shortens it.
  int frame_count() const;

  // Frame `index` of the clip, 8-bit BGR of the clip's size; the pixels are shared with the cache
  // and must not be written. kInvalidArgument (with `past_end` set) for an index outside the clip;
  // any other error is remembered (first_failure) as well as answered.
  Status FrameAt(int index, cv::Mat& frame, bool* past_end = nullptr);

  // The next frame of the clip in order; `done` is set instead after the last one.
  Status Next(cv::Mat& frame, bool& done);

  // Starts reading picture `index` of an image sequence ahead, when it is in the clip, not cached
  // and no other picture is being read ahead; nothing for a still or a video.
  void ReadAhead(int index);

  // The first frame that could not be read, by the loop or by the host for the effect (a damaged
  // neighbour, say): OK while every read succeeded.
  Status first_failure() const;
  // Warnings about accepted damage (gaps skipped, damaged pictures), each once; taken, not kept.
  std::vector<std::string> TakeWarnings();

  // What the reader did, for tests of the video path.
  struct Counters {
    int decoded = 0;  // frames decoded (pictures read, video frames retrieved)
    int seeks = 0;    // video seeks
    std::size_t cached_bytes = 0;
    std::size_t cached_frames = 0;
  };
  Counters counters() const;

 private:
  FrameReader() = default;
  Status ListSequence(const InputTolerance& tolerance);
  Status OpenVideo();
  // The frame decoded from the input, uncached. Needs the mutex.
  Status Decode(int index, cv::Mat& frame, bool& past_end);
  // A picture read ahead: its file's bytes and the decoder's picture, empty when either failed.
  struct AheadPicture {
    std::vector<std::uint8_t> bytes;
    cv::Mat decoded;
  };
  // The picture from its file, or from `ahead` when the read ahead succeeded.
  Status DecodePicture(const std::filesystem::path& file, cv::Mat& frame, AheadPicture* ahead = nullptr);
  Status DecodeVideo(int index, cv::Mat& frame, bool& past_end);
  Status Checked(int index, cv::Mat& frame);
  void Remember(int index, const cv::Mat& frame);

  MediaKind kind_ = MediaKind::kStill;
  InputTolerance tolerance_;
  std::filesystem::path input_;
  std::filesystem::path media_file_;
  std::vector<std::filesystem::path> files_;  // still and sequence
  cv::Size size_;
  double frames_per_second_ = 24;
  std::size_t cache_limit_ = kDecodedFrameCacheBytes;

  mutable std::mutex mutex_;
  int frame_count_ = 1;
  int next_index_ = 0;  // Next's position
  cv::VideoCapture video_;
  int video_position_ = 0;  // the index the decoder reads next
  // The cache: frames by index, and the indices from least to most recently used.
  std::map<int, cv::Mat> cached_;
  std::list<int> recency_;
  Counters counters_;
  Status first_failure_;
  std::vector<std::string> warnings_;
  // The read ahead: its index (-1 when none is waiting), whether it ended, and its thread.
  int ahead_index_ = -1;
  bool ahead_done_ = false;
  AheadPicture ahead_;
  std::condition_variable ahead_ended_;
  std::thread ahead_thread_;
};

}  // namespace quorbelix::host_sim
