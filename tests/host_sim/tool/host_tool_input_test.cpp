// quorbelix-host fed damaged input: a picture whose header claims more pixels than the decoder
// reads, an image sequence with a missing middle frame, a truncated JPEG (alone and in a sequence).
// Each ends the tool with status 1 and one line saying what is wrong, or, with the option that
// accepts the damage, renders with a warning. The effect is linked into this program; the source
// is not certified, so the frames that are rendered pass through unchanged.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host_sim/tool/command_line.h"
#include "tests/host_sim/tool/linked_tool.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

// Computes the bitwise CRC-32 that PNG chunks carry: the register starts as all ones, takes the
// low bit first and is inverted at the end.
std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    // Subtracting the low bit from zero gives a mask of all ones when the bit is 1 and zero when
    // it is 0, so the polynomial is mixed in only for a set bit.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers high byte first; 100000 (0x000186A0) is appended as 00 01 86 A0.
void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Appends length, type, data and checksum in that order. `type` must point to at least four
// characters, since exactly four are copied.
void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because the length counts only the data while the checksum
  // covers type and data but not the length itself.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBigEndian(out, Crc32(out.data() + start, out.size() - start));
}

// A 370-byte PNG whose header claims 100000 x 100000 RGB pixels.
std::vector<std::uint8_t> OversizedPng() {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  PutBigEndian(header, 100000);
  PutBigEndian(header, 100000);
  // Completes the 13-byte header: 8 bits per channel, colour type 2 (RGB), then the compression,
  // filter and interlace methods, all 0.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  PutChunk(png, "IHDR", header);
  // The zeros are padding, not compressed pixels; the case expects the pixel limit to be what
  // refuses the picture. Signature 8, header chunk 25, this chunk 325 and end chunk 12 bytes add
  // up to 370.
  PutChunk(png, "IDAT", std::vector<std::uint8_t>(313, 0));
  PutChunk(png, "IEND", {});
  return png;
}

// The stream closes on return, so the file's bytes are flushed before the tool opens it.
void WriteBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream stream(file, std::ios::binary);
  stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

cv::Mat Picture(int seed) {
  cv::Mat picture(48, 64, CV_8UC3);
  cv::randu(picture, cv::Scalar::all(seed), cv::Scalar::all(seed + 100));
  return picture;
}

std::vector<std::uint8_t> Jpeg(const cv::Mat& picture) {
  std::vector<std::uint8_t> bytes;
  cv::imencode(".jpg", picture, bytes);
  return bytes;
}

// Keeps the first 60 percent, rounded down (1000 bytes become 600): the opening JPEG markers stay
// and the end marker is lost. The argument is a copy, so the caller's bytes stay whole.
std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> bytes) {
  bytes.resize(bytes.size() * 6 / 10);
  return bytes;
}

// A final newline adds no empty entry and empty text gives no lines, which lets the test count the
// tool's messages exactly.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class HostToolInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = new quorbelix::testing::InstalledRuntime; }
  static void TearDownTestSuite() { delete runtime_; }

  std::filesystem::path Path(const std::string& name) const { return scratch_.path() / name; }

  // Answers "no" on the tool's input and replaces `err` with this run's error text; standard
  // output is dropped.
  int Run(const std::vector<std::string>& arguments, std::string& err) {
    const LinkedToolRun run = RunLinkedTool(arguments, "no\n");
    err = run.err;
    return run.status;
  }

  static quorbelix::testing::InstalledRuntime* runtime_;
  quorbelix::testing::ScratchDirectory scratch_;
  // Declared after `scratch_` because its initialiser uses that folder's path; members are built
  // in declaration order.
  quorbelix::testing::ScopedEnvironment data_home_{"XDG_DATA_HOME", scratch_.path().c_str()};
};

quorbelix::testing::InstalledRuntime* HostToolInputTest::runtime_ = nullptr;

