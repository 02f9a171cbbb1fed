/*
 * Reads a still, a numbered sequence or a video as 8-bit BGR frames of one size, by index or in
 * order. FrameAt is the central path: it looks in the cache, then takes the picture read ahead or
 * decodes, checks the size and caches the result. Next calls it for the following index and then
 * starts a thread on the next picture of a sequence. mutex_ guards the cache, the video decoder
 * and the read-ahead slot; the decoding helpers expect FrameAt to hold it, while ReadAhead takes
 * it itself.
 */
#include "host_sim/tool/media.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <utility>

namespace quorbelix::host_sim {
namespace {

// Used twice: as the count of start numbers tried, 0 to 9999, and as the span searched from the
// first file found.
constexpr int kSequenceSearch = 10000;
// The cache keeps this many of the frames asked for last, whatever their size.
constexpr std::size_t kFramesAlwaysKept = 2;

Status Failed(std::string sentence) { return Status::Error(StatusCode::kUnavailable, std::move(sentence)); }

std::string SizeText(cv::Size size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

// OpenCV's own description of a failure, on one line.
std::string DecoderWords(const cv::Exception& error) {
  std::string words = error.err.empty() ? std::string(error.what()) : error.err;
  std::replace(words.begin(), words.end(), '\n', ' ');
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

// 8-bit BGR from whatever a decoder gave (grey, BGRA, 16-bit). May throw cv::Exception.
cv::Mat AsBgr8(const cv::Mat& frame) {
  cv::Mat bgr;
  switch (frame.channels()) {
    case 1: cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR); break;
    case 4: cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR); break;
    default: bgr = frame; break;
  }
  if (bgr.depth() != CV_8U) {
    cv::Mat eight;
    // 257 is 65535 / 255, so 16-bit white becomes 255. The other factor takes floats with white at
    // 1.0.
    bgr.convertTo(eight, CV_8U, bgr.depth() == CV_16U ? 1.0 / 257.0 : 255.0);
    bgr = eight;
  }
  return bgr;
}

// False also when the file is too large to hold.
bool ReadBytes(const std::filesystem::path& file, std::vector<std::uint8_t>& bytes) {
  try {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return false;
    bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    return !stream.bad();
  } catch (const std::exception&) {
    return false;
  }
}

// Markers that stand alone, without a length: TEM, the restart markers and SOI.
bool StandaloneMarker(std::uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8); }

}  // namespace

