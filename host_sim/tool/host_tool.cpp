#include "host_sim/tool/host_tool.h"

#include <istream>
#include <optional>
#include <ostream>
#include <sstream>

#include "core/platform.h"
#include "host_sim/tool/ae_session.h"
#include "host_sim/tool/command_line.h"
#include "host_sim/tool/frame_writer.h"
#include "host_sim/tool/media.h"
#include "host_sim/tool/premiere_session.h"
#include "host_sim/tool/progress.h"
#include "host_sim/tool/run_log.h"
#include "host_sim/tool/write_queue.h"

namespace quorbelix::host_sim {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kRefused = 2;

int Fail(std::ostream& err, const std::string& sentence, int status = kFailed) {
  err << "quorbelix-host: " << sentence << "\n";
  err.flush();
  return status;
}

// Says once, before rendering, when an output keeps less depth than the render has.
void NoteShallowerOutput(const FrameWriter& writer, MediaKind kind, int render_bits, std::ostream& err) {
  const int written = WrittenBitsPerChannel(writer.FileOf(0), kind, render_bits);
  if (written >= render_bits) return;
  const std::string what = kind == MediaKind::kVideo ? "a video" : writer.FileOf(0).filename().string();
  err << "quorbelix-host: " << what << " holds at most " << written << " bits per channel, so the "
      << render_bits << "-bit frames are written at " << written << " bits.\n";
}

// Everything after the command line: the input opened, the effect's session started and set up,
// every frame rendered and written, the session ended (so the diagnostic log is written out).
int RenderClip(const HostCommandLine& line, const ModuleLoader& load, const ToolStreams& streams,
               std::size_t write_queue_frames) {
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
  const int render_bits = line.host == ToolHost::kAfterEffects ? line.bits_per_channel : 8;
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
  if (!certified && !line.quiet) {
    streams.err << "quorbelix-host: the source is not certified, so its frames are written unchanged.\n";
  }

  std::optional<FrameWriter> output;
  std::optional<FrameWriter> before_after;
  if (!line.output.empty()) output.emplace(line.output, line.kind, reader->frames_per_second());
  if (!line.before_after.empty())
    before_after.emplace(line.before_after, line.kind, reader->frames_per_second());
  if (!line.quiet) {
    if (output) NoteShallowerOutput(*output, line.kind, render_bits, streams.err);
    if (before_after) NoteShallowerOutput(*before_after, line.kind, render_bits, streams.err);
  }
  // Declared after the writers, so that its thread is joined before they go.
  WriteQueue writes(write_queue_frames);
  // A failure after a frame was handed to the writes: the earlier frames are written first, and a
  // write that failed came before it.
  const auto fail = [&](const std::string& sentence) {
    const Status written = writes.Drain();
    return Fail(streams.err, written.ok() ? sentence : written.message);
  };
  Progress progress(streams.err, reader->frame_count(), line.quiet);
  int frames = 0;
  for (;;) {
    if (Status written = writes.failure(); !written.ok()) return Fail(streams.err, written.message);
    cv::Mat source;
    cv::Mat edited;
    bool done = false;
    if (Status read = reader->Next(source, done); !read.ok()) return fail(read.message);
    if (done) break;
    if (Status rendered = session->RenderFrame(frames, source, edited); !rendered.ok()) {
      return fail(rendered.message);
    }
    // A neighbour the effect asked for may have been unreadable: the clip is damaged there.
    if (Status neighbours = reader->first_failure(); !neighbours.ok()) return fail(neighbours.message);
    warn_of_damage();
    if (output || before_after) {
      // The job owns the frames it writes, so they go on the writer's thread after its last read
      // (a frame's reference count is an atomic of OpenCV's, which the thread sanitizer cannot
      // see). The edited frame is this frame's own; the source's pixels are the reader's cached
      // ones, so the before-and-after picture takes a copy.
      cv::Mat before = before_after ? source.clone() : cv::Mat();
      Status handed = writes.Add(
          [&output, &before_after, source = std::move(before), edited = std::move(edited)]() -> Status {
            if (output) {
              if (Status written = output->Write(edited); !written.ok()) return written;
            }
            if (!before_after) return Status::Ok();
            cv::Mat both;
            if (Status joined = SideBySide(source, edited, both); !joined.ok()) return joined;
            return before_after->Write(both);
          });
      if (!handed.ok()) return fail(handed.message);
    }
    // The last frame's time, and the run's, include the writes still under way.
    if (++frames == reader->frame_count()) {
      if (Status written = writes.Drain(); !written.ok()) return Fail(streams.err, written.message);
    }
    progress.FrameDone(frames);
  }
  if (Status written = writes.Drain(); !written.ok()) return Fail(streams.err, written.message);
  for (std::optional<FrameWriter>* writer : {&output, &before_after}) {
    if (!*writer) continue;
    if (Status closed = (*writer)->Close(); !closed.ok()) return Fail(streams.err, closed.message);
  }
  const std::vector<std::string> problems = session->Finish();
  if (line.quiet) return kDone;
  for (const std::string& problem : problems) {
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

}  // namespace

int RunHostTool(const std::vector<std::string>& arguments, const ModuleLoader& load,
                const ToolStreams& streams, std::size_t write_queue_frames) {
  HostCommandLine line;
  if (Status parsed = ParseHostCommandLine(arguments, line); !parsed.ok()) {
    return Fail(streams.err, parsed.message, kRefused);
  }
  if (line.help) {
    streams.out << HostUsage();
    return kDone;
  }
  // The log's lines of a failed run are the ones most wanted, so they are copied whatever the
  // render's outcome.
  std::optional<RunLogExcerpt> excerpt;
  if (!line.log.empty()) excerpt.emplace(UserLogFile());
  const int status = RenderClip(line, load, streams, write_queue_frames);
  if (excerpt) {
    std::string text;
    Status copied = excerpt->Read(text);
    if (copied.ok()) copied = WriteFileWhole(line.log, text);
    if (!copied.ok()) return status != kDone ? status : Fail(streams.err, copied.message);
  }
  return status;
}

}  // namespace quorbelix::host_sim
