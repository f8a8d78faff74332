/*
 * Stands in where no real environment exists, so code holding an ExecutionEnv can call it without
 * a null check. The file and shell operations ignore their arguments and return the one error
 * built by not_available, while working_dir and cleanup succeed. Nothing here changes after
 * construction, so concurrent calls need no lock.
 */
#include "tessel_types/env.hpp"

namespace tessel_types {

namespace {

// Returns std::unexpected rather than a full result, because that converts to EnvResult of
// whatever value type the calling operation has.
std::unexpected<EnvError> not_available() {
  return std::unexpected(EnvError(EnvError::Other{"execution environment is not available"}));
}

}  // namespace

// The reference points into this object and is valid only as long as it lives.
const std::filesystem::path& UnsupportedEnv::working_dir() const { return working_dir_; }

EnvResult<std::string> UnsupportedEnv::read_text_file(const std::filesystem::path&,
                                                      const platform::CancellationToken&) const {
  return not_available();
}

EnvResult<std::vector<std::string>> UnsupportedEnv::read_text_lines(const std::filesystem::path&,
                                                                    std::optional<std::size_t>,
                                                                    const platform::CancellationToken&) const {
  return not_available();
}

EnvResult<std::vector<std::uint8_t>> UnsupportedEnv::read_binary_file(const std::filesystem::path&,
                                                                      const platform::CancellationToken&) const {
  return not_available();
}

EnvResult<void> UnsupportedEnv::write_file(const std::filesystem::path&, std::string_view,
                                           const platform::CancellationToken&) const {
  return not_available();
}

// The change callback is not called, so a caller must not count on its side effects.
EnvResult<void> UnsupportedEnv::change_text_file(const std::filesystem::path&, const TextChange&,
                                                 const platform::CancellationToken&) const {
  return not_available();
}

EnvResult<void> UnsupportedEnv::append_file(const std::filesystem::path&, std::string_view,
                                            const platform::CancellationToken&) const {
  return not_available();
}

EnvResult<FileInfo> UnsupportedEnv::file_info(const std::filesystem::path&, const platform::CancellationToken&) const {
  return not_available();
}

EnvResult<std::vector<FileInfo>> UnsupportedEnv::list_dir(const std::filesystem::path&,
                                                          const platform::CancellationToken&) const {
  return not_available();
}

// Fails instead of answering false, so a caller can tell "cannot look" from "not there".
EnvResult<bool> UnsupportedEnv::exists(const std::filesystem::path&, const platform::CancellationToken&) const {
  return not_available();
}

EnvResult<void> UnsupportedEnv::create_dir(const std::filesystem::path&, bool, const platform::CancellationToken&) const {
  return not_available();
}

// Even with missing_ok set this is an error, since the path is not looked at.
EnvResult<void> UnsupportedEnv::remove(const std::filesystem::path&, bool, bool,
                                       const platform::CancellationToken&) const {
  return not_available();
}

EnvResult<std::filesystem::path> UnsupportedEnv::create_temp_dir(std::string_view) const { return not_available(); }

// No output callback runs, and the error is neither Aborted nor ShellFailed, so it cannot be
// mistaken for a command that was started.
EnvResult<ShellOutput> UnsupportedEnv::execute_shell(std::string_view, ShellOptions) const { return not_available(); }

// Nothing is held, so there is nothing to release and shutdown code sees success, also when it
// calls this repeatedly.
EnvResult<void> UnsupportedEnv::cleanup() const { return {}; }

}  // namespace tessel_types