// Walks the segments by their lengths; after each start of scan, the entropy-coded data runs to the
// next marker that is neither a stuffed zero nor a restart marker. Reaching the end of the bytes
// before the end-of-image marker means the file was cut.
bool JpegEndsEarly(std::span<const std::uint8_t> bytes) {
  // Bytes that do not start as a JPEG are not judged and give false. FF D8 FF D9 also gives false,
  // as the end marker is there. FF D8 FF DA 00 02 11 22 gives true: after the two-byte scan
  // header, no further 0xFF follows.
  const std::size_t n = bytes.size();
  if (n < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return false;
  std::size_t at = 2;
  for (;;) {
    // The next marker: fill bytes of 0xFF, then its code.
    while (at < n && bytes[at] != 0xFF) ++at;
    while (at < n && bytes[at] == 0xFF) ++at;
    if (at >= n) return true;
    const std::uint8_t marker = bytes[at++];
    if (marker == 0xD9) return false;
    if (marker == 0x00 || StandaloneMarker(marker)) continue;
    if (at + 2 > n) return true;
    // The length is big-endian and counts its own two bytes, so adding it to `at` lands just
    // behind the segment.
    const std::size_t length = (std::size_t{bytes[at]} << 8) | bytes[at + 1];
    if (length < 2) return false;  // not a structure this walk can judge; the decoder will
    if (at + length > n) return true;
    // Jumping the whole segment keeps an end marker inside it, such as an embedded thumbnail's,
    // from passing for the picture's own.
    at += length;
    if (marker != 0xDA) continue;
    for (;;) {
      const auto* found = static_cast<const std::uint8_t*>(std::memchr(bytes.data() + at, 0xFF, n - at));
      if (found == nullptr) return true;
      std::size_t code = static_cast<std::size_t>(found - bytes.data()) + 1;
      while (code < n && bytes[code] == 0xFF) ++code;
      if (code >= n) return true;
      // Inside a scan, FF 00 stands for a data byte of FF and D0 to D7 are restart markers, so the
      // scan goes on behind them.
      if (bytes[code] == 0x00 || (bytes[code] >= 0xD0 && bytes[code] <= 0xD7)) {
        at = code + 1;
        continue;
      }
      at = code - 1;  // the 0xFF before the marker
      break;
    }
  }
}

// `out` is set only on success. The frame count has to be known before FrameAt, which refuses
// indexes beyond it. Reading frame 0 here makes an unreadable input fail at once, fixes the size
// that later frames must have, and leaves the frame cached for the first Next.
Status FrameReader::Open(const std::filesystem::path& input, MediaKind kind, const InputTolerance& tolerance,
                         std::shared_ptr<FrameReader>& out, std::size_t cache_bytes) {
  std::shared_ptr<FrameReader> reader(new FrameReader);
  reader->kind_ = kind;
  reader->tolerance_ = tolerance;
  reader->input_ = input;
  reader->cache_limit_ = cache_bytes;
  switch (kind) {
    case MediaKind::kStill: reader->files_ = {input}; break;
    case MediaKind::kSequence:
      if (Status listed = reader->ListSequence(tolerance); !listed.ok()) return listed;
      break;
    case MediaKind::kVideo:
      if (Status opened = reader->OpenVideo(); !opened.ok()) return opened;
      break;
  }
  reader->media_file_ = kind == MediaKind::kVideo ? input : reader->files_.front();
  if (kind != MediaKind::kVideo) reader->frame_count_ = static_cast<int>(reader->files_.size());
  cv::Mat first;
  bool past_end = false;
  if (Status read = reader->FrameAt(0, first, &past_end); !read.ok()) {
    return past_end ? Failed("The video " + input.string() + " holds no frame.") : read;
  }
  out = std::move(reader);
  return Status::Ok();
}

// The files from the lowest number that exists to the highest; numbers missing between them are
// refused, or skipped when the tolerance allows it.
Status FrameReader::ListSequence(const InputTolerance& tolerance) {
  std::error_code error;
  int first = 0;
  while (first < kSequenceSearch && !std::filesystem::is_regular_file(FrameFileName(input_, first), error)) {
    ++first;
  }
  if (first == kSequenceSearch) {
    return Failed("No frame file of " + input_.string() + " exists (numbers 0 to 9999 were tried).");
  }
  // A number counts as missing only once a later file turns up, so those after the last file are
  // no gap. With files 1, 2 and 5, reaching 5 records 3 and 4. files_ then holds three entries,
  // and with skipping allowed frame index 2 is file 5.
  std::vector<int> missing;
  int last = first;
  for (int i = first; i < first + kSequenceSearch; ++i) {
    std::filesystem::path file = FrameFileName(input_, i);
    if (!std::filesystem::is_regular_file(file, error)) continue;
    for (int gap = last + 1; gap < i; ++gap) missing.push_back(gap);
    files_.push_back(std::move(file));
    last = i;
  }
  if (missing.empty()) return Status::Ok();
  std::string gaps = "frame " + std::to_string(missing.front()) + " (" +
                     FrameFileName(input_, missing.front()).filename().string() + ")";
  if (missing.size() > 1) gaps += " and " + std::to_string(missing.size() - 1) + " more";
  const std::string where = " between its frames " + std::to_string(first) + " and " + std::to_string(last);
  if (!tolerance.skip_missing_frames) {
    return Failed("The sequence " + input_.string() + " lacks " + gaps + where +
                  "; --skip-missing-frames renders only the frames that exist.");
  }
  warnings_.push_back("the sequence " + input_.string() + " lacks " + gaps + where + "; only the " +
                      std::to_string(files_.size()) + " frames that exist are rendered.");
  return Status::Ok();
}

Status FrameReader::OpenVideo() {
  const std::string name = input_.string();
  try {
    if (!video_.open(name) || !video_.isOpened())
      return Failed("The video " + name + " could not be opened.");
    // A rate outside this range is ignored and the member keeps its initial value.
    if (const double fps = video_.get(cv::CAP_PROP_FPS); fps > 0 && fps < 1000) frames_per_second_ = fps;
    const double count = video_.get(cv::CAP_PROP_FRAME_COUNT);
    if (count >= 1 && count < 1e9) {
      frame_count_ = static_cast<int>(count);
      return Status::Ok();
    }
    // The container does not say: count the frames once, then start again.
    int frames = 0;
    while (video_.grab()) ++frames;
    if (!video_.open(name) || !video_.isOpened())
      return Failed("The video " + name + " could not be opened.");
    // At least 1, so that Open's read of frame 0 gets as far as the decoder, finds the end and
    // reports a video without frames.
    frame_count_ = std::max(frames, 1);
  } catch (const cv::Exception& error) {
    return Failed("The video " + name + " could not be opened (OpenCV: " + DecoderWords(error) + ").");
  } catch (const std::exception&) {
    return Failed("The video " + name + " could not be opened.");
  }
  return Status::Ok();
}

// Locked because DecodeVideo can lower the count during a run.
int FrameReader::frame_count() const {
  std::lock_guard lock(mutex_);
  return frame_count_;
}

FrameReader::~FrameReader() {
  // The thread uses this object's members, and destroying a std::thread that is still joinable
  // ends the program.
  if (ahead_thread_.joinable()) ahead_thread_.join();
}

// There is one slot, and it stays taken until FrameAt collects its picture. Joining under the lock
// cannot deadlock: ahead_index_ is freed only after FrameAt has seen ahead_done_, and by then the
// old thread needs the lock no more.
void FrameReader::ReadAhead(int index) {
  std::lock_guard lock(mutex_);
  if (kind_ != MediaKind::kSequence || index < 0 || index >= frame_count_ || cached_.contains(index) ||
      ahead_index_ >= 0) {
    return;
  }
  // The thread before has published its picture and ended or is ending.
  if (ahead_thread_.joinable()) ahead_thread_.join();
  // The slot is claimed before the thread starts, so FrameAt waits for this picture instead of
  // decoding it a second time.
  ahead_index_ = index;
  ahead_done_ = false;
  ahead_ = AheadPicture{};
  const std::filesystem::path file = files_[static_cast<std::size_t>(index)];
  try {
    ahead_thread_ = std::thread([this, file] {
      AheadPicture picture;
      try {
        if (ReadBytes(file, picture.bytes)) picture.decoded = cv::imdecode(picture.bytes, cv::IMREAD_COLOR);
      } catch (...) {
        picture.decoded.release();  // FrameAt reads it again and answers the failure
      }
      // The lock is taken only to publish, so other frames can be served while this one is read
      // and decoded.
      std::lock_guard published(mutex_);
      ahead_ = std::move(picture);
      ahead_done_ = true;
      ahead_ended_.notify_all();
    });
  } catch (const std::system_error&) {
    ahead_index_ = -1;  // no thread: FrameAt decodes the picture itself
  }
}

Status FrameReader::FrameAt(int index, cv::Mat& frame, bool* past_end) {
  std::unique_lock lock(mutex_);
  bool beyond = index < 0 || index >= frame_count_;
  if (past_end != nullptr) *past_end = false;
  if (!beyond) {
    if (const auto found = cached_.find(index); found != cached_.end()) {
      recency_.remove(index);
      recency_.push_back(index);
      // This shares the cached pixels, so a caller that wrote into the frame would change what
      // later calls get.
      frame = found->second;
      return Status::Ok();
    }
  }
  cv::Mat decoded;
  Status status;
  if (!beyond && index == ahead_index_) {
    // Waiting releases the mutex, which the thread needs to publish its picture.
    ahead_ended_.wait(lock, [this] { return ahead_done_; });
    ahead_index_ = -1;
    AheadPicture picture = std::move(ahead_);
    status = DecodePicture(files_[static_cast<std::size_t>(index)], decoded, &picture);
  } else if (!beyond) {
    status = Decode(index, decoded, beyond);
  }
  // DecodeVideo may have set this too, after lowering frame_count_, so the message gives the
  // corrected count. Reaching the end is not recorded in first_failure_.
  if (beyond) {
    if (past_end != nullptr) *past_end = true;
    return Status::Error(StatusCode::kInvalidArgument, "Frame " + std::to_string(index) +
                                                           " is outside the clip of " +
                                                           std::to_string(frame_count_) + " frame(s).");
  }
  if (status.ok()) status = Checked(index, decoded);
  if (!status.ok()) {
    // The first failure is kept so that the render loop can find one that happened while the
    // effect was asking for a neighbour.
    if (first_failure_.ok()) first_failure_ = status;
    return status;
  }
  Remember(index, decoded);
  frame = decoded;
  return Status::Ok();
}

// The end of the clip is reported as Ok with `done` set. A failed read leaves next_index_ alone,
// so the next call tries the same frame again. The lock is let go before FrameAt and ReadAhead,
// which take it themselves.
Status FrameReader::Next(cv::Mat& frame, bool& done) {
  int index = 0;
  {
    std::lock_guard lock(mutex_);
    index = next_index_;
  }
  bool past_end = false;
  const Status read = FrameAt(index, frame, &past_end);
  done = past_end;
  if (past_end) return Status::Ok();
  if (read.ok()) {
    {
      std::lock_guard lock(mutex_);
      ++next_index_;
    }
    ReadAhead(index + 1);
  }
  return read;
}

Status FrameReader::first_failure() const {
  std::lock_guard lock(mutex_);
  return first_failure_;
}

std::vector<std::string> FrameReader::TakeWarnings() {
  std::lock_guard lock(mutex_);
  // The list is left empty, so each warning is handed out once.
  return std::exchange(warnings_, {});
}

FrameReader::Counters FrameReader::counters() const {
  std::lock_guard lock(mutex_);
  Counters counters = counters_;
  counters.cached_frames = cached_.size();
  return counters;
}

Status FrameReader::Decode(int index, cv::Mat& frame, bool& past_end) {
  past_end = false;
  if (kind_ == MediaKind::kVideo) return DecodeVideo(index, frame, past_end);
  return DecodePicture(files_[static_cast<std::size_t>(index)], frame);
}

Status FrameReader::DecodePicture(const std::filesystem::path& file, cv::Mat& frame, AheadPicture* ahead) {
  const std::string name = file.string();
  // A read ahead that failed anywhere is done again here, so that it fails as it would have.
  const bool read_ahead = ahead != nullptr && !ahead->decoded.empty();
  std::vector<std::uint8_t> bytes;
  if (read_ahead) {
    bytes = std::move(ahead->bytes);
  } else if (!ReadBytes(file, bytes)) {
    return Failed("The picture " + name + " could not be read.");
  }
  // Checked before decoding, because a decoder may still return a picture for a file that was cut.
  // This is why the read-ahead thread hands over the bytes along with the picture.
  if (JpegEndsEarly(bytes)) {
    const std::string damage = name + " is damaged: its JPEG data ends before the end of the image";
    if (!tolerance_.accept_damaged)
      return Failed("The picture " + damage + " (--accept-damaged renders it as it is).");
    warnings_.push_back("the picture " + damage + "; it is rendered as it is.");
  }
  try {
    ++counters_.decoded;
    const cv::Mat decoded = read_ahead ? ahead->decoded : cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (decoded.empty()) return Failed("The picture " + name + " could not be read.");
    frame = AsBgr8(decoded);
  } catch (const cv::Exception& error) {
    return Failed("The picture " + name + " could not be decoded (OpenCV: " + DecoderWords(error) + ").");
  } catch (const std::exception&) {
    return Failed("The picture " + name + " could not be decoded.");
  }
  return Status::Ok();
}

// Forwards from the decoder's position, keeping the frames passed on the way; a seek for a frame
// behind the position or beyond the read-ahead distance.
Status FrameReader::DecodeVideo(int index, cv::Mat& frame, bool& past_end) {
  const std::string name = input_.string();
  try {
    if (index < video_position_ || index > video_position_ + kReadAheadFrames) {
      ++counters_.seeks;
      // The position is read back because a backend can accept a seek and still land on another
      // frame.
      const bool sought = video_.set(cv::CAP_PROP_POS_FRAMES, index) &&
                          static_cast<int>(video_.get(cv::CAP_PROP_POS_FRAMES)) == index;
      if (!sought) {
        // The decoder could not land on the frame: start again from the first and read forwards.
        if (!video_.open(name) || !video_.isOpened())
          return Failed("The video " + name + " could not be reopened.");
        video_position_ = 0;
      } else {
        video_position_ = index;
      }
    }
    for (;;) {
      // A fresh Mat for each pass: 8-bit BGR frames are cached without a copy, and a reused buffer
      // would be overwritten by the next read.
      cv::Mat decoded;
      if (!video_.read(decoded) || decoded.empty()) {
        // The container promised more frames than it holds: the clip ends here.
        frame_count_ = std::max(1, video_position_);
        past_end = true;
        return Status::Ok();
      }
      ++counters_.decoded;
      const int at = video_position_++;
      cv::Mat bgr = AsBgr8(decoded);
      if (at == index) {
        frame = bgr;
        return Status::Ok();
      }
      // A passed frame of the wrong size is just not cached; the failure is reported when that
      // frame itself is asked for.
      if (Checked(at, bgr).ok()) Remember(at, bgr);
    }
  } catch (const cv::Exception& error) {
    return Failed("Frame " + std::to_string(index) + " of the video " + name +
                  " could not be decoded (OpenCV: " + DecoderWords(error) + ").");
  } catch (const std::exception&) {
    return Failed("Frame " + std::to_string(index) + " of the video " + name + " could not be decoded.");
  }
}

Status FrameReader::Checked(int index, cv::Mat& frame) {
  if (size_.empty()) size_ = frame.size();
  if (frame.size() != size_) {
    return Failed("Frame " + std::to_string(index + 1) + " of " + input_.string() + " is " +
                  SizeText(frame.size()) + "; the first frame is " + SizeText(size_) + ".");
  }
  return Status::Ok();
}

void FrameReader::Remember(int index, const cv::Mat& frame) {
  // A video restarted from its first frame passes cached ones again; adding them twice would count
  // their bytes twice.
  if (cached_.contains(index)) return;
  cached_[index] = frame;
  recency_.push_back(index);
  counters_.cached_bytes += frame.total() * frame.elemSize();
  // The oldest frames go first, and the newest two stay even with a limit of 0. A 1920x1080 frame
  // takes 6,220,800 bytes, so under a limit of 15,000,000 a third one makes 18,662,400 and the
  // oldest is dropped. Frames already handed out keep their pixels through their own reference.
  while (recency_.size() > kFramesAlwaysKept && counters_.cached_bytes > cache_limit_) {
    const auto oldest = cached_.find(recency_.front());
    counters_.cached_bytes -= oldest->second.total() * oldest->second.elemSize();
    cached_.erase(oldest);
    recency_.pop_front();
  }
}

}  // namespace quorbelix::host_sim
