#pragma once
// The reader of the offline viewer: session directories on disk into viewer data. It only reads
// (no locks, no repairs) and does not go through the session store, so a session the store would
// refuse in part still shows with every entry as it stands in the file.
//
//   auto data = session_viewer::read_sessions("sessions");  // a sessions root or one session
//   if (!data) std::cerr << data.error().message();          // e.g. "canonicalize root"
//
// Under a sessions root, a session that fails to read is left out and one line
// "warning: skip session {dir}: {message}" goes to standard error. An entry line that cannot be
// read is left out of its session with the line "warning: skip {file} line {n}: {cause}".

#include <expected>
#include <filesystem>
#include <string>

#include "session_viewer/viewer_data.hpp"

namespace session_viewer {

// Why a read failed: the message the reader shows, and the system or JSON error beneath it.
class ReadError {
 public:
  ReadError(std::string message, std::string cause, bool names_path)
      : message_(std::move(message)), cause_(std::move(cause)), names_path_(names_path) {}

  // The outermost message only, e.g. "parse meta.json in /data/s1".
  const std::string& message() const { return message_; }
  // The underlying error's text; empty when the message is the system error's own text.
  const std::string& cause() const { return cause_; }
  // Whether the message names the path it is about; "canonicalize root" does not, as the root
  // given could not be made a path to show.
  bool names_path() const { return names_path_; }

 private:
  std::string message_;
  std::string cause_;
  bool names_path_ = false;
};

// `dir` is a sessions root (each direct subdirectory holding `meta.json` or `entries.jsonl` is a
// session) or one session directory (it holds one of them itself). A session of a root that fails,
// its `meta.json` missing included, is left out with a warning on standard error. Sessions come
// newest `updated_at` first; equal times keep the directory's listing order. Blocking file reads
// on the calling thread.
std::expected<ViewerData, ReadError> read_sessions(const std::filesystem::path& dir);

// One session directory: its metadata, every readable entry of `entries.jsonl` (none when the
// file is missing), a branch per leaf and the position of the active entry.
std::expected<SessionData, ReadError> read_one_session(const std::filesystem::path& dir);

}  // namespace session_viewer
