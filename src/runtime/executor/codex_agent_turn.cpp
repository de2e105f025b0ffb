/*
 * Carries a run through one Codex turn, from its stored configuration to either a finished job or
 * a run left waiting for an approval. run_agent_sdk_turn subscribes, obtains the Codex thread,
 * starts or resumes the turn, and then hands control to the message loop, which calls back into
 * lambdas set up here. Those lambdas share one CodexStreamOutput, which gathers what the user sees
 * and later supplies the final message. The database is the authority on the run's state: it is
 * read again after the loop to decide whether there is anything to finalize.
 */
#include "runtime/executor/codex_agent_turn.h"

#include <fmt/format.h>

#include "json/members.h"
#include "runtime/executor/prompt_injection.h"
#include "runtime/store/output_items.h"
#include "runtime/store/runtime_transaction.h"
#include "runtime/store/thread_context_items.h"
#include "runtime/streaming/streaming_output.h"
#include "util/text.h"
#include "util/time.h"

namespace zarvo::runtime::executor {

namespace {

using Step = std::expected<void, std::string>;

// Makes an owning copy, since trim_unicode gives a view into the text it was passed.
std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

// The Codex thread of the run's app thread: the stored one when its settings
// still hold and Codex still knows it, else a new one, recorded.
std::expected<std::string, std::string> codex_thread(CodexClient& client, const store::RunRecord& run,
                                                     const CodexThreadConfig& config,
                                                     const std::optional<std::string>& instructions) {
  // run.thread_id is dereferenced without a check in this function, so a caller must have ruled
  // out an empty one, as run_agent_sdk_turn does.
  auto db = store::open_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  auto session = store::get_agent_sdk_session(*db, CODEX_SDK_ID, *run.thread_id);
  if (!session) {
    return std::unexpected(
        fmt::format("failed to load Codex session for thread {}: {}", *run.thread_id, session.error().text()));
  }
  const json::Json params = build_codex_thread_params(config, instructions);
  // When the stored session does not match the present settings, no resume is tried and the code
  // goes straight to a new thread.
  if (*session && codex_session_matches(**session, config)) {
    // A copy, so that the resume members stay out of params, which thread/start below may still
    // need.
    json::Json resume = params;
    resume["threadId"] = (*session)->external_thread_id;
    resume["excludeTurns"] = true;
    // A thread Codex no longer knows is replaced by a new one below.
    if (client.request("thread/resume", resume)) return (*session)->external_thread_id;
  }
  auto started = client.request("thread/start", params);
  if (!started) return std::unexpected(started.error());
  // Each level is tested with contains before it is indexed, because indexing a missing key of a
  // non-const JSON object would insert it, and the response is stored whole further down. The
  // pointer refers into started, so started must stay unmoved until the id has been returned.
  const json::Json* id = started->is_object() && started->contains("thread") && (*started)["thread"].is_object() &&
                                 (*started)["thread"].contains("id")
                             ? &(*started)["thread"]["id"]
                             : nullptr;
  // Checked before anything is written, so a response without a usable id leaves no session row
  // behind.
  if (!id || !id->is_string()) return std::unexpected(std::string("Codex thread/start response missing thread.id"));
  const std::string now = util::now_rfc3339();
  // The values are given by position and must follow the order of the struct's fields. The last
  // two are both the present time, and the thread id is the one Codex has just issued.
  store::NewAgentSdkSession row{store::new_runtime_id("ags"),
                                std::string(CODEX_SDK_ID),
                                *run.thread_id,
                                id->get<std::string>(),
                                config.model,
                                config.cwd,
                                json::Json{{"codexThread", *started},
                                           {"config",
                                            {{"model", config.model},
                                             {"cwd", config.cwd},
                                             {"approvalPolicy", config.approval_policy},
                                             {"sandbox", config.sandbox}}}},
                                now,
                                now};
  // A failed write ends the turn although the thread already exists at Codex: without the mapping,
  // a later turn could not find it to resume.
  if (auto stored = store::upsert_agent_sdk_session(*db, row); !stored) {
    return std::unexpected(fmt::format("failed to persist Codex session mapping: {}", stored.error().text()));
  }
  return id->get<std::string>();
}

// A run without an initiating message is an error, as is a message that cannot be loaded. A
// message that was loaded but has no content gives JSON null instead.
std::expected<json::Json, std::string> initiating_content(const store::RunRecord& run) {
  if (!run.initiating_message_id) return std::unexpected(fmt::format("agent_sdk run {} has no initiating message", run.id));
  auto db = store::open_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  auto item = store::get_output_item(*db, *run.initiating_message_id);
  if (!item) {
    return std::unexpected(fmt::format("failed to load agent_sdk input message {}: {}", *run.initiating_message_id,
                                       item.error().text()));
  }
  return item->content.value_or(json::Json());
}

// A payload without "streamOutputItemId" means that no message was recorded for the wait, so the
// stream is left as it is and that counts as success. An id that is present but cannot be loaded
// fails the turn.
Step hydrate(CodexStreamOutput& stream, const CodexResumeContext& resume) {
  auto id = json::string_member(resume.payload, "streamOutputItemId");
  if (!id) return {};
  auto db = store::open_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  auto item = store::get_output_item(*db, *id);
  if (!item) return std::unexpected(fmt::format("failed to hydrate Codex stream output item {}: {}", *id, item.error().text()));
  stream.hydrate(*id, item->content.value_or(json::Json()));
  return {};
}

// The wait remembers which streaming message shows its approval, so that a
// resumed turn continues that message.
Step record_wait_stream_item(const std::string& wait_id, json::Json payload, const CodexStreamOutput& stream) {
  // Nothing is written when the stream has no item yet or the payload cannot take a member. The
  // payload is a private copy, passed on whole with the item id added.
  auto item = stream.item_id();
  if (!item || !payload.is_object()) return {};
  payload["streamOutputItemId"] = *item;
  auto db = store::open_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  if (auto r = store::update_wait_request_payload(*db, wait_id, payload); !r) {
    return std::unexpected(fmt::format("failed to update Codex wait stream payload: {}", r.error().text()));
  }
  return {};
}

}  // namespace

// A "promptAssembly" object takes precedence over the plain "system" text: once it is there,
// "system" is not consulted, even if the assembly yields nothing. Blank texts count as absent, so
// the result is either empty or has visible content.
std::optional<std::string> build_codex_developer_instructions(const json::Json& snapshot) {
  const json::Json* assembly =
      snapshot.is_object() && snapshot.contains("promptAssembly") && snapshot["promptAssembly"].is_object()
          ? &snapshot["promptAssembly"]
          : nullptr;
  if (!assembly) {
    auto system = json::string_member(snapshot, "system");
    if (!system || util::trim_unicode(*system).empty()) return std::nullopt;
    return trimmed(*system);
  }
  std::vector<std::string> pieces;
  // Taken from the raw JSON, so the static text is still used when the assembly as a whole cannot
  // be read just below.
  if (auto stat = json::string_member(*assembly, "staticSystem"); stat && !util::trim_unicode(*stat).empty()) {
    pieces.push_back(trimmed(*stat));
  }
  // The same tagged parts the model calls of other back ends get.
  if (auto read = json::read<store::RuntimePromptAssembly>(*assembly)) {
    if (auto stable = render_stable_context_parts(*read)) pieces.push_back(std::move(*stable));
  }
  if (pieces.empty()) return std::nullopt;
  std::string out;
  // The separator goes in front of each piece but the first: "A" and "B" give "A", a blank line,
  // then "B".
  for (const auto& p : pieces) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

// The prefix is optional context, so an assembly that cannot be read is treated like a missing one
// and the turn goes on without it.
std::optional<std::string> render_codex_user_prefix(const json::Json& snapshot) {
  if (!snapshot.is_object() || !snapshot.contains("promptAssembly")) return std::nullopt;
  auto assembly = json::read<store::RuntimePromptAssembly>(snapshot["promptAssembly"]);
  if (!assembly) return std::nullopt;
  auto rendered = render_current_user_context(*assembly);
  if (!rendered) return std::nullopt;
  auto prefix = trimmed(*rendered);
  if (prefix.empty()) return std::nullopt;
  return prefix;
}

// Success does not imply a finished run: the call also succeeds when the run was left waiting for
// an approval, or was ended elsewhere in the meantime. Failures come back as text and no finalize
// step is attempted for them here.
std::expected<void, std::string> run_agent_sdk_turn(CodexClient& client, const CodexTurnInput& input,
                                                    const CodexTurnSteps& steps) {
  const auto& run = input.run;
  const json::Json& snapshot = run.config_snapshot;
  // A snapshot that names no SDK is taken as a Codex one; any other name is refused before Codex
  // or the database is touched.
  const std::string sdk = json::string_member(snapshot, "sdk").value_or(std::string(CODEX_SDK_ID));
  if (sdk != CODEX_SDK_ID) return std::unexpected(fmt::format("unsupported agent SDK backend `{}`", sdk));
  // The same job in the form that streaming and finalizing expect. The fields are positional, so
  // their order matters.
  const streaming::ClaimedJob claim{input.job.job_id, input.job.run_id,    input.job.attempt_id,
                                    input.job.worker_id, input.job.thread_id, input.job.kind};
  // The default writer holds claim and run by reference. Both last until this function returns,
  // which is as long as the stream that uses them.
  CodexSync sync = steps.sync ? steps.sync
                              : CodexSync([&](const std::optional<std::string>& id,
                                              const std::vector<streaming::StreamingBlock>& blocks) {
                                  return streaming::sync_streaming_output_item(claim, run, id, blocks);
                                });
  CodexStreamOutput stream(sync);
  // Has to stay ahead of codex_thread, which dereferences the thread id.
  if (!run.thread_id) return std::unexpected(fmt::format("agent_sdk run {} has no thread_id", run.id));
  auto config = resolve_codex_thread_config(snapshot, input.folders);
  if (!config) return std::unexpected(config.error());
  const auto instructions = build_codex_developer_instructions(snapshot);
  const auto user_prefix = render_codex_user_prefix(snapshot);
  // Subscribed before any request, so no message of the turn is missed.
  auto subscription = client.subscribe();
  auto thread_id = codex_thread(client, run, *config, instructions);
  if (!thread_id) return std::unexpected(thread_id.error());

  // The callbacks capture locals by reference, so loop must not be kept beyond this call.
  CodexLoopSteps loop;
  loop.handle_notification = [&](const json::Json& m) { return stream.handle_notification(m); };
  loop.complete_file_changes = [&] { return stream.complete_file_changes(); };
  loop.create_wait = [&](const json::Json& m) -> Step {
    // The message shown so far is named in the wait as it is made: written
    // after the commit, a decision taken at once was resumed without it.
    const auto shown_item = stream.item_id();
    auto wait = runtime_agent_sdk_create_wait(input.job, run, m, shown_item);
    if (!wait) return std::unexpected(wait.error());
    // Losing the job to a cancel or a reclaim is an outcome of the wait, not an error of it. It is
    // turned into the CODEX_CANCELLED text here, which ends the callback before any approval is
    // shown.
    if (wait->outcome == CodexWaitOutcome::Cancelled) return std::unexpected(std::string(CODEX_CANCELLED));
    // Dereferenced below without a check: the wait was created from this same message with this
    // same reader, and would have failed above if it could not be read.
    auto request = read_codex_approval_request(m);
    const json::Json params = m.is_object() ? m.value("params", json::Json::object()) : json::Json::object();
    if (auto shown = stream.show_approval(request->method, params, wait->wait_id, request->identity, request->title);
        !shown) {
      return shown;
    }
    // The wait already names this message, so a second write is not needed. If nothing was shown
    // before, shown_item was empty and showing the approval may have created a message; its id is
    // then added to the wait.
    if (shown_item && stream.item_id() == shown_item) return {};
    return record_wait_stream_item(wait->wait_id, wait->payload, stream);
  };
  loop.interrupt = [&](const json::Json& params, std::chrono::milliseconds limit) {
    // Best effort: the run is cancelled whatever Codex answers, and a silent
    // app-server delays it by `limit` at most.
    (void)client.request("turn/interrupt", params, limit);
  };

  // The turn id is not known yet. It comes from the wait's payload on a resume, and from the
  // turn/start response otherwise.
  CodexTurnRef turn{*thread_id, std::nullopt};
  if (input.resume) {
    const auto& resume = *input.resume;
    // Done before the loop runs, so that new output is added to the blocks restored from the
    // earlier message.
    if (auto hydrated = hydrate(stream, resume); !hydrated) return hydrated;
    auto turn_id = resume_codex_turn_id(resume.wait_id, resume.payload);
    if (!turn_id) return std::unexpected(turn_id.error());
    turn.turn_id = *turn_id;
    // Without an explicit id the answer is addressed to the request id stored in the wait.
    auto answer = codex_approval_answer(resume, std::nullopt);
    if (!answer) return std::unexpected(answer.error());
    // An app-server started since the approval was asked does not hold its
    // request, and may have given its id to another one: the decision then
    // waits for the request to be asked again (answered below as a replay).
    const json::Json asked = resume.payload.is_object() ? resume.payload.value("codexParams", json::Json()) : json::Json();
    if (client.awaits_answer(answer->first, asked)) {
      if (auto sent = client.respond(answer->first, answer->second); !sent) return sent;
    }
    // These lambdas run after this block has ended. That works because resume is a reference to
    // input.resume; a local copy would be gone by the time the loop calls them.
    loop.matches_replayed = [&](const json::Json& m) { return matches_replayed_codex_approval(m, resume); };
    // A request that is asked again is answered under the id it carries now, with the user's
    // decision unchanged.
    loop.answer_replayed = [&](std::optional<std::int64_t> id) -> Step {
      auto again = codex_approval_answer(resume, id);
      if (!again) return std::unexpected(again.error());
      return client.respond(again->first, again->second);
    };
    loop.persist_replayed_id = [&](const json::Json& m) { return persist_replayed_codex_request_id(resume, m); };
  } else {
    auto content = initiating_content(run);
    if (!content) return std::unexpected(content.error());
    json::Json params = {{"threadId", *thread_id},
                         {"input", codex_input_items(*content, run.task, user_prefix)},
                         {"approvalPolicy", config->approval_policy},
                         {"model", config->model}};
    auto started = client.request("turn/start", params);
    if (!started) return std::unexpected(started.error());
    // A response without a turn id is accepted; the loop then starts with turn_id empty.
    if (started->is_object() && started->contains("turn") && (*started)["turn"].is_object()) {
      if (auto id = json::string_member((*started)["turn"], "id")) turn.turn_id = *id;
    }
  }
  if (auto read = run_codex_message_loop(*subscription, turn, input.token, loop); !read) return read;

  auto db = store::open_runtime_database();
  if (!db) return std::unexpected(db.error().text());
  // The loop's callbacks change the run's status in the database, while run is still the copy from
  // the start of the turn, so the status has to be loaded anew.
  auto current = store::get_run(*db, run.id);
  if (!current) return std::unexpected(fmt::format("failed to reload agent_sdk run {}: {}", run.id, current.error().text()));
  // A waiting run is taken up again once its approval is decided, and a terminal one was settled
  // elsewhere. Completing either here would overwrite that state.
  if (current->status == "waiting" || store::is_terminal_run_status(current->status)) return {};
  // Closed before the item id and the blocks are read, so that both describe the finished stream.
  stream.close();
  finalize::SuccessRequest request;
  request.job = claim;
  request.run_id = run.id;
  request.streamed_item_id = stream.item_id();
  auto blocks = stream.blocks();
  // The message content receives the text blocks that are not blank, with their text untrimmed;
  // the full set of blocks goes along separately. This loop has to run before blocks is moved into
  // the request.
  for (const auto& block : blocks) {
    const auto* text = std::get_if<streaming::TextBlock>(&block);
    if (text && !util::trim_unicode(text->text).empty()) {
      request.message.content.push_back({{"type", "text"}, {"text", text->text}});
    }
  }
  request.blocks = std::move(blocks);
  // The turn writes no journal: the streamed item is taken as it stands.
  request.skip_journal_replay = true;
  auto finalized = steps.finalize(request);
  if (!finalized) return std::unexpected(finalized.error());
  return {};
}

}  // namespace zarvo::runtime::executor
