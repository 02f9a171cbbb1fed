/*
 * Turns rendered frames into picture files or one video. A picture is brought to a depth its
 * format holds, encoded in memory, written under a temporary name and renamed; a video's frames
 * all go into one temporary file, which Close finishes and renames. Both routes share
 * CreateTemporary and RenameIntoPlace, and video_temporary_ tells Close and Abandon whether a
 * video is under way. A video therefore needs Close after its last frame, while a picture is in
 * place once Write succeeds.
 */
#include "host_sim/tool/frame_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <system_error>
#include <vector>

namespace quorbelix::host_sim {
namespace {

constexpr int kTiffLzw = 5;

Status Failed(std::string sentence) { return Status::Error(StatusCode::kUnavailable, std::move(sentence)); }

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Runs an OpenCV call; its exception (or a failed allocation) becomes `false` and its reason.
template <typename Call>
bool Guarded(Call&& call, std::string& reason) {
  try {
    return call();
  } catch (const cv::Exception& error) {
    // cv::Exception derives from std::exception, so it has to be caught first. A call that merely
    // returns false leaves the reason as it was.
    reason = error.err;
  } catch (const std::exception& error) {
    reason = error.what();
  }
  return false;
}

std::string Because(const std::string& reason) { return reason.empty() ? "." : " (" + reason + ")."; }

// The depths a picture format holds, by bits per channel; every other picture type holds 8.
struct FormatDepths {
  const char* extension;
  bool eight, sixteen, thirty_two;
};
constexpr FormatDepths kDeepFormats[] = {
    {".png", true, true, false}, {".tif", true, true, true},  {".tiff", true, true, true},
    {".ppm", true, true, false}, {".pnm", true, true, false}, {".exr", false, false, true},
};

int DepthOf(const cv::Mat& frame) { return frame.depth() == CV_32F ? 32 : frame.depth() == CV_16U ? 16 : 8; }

// White at each depth, so that one scale converts between any two.
double WhiteOf(int bits) { return bits == 32 ? 1.0 : bits == 16 ? 65535.0 : 255.0; }

// The frame at `bits` per channel: integers are rounded and clamped, a float's NaN becomes 0.
Status ToDepth(const cv::Mat& frame, int bits, cv::Mat& out, const std::filesystem::path& file) {
  std::string reason;
  const bool converted = Guarded(
      [&] {
        if (DepthOf(frame) == bits) {
          out = frame;
          return true;
        }
        cv::Mat source = frame;
        if (frame.depth() == CV_32F) {
          // patchNaNs works in place and a cv::Mat copy shares its pixels, so without the clone
          // the caller's frame would change.
          source = frame.clone();
          cv::patchNaNs(source, 0);
        }
        const int depth = bits == 32 ? CV_32F : bits == 16 ? CV_16U : CV_8U;
        // The scale is the ratio of the two whites: from 8 to 16 bits it is 65535 / 255 = 257, so
        // 128 becomes 32896, and the way back divides by 257.
        source.convertTo(out, depth, WhiteOf(bits) / WhiteOf(DepthOf(frame)));
        return true;
      },
      reason);
  return converted ? Status::Ok()
                   : Failed("The frame for " + file.string() + " could not be converted" + Because(reason));
}

// A hidden name in the file's folder that no other writer holds, created empty for this process.
Status CreateTemporary(const std::filesystem::path& path, std::filesystem::path& temporary, int& descriptor) {
  // The process id and the counter keep names apart between processes and between writers of this
  // one. For clip.mp4 in process 1234 the first name is .clip.1234-0.part.mp4; the real extension
  // stays last because OpenCV chooses a video's container by it.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = path.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = "." + path.stem().string() + "." + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + ".part" + path.extension().string();
    temporary = folder / name;
    descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (descriptor >= 0) return Status::Ok();
    // Only a name already taken is worth another number; a missing folder would fail the same way
    // again.
    if (errno != EEXIST) break;
  }
  return Failed("The file " + path.string() + " could not be created: " + std::strerror(errno) + ".");
}

Status RenameIntoPlace(const std::filesystem::path& temporary, const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (!error) return Status::Ok();
  std::filesystem::remove(temporary, error);
  return Failed("The file " + path.string() + " could not be put in place: " + error.message() + ".");
}

}  // namespace

// The extension selects the format, and one that is not in the table counts as 8 bits. For 32-bit
// frames .png has no match and returns 16, the deepest below. For 8-bit frames .exr holds nothing
// at or below 8, so the last loop returns 32.
int WrittenBitsPerChannel(const std::filesystem::path& path, MediaKind kind, int render_bits) {
  if (kind == MediaKind::kVideo) return 8;
  const std::string extension = Lowercase(path.extension().string());
  for (const FormatDepths& format : kDeepFormats) {
    if (extension != format.extension) continue;
    const bool holds[3] = {format.eight, format.sixteen, format.thirty_two};
    const int bits[3] = {8, 16, 32};
    int deepest_below = 0;
    for (int i = 0; i < 3; ++i) {
      if (holds[i] && bits[i] == render_bits) return render_bits;
      if (holds[i] && bits[i] < render_bits) deepest_below = bits[i];
    }
    if (deepest_below != 0) return deepest_below;
    for (int i = 0; i < 3; ++i) {
      if (holds[i]) return bits[i];  // a format of floats only takes shallower frames as floats
    }
  }
  return 8;
}

