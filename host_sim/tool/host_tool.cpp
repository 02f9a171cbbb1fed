#include "host_sim/tool/host_tool.h"

#include <chrono>
#include <iomanip>
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>

#include "host_sim/tool/ae_session.h"
#include "host_sim/tool/command_line.h"
#include "host_sim/tool/media.h"
#include "host_sim/tool/premiere_session.h"

namespace quorbelix::host_sim {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kRefused = 2;

using Clock = std::chrono::steady_clock;

int Fail(std::ostream& err, const std::string& sentence, int status = kFailed) {
  err << "quorbelix-host: " << sentence << "\n";
  err.flush();
  return status;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One progress line for the first and the last frame, and at most one a second between them.
class Progress {
 public:
  Progress(std::ostream& err, int total) : err_(err), total_(total) {
    // The first frame also loads the model set, which takes a while.
    err_ << "quorbelix-host: rendering " << (total_ > 0 ? std::to_string(total_) : "the") << " frame(s)\n";
    err_.flush();
  }
  void Done(int frame) {
    const bool last = total_ > 0 && frame == total_;
    if (frame != 1 && !last && SecondsSince(shown_) < 1.0) return;
    shown_ = Clock::now();
    err_ << "quorbelix-host: rendered frame " << frame;
    if (total_ > 0) err_ << " of " << total_;
    err_ << std::fixed << std::setprecision(1) << " (" << SecondsSince(start_) << " s)\n";
    err_.flush();
  }

 private:
  std::ostream& err_;
  int total_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point shown_ = start_;
};

}  // namespace

int RunHostTool(const std::vector<std::string>& arguments, const ModuleLoader& load,
                const ToolStreams& streams) {
  HostCommandLine line;
  if (Status parsed = ParseHostCommandLine(arguments, line); !parsed.ok()) {
    return Fail(streams.err, parsed.message, kRefused);
  }
  if (line.help) {
    streams.out << HostUsage();
    return kDone;
  }

  std::shared_ptr<FrameReader> reader;
  if (Status opened =
          FrameReader::Open(line.input, line.kind, {line.skip_missing_frames, line.accept_damaged}, reader);
      !opened.ok()) {
    return Fail(streams.err, opened.message);
  }
  const auto warn_of_damage = [&] {
    for (const std::string& warning : reader->TakeWarnings()) {
      streams.err << "quorbelix-host: warning: " << warning << "\n";
    }
  };
  warn_of_damage();
  std::unique_ptr<PluginModule> module;
  if (Status loaded = load(module); !loaded.ok()) {
    return Fail(streams.err, "The effect module could not be loaded: " + loaded.message);
  }

  // With --certify-yes the statement is still printed; the answer comes from here.
  std::istringstream yes("yes\n");
  std::istream& answers = line.certify_yes ? static_cast<std::istream&>(yes) : streams.in;
  ClipDescription clip{reader->media_file(),  reader->size(),        reader->frames_per_second(),
                       reader->frame_count(), reader->frame_files(), reader};
  std::unique_ptr<EffectSession> session;
  Status started;
  if (line.host == ToolHost::kAfterEffects) {
    std::unique_ptr<AfterEffectsSession> after_effects;
    started = AfterEffectsSession::Start(std::move(module), clip, line.controls, line.bits_per_channel,
                                         answers, streams.out, after_effects);
    session = std::move(after_effects);
  } else {
    std::unique_ptr<PremiereSession> premiere;
    started = PremiereSession::Start(std::move(module), clip, line.controls, answers, streams.out, premiere);
    session = std::move(premiere);
  }
  if (!started.ok()) return Fail(streams.err, started.message);
  if (line.certify_yes) {
    streams.out << "quorbelix-host: --certify-yes answers the certification below with \"yes\".\n";
  }
  bool certified = false;
  if (Status setup = session->RunSetup(certified); !setup.ok()) return Fail(streams.err, setup.message);
  if (!certified) {
    streams.err << "quorbelix-host: the source is not certified, so its frames are written unchanged.\n";
  }

  std::optional<FrameWriter> output;
  std::optional<FrameWriter> before_after;
  if (!line.output.empty()) output.emplace(line.output, line.kind, reader->frames_per_second());
  if (!line.before_after.empty())
    before_after.emplace(line.before_after, line.kind, reader->frames_per_second());
  Progress progress(streams.err, reader->frame_count());
  int frames = 0;
  for (;;) {
    cv::Mat source;
    cv::Mat edited;
    bool done = false;
    if (Status read = reader->Next(source, done); !read.ok()) return Fail(streams.err, read.message);
    if (done) break;
    if (Status rendered = session->RenderFrame(frames, source, edited); !rendered.ok()) {
      return Fail(streams.err, rendered.message);
    }
    // A neighbour the effect asked for may have been unreadable: the clip is damaged there.
    if (Status neighbours = reader->first_failure(); !neighbours.ok())
      return Fail(streams.err, neighbours.message);
    warn_of_damage();
    if (output) {
      if (Status written = output->Write(edited); !written.ok()) return Fail(streams.err, written.message);
    }
    if (before_after) {
      if (Status written = before_after->Write(SideBySide(source, edited)); !written.ok()) {
        return Fail(streams.err, written.message);
      }
    }
    progress.Done(++frames);
  }
  if (output) output->Close();
  if (before_after) before_after->Close();
  for (const std::string& problem : session->Finish()) {
    streams.err << "quorbelix-host: warning: the host found " << problem << "\n";
  }

  const auto where = [&](const FrameWriter& writer) {
    return line.kind == MediaKind::kSequence && frames > 1
               ? writer.FileOf(0).string() + " ... " + writer.FileOf(frames - 1).filename().string()
               : writer.path().string();
  };
  if (output) streams.out << "quorbelix-host: wrote " << frames << " frame(s) to " << where(*output) << "\n";
  if (before_after) streams.out << "quorbelix-host: before/after: " << where(*before_after) << "\n";
  streams.out.flush();
  return kDone;
}

}  // namespace quorbelix::host_sim
