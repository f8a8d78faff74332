/*
 * Creates the session a sub-agent or a workflow step runs in, and fails with an explanatory text
 * where no factory was configured. Both creating methods of the JSONL factory go through one
 * helper, which makes the directory, creates a session in it and reads the new id back; they
 * differ in the error texts they pass and in the cleanup a step does first. Failures come back as
 * internal errors, and no state is kept between calls.
 */
#include "tessel_runtime/spawn/factories.hpp"

#include <system_error>

#include "platform/file_replace.hpp"
#include "tessel_agent/session/jsonl.hpp"

namespace tessel_runtime::spawn {

using tessel_types::AgentError;

std::expected<std::shared_ptr<const tessel_types::ExecutionEnv>, AgentError> NoOpEnvFactory::create(
    const std::filesystem::path&) const {
  return std::unexpected(
      AgentError::Internal{"EnvFactory not set \u2014 call HarnessSubAgentSpawner::env_factory() before use"});
}

std::expected<CreatedSession, AgentError> NoOpSessionFactory::create(const std::filesystem::path&,
                                                                     const std::string&) const {
  return std::unexpected(
      AgentError::Internal{"SessionFactory not set \u2014 call HarnessSubAgentSpawner::session_factory() before use"});
}

namespace {

// What a failure says before the cause: whose session could not be created, or not read back.
struct SessionFailureTexts {
  std::string create;
  std::string read_metadata;
};

std::expected<CreatedSession, AgentError> create_jsonl_session(const std::filesystem::path& sessions_dir,
                                                               const std::string& model,
                                                               const SessionFailureTexts& texts) {
  std::error_code error;
  // A directory that exists already is no error, so children sharing it and steps that run again
  // pass. This overload reports through `error` instead of throwing.
  std::filesystem::create_directories(sessions_dir, error);
  if (error) return std::unexpected(AgentError::Internal{"failed to create session dir: " + platform::os_error_text(error)});

  tessel_agent::session::JsonlSessionRepo repo(sessions_dir);
  auto storage = repo.create(std::nullopt, model);
  if (!storage) return std::unexpected(AgentError::Internal{texts.create + storage.error().to_string()});
  // The id is read while `*storage` still holds the session; the return below moves the storage
  // away.
  auto metadata = (*storage)->metadata();
  if (!metadata) return std::unexpected(AgentError::Internal{texts.read_metadata + metadata.error().to_string()});
  return CreatedSession{std::move(*storage), std::move(metadata->id)};
}

}  // namespace

std::expected<CreatedSession, AgentError> JsonlSessionFactory::create(const std::filesystem::path& sessions_dir,
                                                                      const std::string& model) const {
  return create_jsonl_session(
      sessions_dir, model,
      SessionFailureTexts{"failed to create sub-agent session: ", "failed to read sub-agent session metadata: "});
}

std::expected<CreatedSession, AgentError> JsonlSessionFactory::create_step_session(
    const std::filesystem::path& sessions_dir, const std::string& model, const std::string& step_id) const {
  // A step that runs again opens its directory again: what writers of its earlier sessions (or
  // of their sub-agents) killed on the way left behind goes first.
  tessel_agent::session::remove_stale_session_temporaries(sessions_dir);
  // Ends in a colon and a space so that the cause can follow: step "build" in "/tmp/s" gives
  // "failed to create the session of step 'build' in '/tmp/s': " and then the error's text.
  const std::string whose = "step '" + step_id + "' in '" + sessions_dir.string() + "': ";
  return create_jsonl_session(sessions_dir, model,
                              SessionFailureTexts{"failed to create the session of " + whose,
                                                  "failed to read the session metadata of " + whose});
}

}  // namespace tessel_runtime::spawn