Status WriteFileWhole(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary;
  int descriptor = -1;
  if (Status created = CreateTemporary(path, temporary, descriptor); !created.ok()) return created;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than it was offered, so the loop goes on from where the last call
    // stopped.
    const ssize_t wrote = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  // Read before close, which can set errno itself.
  const int write_error = done == bytes.size() ? 0 : errno;
  // Some file systems report a failed write only at close, so its result counts too.
  const bool closed = ::close(descriptor) == 0;
  if (write_error != 0 || !closed) {
    const std::string reason = std::strerror(write_error != 0 ? write_error : errno);
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return Failed("The file " + path.string() + " could not be written: " + reason + ".");
  }
  return RenameIntoPlace(temporary, path);
}

FrameWriter::FrameWriter(std::filesystem::path path, MediaKind kind, double frames_per_second)
    : path_(std::move(path)), kind_(kind), frames_per_second_(frames_per_second) {}

FrameWriter::~FrameWriter() { Abandon(); }

std::filesystem::path FrameWriter::FileOf(int index) const {
  return kind_ == MediaKind::kSequence ? FrameFileName(path_, index) : path_;
}

// written_ is both the number of frames written and the index of the next sequence file, so it
// grows only after a success. For a still, each call goes to the same file and replaces the one
// before.
Status FrameWriter::Write(const cv::Mat& frame) {
  if (kind_ == MediaKind::kVideo) {
    if (Status written = WriteVideoFrame(frame); !written.ok()) return written;
    ++written_;
    return Status::Ok();
  }
  const std::filesystem::path file = FileOf(written_);
  cv::Mat picture;
  if (Status converted = ToDepth(frame, WrittenBitsPerChannel(file, kind_, DepthOf(frame)), picture, file);
      !converted.ok()) {
    return converted;
  }
  const std::string extension = Lowercase(file.extension().string());
  // OpenCV's default for float colour TIFF is LogLuv, which is lossy; LZW keeps every value.
  std::vector<int> parameters;
  if (extension == ".tif" || extension == ".tiff") parameters = {cv::IMWRITE_TIFF_COMPRESSION, kTiffLzw};
  std::vector<unsigned char> bytes;
  std::string reason;
  // Encoding in memory first means that a picture OpenCV cannot encode leaves no file, not even a
  // temporary one.
  if (!Guarded([&] { return cv::imencode(extension, picture, bytes, parameters); }, reason)) {
    return Failed("The picture " + file.string() + " could not be encoded" + Because(reason));
  }
  if (Status written =
          WriteFileWhole(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      !written.ok()) {
    return written;
  }
  ++written_;
  return Status::Ok();
}

// The first call opens the encoder with that frame's size, which then holds for the whole video;
// later calls only append.
Status FrameWriter::WriteVideoFrame(const cv::Mat& frame) {
  cv::Mat eight;
  if (Status converted = ToDepth(frame, 8, eight, path_); !converted.ok()) return converted;
  std::string reason;
  if (!video_.isOpened()) {
    // The file is reserved under its temporary name first, so that the encoder writes a name
    // this process created.
    int descriptor = -1;
    if (Status created = CreateTemporary(path_, video_temporary_, descriptor); !created.ok()) return created;
    ::close(descriptor);
    const std::string extension = Lowercase(path_.extension().string());
    const int fourcc = extension == ".avi" || extension == ".mkv"
                           ? cv::VideoWriter::fourcc('M', 'J', 'P', 'G')
                           : cv::VideoWriter::fourcc('m', 'p', '4', 'v');
    if (!Guarded(
            [&] {
              return video_.open(video_temporary_.string(), fourcc, frames_per_second_, eight.size()) &&
                     video_.isOpened();
            },
            reason)) {
      Abandon();
      return Failed("The video " + path_.string() + " could not be created" + Because(reason));
    }
  }
  if (!Guarded(
          [&] {
            video_.write(eight);
            return true;
          },
          reason)) {
    return Failed("Frame " + std::to_string(written_ + 1) + " could not be written to the video " +
                  path_.string() + Because(reason));
  }
  return Status::Ok();
}

// The encoder is released before the rename because that is when it completes the file. The
// temporary name is empty for pictures, for a video without frames and after an earlier Close, and
// then nothing is left to do.
Status FrameWriter::Close() {
  if (video_temporary_.empty()) return Status::Ok();
  std::string reason;
  if (!Guarded(
          [&] {
            video_.release();
            return true;
          },
          reason)) {
    Abandon();
    return Failed("The video " + path_.string() + " could not be finished" + Because(reason));
  }
  const std::filesystem::path temporary = std::move(video_temporary_);
  // A moved-from path has no promised value, and the destructor's Abandon tests this one for
  // emptiness.
  video_temporary_.clear();
  return RenameIntoPlace(temporary, path_);
}

// Calling this again does nothing, since the name is cleared at the end. The encoder lets go of
// the file before it is removed, and its exceptions stop here because the destructor calls this.
void FrameWriter::Abandon() noexcept {
  if (video_temporary_.empty()) return;
  try {
    video_.release();
  } catch (...) {
    // The temporary file goes whatever the encoder says.
  }
  std::error_code ignored;
  std::filesystem::remove(video_temporary_, ignored);
  video_temporary_.clear();
}

// hconcat needs two pictures of the same type and height. The source is converted to match the
// type, while a difference in height comes back as an error.
Status SideBySide(const cv::Mat& before, const cv::Mat& after, cv::Mat& both) {
  cv::Mat source;
  if (Status converted = ToDepth(before, DepthOf(after), source, "the before/after picture"); !converted.ok())
    return converted;
  std::string reason;
  if (!Guarded(
          [&] {
            cv::hconcat(source, after, both);
            return true;
          },
          reason)) {
    return Failed("The before/after picture could not be joined" + Because(reason));
  }
  return Status::Ok();
}

}  // namespace quorbelix::host_sim
