/*
 * Reads the clip's file name through the host's utility suite, turns it into a path and, when the
 * caller wants a graph record or the name has no root directory, replaces that path with the one
 * found by walking the sequence graph. The name is read first in both cases, so a clip whose name
 * cannot be read yields an empty path without a graph walk. Two process-wide atomics limit the
 * log: one holds the last graph status so that only changes are written, the other lets the
 * summary line through once.
 */
#include "host/adobe/shared/premiere_media_path.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/diagnostic_log.h"
#include "host/adobe/host_access/suite_scope.h"
#include "rights/source_keys.h"

namespace quorbelix::adobe {
namespace {

constexpr std::size_t kFileNameBufferBytes = 32768;

std::atomic<int> g_last_graph_status{-1};
std::atomic<bool> g_lookup_line_written{false};

void LookupFailed(const char* kind, long error) {
  WriteDiagnosticLogLine(std::string("adobe source lookup ") + kind + "=" + std::to_string(error));
}

// The host's file name of the clip as UTF-8; nothing when it cannot be read.
std::optional<std::string> ClipFileName(const PF_InData* in_data) {
  PrSDKString name{};
  {
    SuiteScope<PF_UtilitySuite> utility(in_data, kPFUtilitySuite, kPFUtilitySuiteVersion11);
    if (!utility || utility->GetClipFileName == nullptr) {
      LookupFailed("file_error", PF_Err_INVALID_CALLBACK);
      return std::nullopt;
    }
    const PF_Err error = utility->GetClipFileName(in_data->effect_ref, &name);
    if (error != PF_Err_NONE) {
      LookupFailed("file_error", error);
      return std::nullopt;
    }
    utility.SetSucceeded(true);
  }
  SuiteScope<PrSDKStringSuite1> strings(in_data, kPrSDKStringSuite, kPrSDKStringSuiteVersion1);
  if (!strings) return std::nullopt;
  // Filled with a non-zero byte so that a zero found below was written by the copy; a name left
  // without its terminator is then noticed.
  std::vector<A_u_char> buffer(kFileNameBufferBytes, 0x7F);
  A_u_long size = kFileNameBufferBytes;
  const prSuiteError error = strings->CopyToUTF8String == nullptr
                                 ? suiteError_Fail
                                 : strings->CopyToUTF8String(&name, buffer.data(), &size);
  // Disposed before the result is judged, so the failing return below releases the string too.
  if (strings->DisposeString != nullptr) strings->DisposeString(&name);
  // A zero in the first byte is an empty name and fails like a missing terminator.
  const void* zero = std::memchr(buffer.data(), 0, buffer.size());
  if (error != suiteError_NoError || size < 1 || size > kFileNameBufferBytes || zero == nullptr ||
      zero == buffer.data()) {
    LookupFailed("string_error", error);
    return std::nullopt;
  }
  strings.SetSucceeded(true);
  return std::string(reinterpret_cast<const char*>(buffer.data()));
}

}  // namespace

std::filesystem::path QueryMediaPath(const PF_InData* in_data, PremiereGraphSource* graph,
                                     ProductionEffectState* state, bool read_instance_data, bool want_clock,
                                     bool current_segment_only) {
  if (in_data == nullptr || in_data->pica_basicP == nullptr) {
    LookupFailed("file_error", PF_Err_INVALID_CALLBACK);
    return {};
  }
  const auto text = ClipFileName(in_data);
  if (!text) return {};
  std::filesystem::path path(*text);
  // A caller that wants the record gets the walk even for an absolute name, and the walk's answer
  // replaces that name: with no graph available the path becomes empty.
  if (graph != nullptr || !path.has_root_directory()) {
    PremiereGraphQuery query;
    query.media_path = path;
    query.state = state;
    query.read_instance_data = read_instance_data;
    query.want_clock = want_clock;
    query.current_segment_only = current_segment_only;
    PremiereGraphSource source = QueryPremiereGraphSource(in_data, query);
    path = source.graph_available ? source.observed_media_path : std::filesystem::path();
    // 0 is no graph, 1 a graph without a media path, 2 a graph with one. The stored status starts
    // at -1, so the first walk writes a line; walks giving 2, 2, 0 write two.
    const int status = !source.graph_available ? 0 : source.observed_media_path.empty() ? 1 : 2;
    if (g_last_graph_status.exchange(status) != status) {
      WriteDiagnosticLogLine("adobe source graph status=" + std::to_string(status));
    }
    // Moved last, because the path and the status above are read from the record.
    if (graph != nullptr) *graph = std::move(source);
  }
  if (!g_lookup_line_written.exchange(true)) {
    std::string locator;
    const auto status = rights::ResolveRegularFileLocator(path.string(), locator);
    WriteDiagnosticLogLine("adobe source lookup bytes=" + std::to_string(text->size()) +
                           " absolute=" + (path.has_root_directory() ? "true" : "false") +
                           " locator=" + rights::ToString(status));
  }
  return path;
}

}  // namespace quorbelix::adobe
