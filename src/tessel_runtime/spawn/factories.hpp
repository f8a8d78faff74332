#pragma once
// What the sub-agent spawner asks for each child: an execution environment for its working
// directory (`EnvFactory`) and a fresh session whose id becomes the child's agent id
// (`SessionFactory`). The no-op factories fail every call with a text naming the setter to use;
// `JsonlSessionFactory` creates each child's session on disk under the sessions directory.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "tessel_agent/session/storage.hpp"
#include "tessel_types/env.hpp"
#include "tessel_types/errors.hpp"

namespace tessel_runtime::spawn {

class EnvFactory {
 public:
  virtual ~EnvFactory() = default;
  // Does not wait.
  virtual std::expected<std::shared_ptr<const tessel_types::ExecutionEnv>, tessel_types::AgentError> create(
      const std::filesystem::path& working_dir) const = 0;
};

// A child's session and its id.
struct CreatedSession {
  std::shared_ptr<tessel_agent::session::SessionStorage> storage;
  std::string session_id;
};

class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  // May block (file input and output).
  virtual std::expected<CreatedSession, tessel_types::AgentError> create(const std::filesystem::path& sessions_dir,
                                                                         const std::string& model) const = 0;
  // The same for the session of a workflow step's own agent rather than a child's, so that a
  // failure can say whose session it was; by default exactly `create`.
  virtual std::expected<CreatedSession, tessel_types::AgentError> create_step_session(
      const std::filesystem::path& sessions_dir, const std::string& model, const std::string& step_id) const {
    (void)step_id;
    return create(sessions_dir, model);
  }
};

// Fails with Internal("EnvFactory not set — call HarnessSubAgentSpawner::env_factory() before use").
class NoOpEnvFactory final : public EnvFactory {
 public:
  std::expected<std::shared_ptr<const tessel_types::ExecutionEnv>, tessel_types::AgentError> create(
      const std::filesystem::path& working_dir) const override;
};

// Fails with Internal("SessionFactory not set — call HarnessSubAgentSpawner::session_factory() before use").
class NoOpSessionFactory final : public SessionFactory {
 public:
  std::expected<CreatedSession, tessel_types::AgentError> create(const std::filesystem::path& sessions_dir,
                                                                 const std::string& model) const override;
};

// Creates the sessions directory (with its parents), then `<sessions_dir>/<uuid v7>/` through a
// repository of its own per call, so children share nothing but the directory. Failures:
// "failed to create session dir: {}", "failed to create sub-agent session: {}",
// "failed to read sub-agent session metadata: {}", each an internal error; for a step's own
// session the last two name the step and the directory instead: "failed to create the session of
// step '{}' in '{}': {}", "failed to read the session metadata of step '{}' in '{}': {}". A step's
// directory that exists already (the step runs again) first loses the temporary files that killed
// writers of its sessions left there.
class JsonlSessionFactory final : public SessionFactory {
 public:
  std::expected<CreatedSession, tessel_types::AgentError> create(const std::filesystem::path& sessions_dir,
                                                                 const std::string& model) const override;
  std::expected<CreatedSession, tessel_types::AgentError> create_step_session(
      const std::filesystem::path& sessions_dir, const std::string& model, const std::string& step_id) const override;
};

}  // namespace tessel_runtime::spawn