TEST_F(HostToolInputTest, DamagedInputEndsWithOneLineOrRendersWithAWarningWhenAccepted) {
  WriteBytes(Path("huge.png"), OversizedPng());
  ASSERT_EQ(std::filesystem::file_size(Path("huge.png")), 370u);
  WriteBytes(Path("cut.jpg"), Truncated(Jpeg(Picture(10))));
  // Number 2 is left out, so the gap lies between existing frames rather than at an end.
  for (const int k : {0, 1, 3})
    ASSERT_TRUE(cv::imwrite(Path("gap_" + std::to_string(k) + ".png").string(), Picture(k)));
  WriteBytes(Path("jpg_0.jpg"), Jpeg(Picture(0)));
  // Only the middle picture is cut, so one good frame comes before the failure.
  WriteBytes(Path("jpg_1.jpg"), Truncated(Jpeg(Picture(1))));
  WriteBytes(Path("jpg_2.jpg"), Jpeg(Picture(2)));

  const std::string huge = Path("huge.png").string();
  const std::string cut = Path("cut.jpg").string();
  const std::string gap = Path("gap_%d.png").string();
  const std::string jpgs = Path("jpg_%d.jpg").string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string line;  // the error line (status 1), or the warning line
    int frames_written;
  };
  // Every case puts its output path third, where the loop below looks for it, and uses its own
  // letter, so files of one case are not counted for another.
  const Case cases[] = {
      {"oversized header",
       {huge, "-o", Path("a.png").string()},
       1,
       "quorbelix-host: The picture " + huge +
           " could not be decoded (OpenCV: pixels <= CV_IO_MAX_IMAGE_PIXELS).",
       0},
      {"missing middle frame",
       {gap, "-o", Path("b_%d.png").string()},
       1,
       "quorbelix-host: The sequence " + gap +
           " lacks frame 2 (gap_2.png) between its frames 0 and 3; --skip-missing-frames renders only the "
           "frames that exist.",
       0},
      {"missing middle frame skipped",
       {gap, "-o", Path("c_%d.png").string(), "--skip-missing-frames"},
       0,
       "quorbelix-host: warning: the sequence " + gap +
           " lacks frame 2 (gap_2.png) between its frames 0 and 3; only the 3 frames that exist are "
           "rendered.",
       3},
      {"truncated JPEG",
       {cut, "-o", Path("d.png").string()},
       1,
       "quorbelix-host: The picture " + cut +
           " is damaged: its JPEG data ends before the end of the image (--accept-damaged renders it as it "
           "is).",
       0},
      {"truncated JPEG accepted",
       {cut, "-o", Path("e.png").string(), "--accept-damaged"},
       0,
       "quorbelix-host: warning: the picture " + cut +
           " is damaged: its JPEG data ends before the end of the image; it is rendered as it is.",
       1},
      {"truncated JPEG in a sequence",
       {jpgs, "-o", Path("f_%d.png").string()},
       1,
       "quorbelix-host: The picture " + Path("jpg_1.jpg").string() +
           " is damaged: its JPEG data ends before the end of the image (--accept-damaged renders it as it "
           "is).",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    EXPECT_EQ(Run(c.arguments, err), c.status) << err;
    const std::vector<std::string> lines = Lines(err);
    // A failing run must end with the error line. If it wrote no frame, that line must also be the
    // only one; the damaged sequence writes one frame first, so earlier lines are allowed there. A
    // successful run may print its warning anywhere.
    if (c.status == 1) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.line);
      if (c.frames_written == 0) {
        EXPECT_EQ(lines.size(), 1u) << err;
      }
    } else {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << err;
    }
    const std::string output = c.arguments[2];
    int written = 0;
    // Numbers 0 to 3 span every input sequence. Files are counted, not matched by number, so the
    // skipped-gap case needs three outputs whichever of these numbers they bear.
    for (int k = 0; k < 4; ++k) {
      const std::filesystem::path file =
          output.find('%') == std::string::npos ? std::filesystem::path(output) : FrameFileName(output, k);
      written += std::filesystem::exists(file) ? 1 : 0;
      // An output without a pattern is one file; going on would count it four times.
      if (output.find('%') == std::string::npos) break;
    }
    EXPECT_EQ(written, c.frames_written);
  }
}

}  // namespace
}  // namespace quorbelix::host_sim
