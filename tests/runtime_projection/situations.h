#pragma once
// Seeded thread situations shared by the golden and behaviour tests.
#include "projection_fixture.h"

namespace zarvo::runtime::projection::testing {

// t-plain: one finished turn (user "Hello", answer "Hi there"), usage.
void seed_plain_chat(ProjectionTest& t);
// t-tools: a running turn with a finished tool call (also named by a tool
// call part of the answer) and a call waiting for approval.
void seed_tools(ProjectionTest& t);
// t-wait: a turn waiting for the user's reply through request_user_input.
void seed_reply_wait(ProjectionTest& t);
// t-child: a finished turn whose spawn_agent call started child run ch1,
// which finished with a result text and no message of its own.
void seed_children(ProjectionTest& t);
// t-comp: a finished turn with an observation, observer state and a
// completed observation pass.
void seed_compression(ProjectionTest& t);
// t-legacy: two messages of the older table only; t-mixed: an older message
// and a runtime turn; t-fail and t-cancel: a failed and a cancelled turn.
void seed_legacy(ProjectionTest& t);
void seed_mixed(ProjectionTest& t);
void seed_failed_and_cancelled(ProjectionTest& t);
// t-img: an image link in an older message, an uploaded image file in a
// runtime prompt and an image from the image tool.
void seed_images(ProjectionTest& t);
// Every situation above in one database.
void seed_all(ProjectionTest& t);

}  // namespace zarvo::runtime::projection::testing
