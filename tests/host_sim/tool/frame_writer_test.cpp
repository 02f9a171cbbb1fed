#include "host_sim/tool/frame_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

namespace fs = std::filesystem;

cv::Mat Noise(int width, int height, int type, double low, double high) {
  cv::Mat frame(height, width, type);
  cv::RNG rng(7);
  rng.fill(frame, cv::RNG::UNIFORM, low, high);
  return frame;
}

std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FrameWriterTest, EachFormatTakesTheRendersDepthOrTheDeepestItHolds) {
  struct Case {
    const char* name;
    MediaKind kind;
    int render_bits;
    int written_bits;
  };
  const std::vector<Case> cases = {
      {"out.png", MediaKind::kStill, 8, 8},         {"out.png", MediaKind::kStill, 16, 16},
      {"out.PNG", MediaKind::kStill, 32, 16},       {"out.tif", MediaKind::kStill, 32, 32},
      {"out.tiff", MediaKind::kStill, 16, 16},      {"out.jpg", MediaKind::kStill, 16, 8},
      {"out.webp", MediaKind::kStill, 32, 8},       {"f_%04d.png", MediaKind::kSequence, 16, 16},
      {"f_%04d.tif", MediaKind::kSequence, 32, 32}, {"out.exr", MediaKind::kStill, 8, 32},
      {"clip.mov", MediaKind::kVideo, 32, 8},       {"clip.avi", MediaKind::kVideo, 16, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrittenBitsPerChannel(c.name, c.kind, c.render_bits), c.written_bits)
        << c.name << " at " << c.render_bits;
  }
}

// 16-bit frames keep every value in PNG and TIFF, floats keep theirs (beyond white and below
// black too) in TIFF; a deeper frame than the format holds is rounded and clamped, NaN as 0.
TEST(FrameWriterTest, PicturesKeepTheFramesDepthWhereTheFormatHoldsIt) {
  quorbelix::testing::ScratchDirectory scratch;
  const cv::Mat sixteen = Noise(40, 30, CV_16UC3, 0, 65536);
  cv::Mat floats = Noise(40, 30, CV_32FC3, -0.25, 1.5);
  floats.at<cv::Vec3f>(3, 4)[1] = std::numeric_limits<float>::quiet_NaN();

  const auto write_and_read = [&](const char* name, const cv::Mat& frame) {
    FrameWriter writer(scratch.path() / name, MediaKind::kStill, 24);
    const Status written = writer.Write(frame);
    EXPECT_TRUE(written.ok()) << name << ": " << written.message;
    return cv::imread((scratch.path() / name).string(), cv::IMREAD_UNCHANGED);
  };
  for (const char* name : {"sixteen.png", "sixteen.tif"}) {
    const cv::Mat back = write_and_read(name, sixteen);
    ASSERT_EQ(back.type(), CV_16UC3) << name;
    EXPECT_EQ(cv::norm(back, sixteen, cv::NORM_INF), 0.0) << name;
  }
  const cv::Mat float_tiff = write_and_read("float.tif", floats);
  ASSERT_EQ(float_tiff.type(), CV_32FC3);
  EXPECT_TRUE(std::isnan(float_tiff.at<cv::Vec3f>(3, 4)[1]));
  cv::Mat without_nan = floats.clone(), back_without_nan = float_tiff.clone();
  cv::patchNaNs(without_nan, 0);
  cv::patchNaNs(back_without_nan, 0);
  EXPECT_EQ(cv::norm(back_without_nan, without_nan, cv::NORM_INF), 0.0);

  const cv::Mat float_png = write_and_read("float.png", floats);
  ASSERT_EQ(float_png.type(), CV_16UC3);
  cv::Mat expected;
  without_nan.convertTo(expected, CV_16U, 65535.0);
  EXPECT_EQ(cv::norm(float_png, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(float_png.at<cv::Vec3w>(3, 4)[1], 0);

  const cv::Mat sixteen_bmp = write_and_read("sixteen.bmp", sixteen);
  ASSERT_EQ(sixteen_bmp.type(), CV_8UC3);
  sixteen.convertTo(expected, CV_8U, 1.0 / 257.0);
  EXPECT_EQ(cv::norm(sixteen_bmp, expected, cv::NORM_INF), 0.0);
}

// A frame goes to a new file that takes the name, so a hard link of the old file keeps the old
// bytes; nothing else is left in the folder, and the file's mode follows the umask.
TEST(FrameWriterTest, AFrameReplacesItsFileByRenameNeverInPlace) {
  quorbelix::testing::ScratchDirectory scratch;
  const fs::path out = scratch.path() / "out.png";
  ASSERT_TRUE(cv::imwrite(out.string(), Noise(20, 10, CV_8UC3, 0, 256)));
  const std::string old_bytes = quorbelix::testing::ReadWholeFile(out);
  fs::create_hard_link(out, scratch.path() / "kept.png");

  const cv::Mat frame = Noise(30, 20, CV_8UC3, 0, 256) / 2;
  FrameWriter writer(out, MediaKind::kStill, 24);
  ASSERT_TRUE(writer.Write(frame).ok());
  EXPECT_EQ(quorbelix::testing::ReadWholeFile(scratch.path() / "kept.png"), old_bytes);
  EXPECT_EQ(cv::norm(cv::imread(out.string(), cv::IMREAD_UNCHANGED), frame, cv::NORM_INF), 0.0);
  EXPECT_EQ(FilesIn(scratch.path()), (std::vector<std::string>{"kept.png", "out.png"}));

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat status {};
  ASSERT_EQ(::stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// The attack: the writing process is killed (SIGKILL) while a frame's bytes are being written.
// The name still holds the previous file, byte for byte; what the kill tore is a temporary file
// beside it. The child re-runs this test (gtest's thread-safe death test), so the folder is
// handed to it in the environment.
TEST(FrameWriterDeathTest, AKillWhileWritingLeavesThePreviousFileWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kShared = "QUORBELIX_FRAME_WRITER_KILL_FOLDER";
  quorbelix::testing::ScratchDirectory scratch;
  const char* inherited = std::getenv(kShared);
  const fs::path folder = inherited != nullptr ? fs::path(inherited) : scratch.path();
  quorbelix::testing::ScopedEnvironment share(kShared, folder.c_str());

  struct Case {
    const char* name;
    MediaKind kind;
    cv::Size size;
  };
  for (const Case& c : {Case{"picture.png", MediaKind::kStill, {1600, 1200}},
                        Case{"video.avi", MediaKind::kVideo, {320, 240}}}) {
    SCOPED_TRACE(c.name);
    const fs::path case_folder = folder / (c.kind == MediaKind::kVideo ? "video" : "picture");
    const fs::path path = case_folder / c.name;
    const cv::Mat frame = Noise(c.size.width, c.size.height, CV_8UC3, 0, 256);
    if (inherited == nullptr) {
      fs::create_directories(case_folder);
      FrameWriter previous(path, c.kind, 24);
      ASSERT_TRUE(previous.Write(frame / 3).ok());
      ASSERT_TRUE(previous.Close().ok());
    }
    const std::string old_bytes = quorbelix::testing::ReadWholeFile(path);
    ASSERT_FALSE(old_bytes.empty());
    // A picture is renamed into place once whole, so a kill that comes after the first write's
    // rename (a loaded machine can delay the killer that long) finds the complete new picture; a
    // video is renamed only at Close, which the writer below never reaches.
    std::string new_bytes;
    if (inherited == nullptr && c.kind == MediaKind::kStill) {
      const fs::path reference = scratch.path() / "reference" / c.name;
      fs::create_directories(reference.parent_path());
      FrameWriter complete(reference, c.kind, 24);
      ASSERT_TRUE(complete.Write(frame).ok());
      ASSERT_TRUE(complete.Close().ok());
      new_bytes = quorbelix::testing::ReadWholeFile(reference);
      ASSERT_FALSE(new_bytes.empty());
    }

    EXPECT_EXIT(
        {
          // Kills this process as soon as a temporary file appears: its bytes are being written.
          std::thread killer([&case_folder] {
            for (;;) {
              std::error_code error;
              for (fs::directory_iterator entry(case_folder, error), end; !error && entry != end;
                   entry.increment(error)) {
                if (entry->path().filename().string().find(".part") != std::string::npos) std::raise(SIGKILL);
              }
            }
          });
          killer.detach();
          FrameWriter writer(path, c.kind, 24);
          for (;;) {
            if (!writer.Write(frame).ok()) std::_Exit(3);
          }
        },
        ::testing::KilledBySignal(SIGKILL), "");

    const std::string left = quorbelix::testing::ReadWholeFile(path);
    EXPECT_TRUE(left == old_bytes || (!new_bytes.empty() && left == new_bytes))
        << "the file is neither the previous one nor the complete new one (" << left.size() << " bytes)";
    // The killer fires only once it has seen a temporary file, so a write was under way; that
    // write may still have been renamed into place before the signal landed.
    int temporaries = 0;
    for (const std::string& name : FilesIn(case_folder))
      temporaries += name.find(".part") != std::string::npos;
    EXPECT_LE(temporaries, 1);
  }
}

// An encoder that throws (a colour frame into a grey-only format, an empty frame) is answered with
// one sentence naming the file, and leaves nothing in the folder.
TEST(FrameWriterTest, AnEncoderThatThrowsIsAnsweredAndLeavesNoFile) {
  quorbelix::testing::ScratchDirectory scratch;
  for (const char* name : {"grey.pgm", "empty.png"}) {
    FrameWriter writer(scratch.path() / name, MediaKind::kStill, 24);
    const cv::Mat frame = std::string(name) == "empty.png" ? cv::Mat() : Noise(8, 8, CV_8UC3, 0, 256);
    const Status written = writer.Write(frame);
    EXPECT_FALSE(written.ok()) << name;
    const std::string start = "The picture " + (scratch.path() / name).string() + " could not be encoded (";
    EXPECT_EQ(written.message.rfind(start, 0), 0u) << written.message;
    EXPECT_EQ(written.message.find('\n'), std::string::npos) << written.message;
  }
  EXPECT_TRUE(FilesIn(scratch.path()).empty());
}

TEST(FrameWriterTest, BeforeAfterTakesTheEditedFramesDepth) {
  const cv::Mat before = Noise(6, 4, CV_8UC3, 0, 256);
  const cv::Mat after = Noise(6, 4, CV_16UC3, 0, 65536);
  cv::Mat both;
  ASSERT_TRUE(SideBySide(before, after, both).ok());
  ASSERT_EQ(both.type(), CV_16UC3);
  cv::Mat widened;
  before.convertTo(widened, CV_16U, 257.0);
  EXPECT_EQ(cv::norm(both(cv::Rect(0, 0, 6, 4)), widened, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(both(cv::Rect(6, 0, 6, 4)), after, cv::NORM_INF), 0.0);

  const Status mismatched = SideBySide(before, Noise(6, 5, CV_8UC3, 0, 256), both);
  EXPECT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.message.rfind("The before/after picture could not be joined", 0), 0u)
      << mismatched.message;
}

}  // namespace
}  // namespace quorbelix::host_sim
