// How long a lesson of the service's evidence lasts: the one rule both roads follow, and the
// summary road's lessons as the evidence decides them.
#include "tessel_agent/harness/service_evidence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "tessel_agent/harness/core.hpp"

namespace tessel_agent {
namespace {

using Verdict = LessonSlot::Verdict;

// Answers against a lesson until it lapses: how many it took.
int answers_until_lapsed(LessonSlot& slot) {
  int answers = 0;
  while (slot.value() && answers < 10000) {
    slot.weigh(Verdict::Against);
    ++answers;
  }
  return answers;
}

// A service that keeps refusing the same: each time the lesson is taught again it lasts four times
// as long, with no cap, however many answers weighed against it meanwhile, so the refusals come
// about log n times in n answers.
TEST(LessonSlot, LastsFourTimesLongerEachTimeItIsTaughtAgainWithNoCap) {
  LessonSlot slot;
  slot.teach(4.0, 1000);
  EXPECT_EQ(answers_until_lapsed(slot), 3) << "a first lesson: three answers lapse it";
  slot.teach(3.5, 1000);
  EXPECT_EQ(slot.value(), 4.0) << "taught again: the stricter of the two";
  std::uint64_t lifetime = 12;
  for (int taught = 0; taught < 6; ++taught, lifetime *= 4) {
    EXPECT_EQ(slot.lifetime(), lifetime);
    // Answers against it after it lapsed, smaller than the refused request, contradict nothing.
    while (slot.value()) slot.weigh(Verdict::Against, std::nullopt, 900);
    for (int answer = 0; answer < 100; ++answer) slot.weigh(Verdict::Against, std::nullopt, 900);
    slot.teach(4.0, 1000);
  }
  EXPECT_EQ(slot.lifetime(), 3u * 4 * 4 * 4 * 4 * 4 * 4 * 4) << "past the 768 answers a cap would stop at";

  // Teaching much less is another lesson: a first one.
  while (slot.value()) slot.weigh(Verdict::Against);
  slot.teach(2.0, 1000);
  EXPECT_EQ(slot.value(), 2.0);
  EXPECT_EQ(slot.lifetime(), 3u);
}

// A scale half as large again as a lesson taught again and again (a wrong refusal naming too much)
// is a lesson of its own over it, a first one; once it ends, the lesson beneath is in force again
// for what is left of its life, and a refusal teaching that again is a relearning as before.
TEST(LessonSlot, AMuchStricterLessonStandsOverTheOneInForceAndEndsAlone) {
  LessonSlot slot;
  slot.teach(4.0, 1000);
  answers_until_lapsed(slot);
  slot.teach(4.0, 1000);
  ASSERT_EQ(slot.lifetime(), 12u);
  for (int answer = 0; answer < 5; ++answer) slot.weigh(Verdict::Against, std::nullopt, 900);

  slot.teach(8.0, 900);
  EXPECT_EQ(slot.value(), 8.0);
  EXPECT_EQ(slot.lifetime(), 3u) << "a first lesson of its own, not the twelve of the one beneath";
  for (int answer = 0; answer < 2; ++answer) slot.weigh(Verdict::Against, std::nullopt, 800);
  EXPECT_EQ(slot.value(), 8.0);
  slot.weigh(Verdict::Against, std::nullopt, 800);
  EXPECT_EQ(slot.value(), 4.0) << "the lesson beneath, in force again";
  EXPECT_EQ(slot.lifetime(), 12u);
  // Weighed by the same three answers: what is left of its life.
  int left = 0;
  while (slot.value()) {
    slot.weigh(Verdict::Against, std::nullopt, 800);
    ++left;
  }
  EXPECT_EQ(left, 12 - 5 - 3);
  slot.teach(4.0, 1000);
  EXPECT_EQ(slot.lifetime(), 48u) << "taught again as before";

  // A scale only a little above the one in force is that lesson made stricter, as before.
  LessonSlot near;
  near.teach(4.0, 1000);
  near.weigh(Verdict::Against);
  near.teach(5.0, 1000);
  EXPECT_EQ(near.value(), 5.0);
  EXPECT_EQ(near.lifetime(), 12u);

  // A size is one lesson whatever it is: none stands over another.
  LessonSlot size(LessonSlot::Stricter::Lower);
  size.teach(4000, 5000);
  size.teach(1000, 2000);
  EXPECT_EQ(size.value(), 1000.0);
  EXPECT_EQ(answers_until_lapsed(size), 3);
}

// An answer to a request at least as large as the refused one contradicts what the refusal taught,
// in force or lapsed, whatever else it measures: the next refusal is a first lesson.
TEST(LessonSlot, ARequestAsLargeAsTheRefusedOneAnsweredForgetsTheLesson) {
  for (const auto stricter : {LessonSlot::Stricter::Higher, LessonSlot::Stricter::Lower}) {
    LessonSlot slot(stricter);
    slot.teach(4000, 1000);
    slot.weigh(Verdict::Against, std::nullopt, 999);
    EXPECT_TRUE(slot.value());
    slot.weigh(Verdict::BearsOut, std::nullopt, 1000);
    EXPECT_FALSE(slot.known()) << "in force";

    slot.teach(4000, 1000);
    while (slot.value()) slot.weigh(Verdict::Against, std::nullopt, 500);
    EXPECT_TRUE(slot.known());
    slot.weigh(Verdict::Against, std::nullopt, 1200);
    EXPECT_FALSE(slot.known()) << "lapsed";
    slot.teach(4000, 1000);
    EXPECT_EQ(slot.lifetime(), 3u);
  }
}

TEST(LessonSlot, AFirstLessonHalvesWithEachAnswerAgainstItAndOneTaughtAgainMoreSlowly) {
  LessonSlot slot;
  slot.teach(8.0);
  slot.weigh(Verdict::Against);
  EXPECT_DOUBLE_EQ(slot.hold(), 0.5);
  slot.weigh(Verdict::Against);
  slot.weigh(Verdict::Against);
  slot.teach(8.0);
  slot.weigh(Verdict::Against);
  EXPECT_DOUBLE_EQ(slot.hold(), std::exp2(-0.25));
  // A much smaller scale while one is in force is no more than that lesson says.
  slot.teach(2.0);
  EXPECT_EQ(slot.value(), 8.0);
  EXPECT_DOUBLE_EQ(slot.hold(), std::exp2(-0.25));
}

TEST(LessonSlot, AnAnswerThatBearsItOutKeepsItAndOneThatShowsItWrongEndsIt) {
  LessonSlot slot;
  slot.teach(4.0);
  slot.weigh(Verdict::Against);
  slot.weigh(Verdict::Against);
  slot.weigh(Verdict::BearsOut, 5.0);
  EXPECT_EQ(slot.value(), 5.0);
  EXPECT_EQ(answers_until_lapsed(slot), 3) << "bearing it out starts its lifetime again";

  // Lapsed, an answer that bears it out shows it was right: it is back, for as long as before.
  slot.weigh(Verdict::BearsOut, 4.5);
  EXPECT_EQ(slot.value(), 5.0);
  EXPECT_EQ(answers_until_lapsed(slot), 3);

  slot.teach(4.0);
  slot.weigh(Verdict::Overrules);
  EXPECT_FALSE(slot.known());
  slot.teach(4.0);
  EXPECT_EQ(answers_until_lapsed(slot), 3) << "one shown wrong is not taught again, only taught";
}

TEST(LessonSlot, ASuspicionIsTaughtOnlyWhenARefusalShowsItAgain) {
  LessonSlot slot(LessonSlot::Stricter::Lower);
  slot.suspect(5000);
  EXPECT_FALSE(slot.value()) << "one refusal may be a glitch";
  slot.weigh(Verdict::Against);
  slot.suspect(5200);
  EXPECT_EQ(slot.value(), 5000) << "the smaller size is the stricter";
  EXPECT_EQ(answers_until_lapsed(slot), 12);

  LessonSlot wrong(LessonSlot::Stricter::Lower);
  wrong.suspect(5000);
  wrong.weigh(Verdict::Overrules);  // a larger request was answered
  wrong.suspect(5000);
  EXPECT_FALSE(wrong.value()) << "a suspicion an answer showed wrong is forgotten";
}

// A summary model's evidence: the size refused is kept across requests, figures that would leave
// no plan are no lesson, and a lesson nothing can be sent under is tested before long.
TEST(ServiceEvidence, ASummaryRefusalTeachesTheSizeAndOnlyCredibleFigures) {
  ServiceEvidence evidence;
  const ServiceEvidence::Counting conversation;
  const auto lessons = [&] { return evidence.summary_lessons("s", 16000, 1000, conversation); };
  EXPECT_FALSE(lessons().narrowed);

  // No figure: the next request is at most half the size refused.
  evidence.summary_refused("s", lessons(), {.estimated = 12000, .judged = 12000, .answer_limit = 1000,
                                            .figures = {}, .instructions = 2000});
  EXPECT_EQ(lessons().ceiling, 6000u);
  EXPECT_EQ(lessons().window, 16000u);

  // A window below the instructions, and a count under which they would not fit: neither is
  // learned, only the size, by half.
  evidence.summary_refused("s", lessons(), {.estimated = 5000, .judged = 5000, .answer_limit = 1000,
                                            .figures = {.input = 200000, .window = 300}, .instructions = 2000});
  EXPECT_EQ(lessons().window, 16000u);
  EXPECT_EQ(lessons().conversation.ratio, 1.0);
  EXPECT_EQ(lessons().ceiling, 2500u);

  // A credible window is the model's from then on.
  evidence.summary_refused("s", lessons(), {.estimated = 2400, .judged = 2400, .answer_limit = 1000,
                                            .figures = {.input = 2600, .window = 4000}, .instructions = 2000});
  EXPECT_EQ(lessons().window, 4000u);
  EXPECT_EQ(lessons().answer_limit, 1000u);
  EXPECT_EQ(lessons().ceiling, 2064u) << "a quarter less where the figures taught, but room for the instructions";

  // Blocked three times, the size lapses: the next request is the largest the window allows.
  for (int blocked = 0; blocked < 3; ++blocked) evidence.summary_blocked("s");
  EXPECT_EQ(lessons().ceiling, 0u);
  EXPECT_FALSE(lessons().narrowed);

  EXPECT_EQ(lessons().window, 16000u) << "the window lapsed with them";

  // A refusal of a request no larger than one answered lately teaches nothing, its size neither,
  // once: a size answered fits. Refused so again before an answer, the size is believed.
  evidence.summary_answered("s", 2400, 2300);
  evidence.summary_refused("s", lessons(), {.estimated = 2050, .judged = 2050, .answer_limit = 1000,
                                            .figures = {.input = 20000, .window = 3000}, .instructions = 2000});
  EXPECT_EQ(lessons().window, 16000u);
  EXPECT_LT(lessons().conversation.ratio, 1.1) << "not raised by the belied count";
  EXPECT_EQ(lessons().ceiling, 0u);
  evidence.summary_answered("s", 2000, 1900);
  evidence.summary_refused("s", lessons(), {.estimated = 2300, .judged = 2300, .answer_limit = 1000,
                                            .figures = {}, .instructions = 2000});
  EXPECT_EQ(lessons().ceiling, 0u) << "an answer between: doubted again";
  evidence.summary_refused("s", lessons(), {.estimated = 2200, .judged = 2200, .answer_limit = 1000,
                                            .figures = {}, .instructions = 2000});
  EXPECT_EQ(lessons().ceiling, 2064u) << "refused again before an answer: believed";

  // The lapsed window, named again by a refusal of a larger request, is taught again.
  evidence.summary_refused("s", lessons(), {.estimated = 2400, .judged = 2400, .answer_limit = 1000,
                                            .figures = {.input = 2600, .window = 4000}, .instructions = 2000});
  EXPECT_EQ(lessons().window, 4000u);
}

// No guard leaves a prompt with nothing to send twice in a row: after a prompt that sent nothing,
// the next may send even a body refused before, and where the lessons leave no plan, one planned by
// none; any request sent ends that.
TEST(ServiceEvidence, APromptThatSentNothingLeavesTheNextOneFreeOfTheGuards) {
  ServiceEvidence evidence;
  const ServiceEvidence::Counting conversation;
  const auto lessons = [&] { return evidence.summary_lessons("s", 16000, 1000, conversation); };
  evidence.summary_refused("s", lessons(), {.request = 7, .estimated = 12000, .judged = 12000, .answer_limit = 1000,
                                            .figures = {.input = 30000, .window = 4000}, .instructions = 2000});
  const auto narrowed = lessons();
  ASSERT_TRUE(narrowed.narrowed);
  ASSERT_TRUE(evidence.summary_refused_before("s", 7));

  evidence.nothing_sent();
  EXPECT_EQ(lessons(), narrowed) << "the lessons still plan the request";
  EXPECT_FALSE(evidence.summary_refused_before("s", 7)) << "but no body refused before is withheld";
  EXPECT_EQ(evidence.summary_lessons("s", 16000, 1000, conversation, false),
            evidence.summary_lessons("t", 16000, 1000, conversation))
      << "where they leave no plan, the request is planned as for a model never refused";

  evidence.summary_answered("s", std::nullopt, 3000);
  EXPECT_TRUE(evidence.summary_refused_before("s", 7));
  EXPECT_TRUE(lessons().narrowed);
}

// A refusal in words that say nothing of length is doubted once; refused so again before the model
// answered a request as large, it is read as one for length, and so is every such refusal after it:
// an answer of a smaller request (the first of a run whose next request was refused) shows nothing
// for it. An answer as large makes the next one doubted again.
TEST(ServiceEvidence, ARefusalInUnreadWordsIsBelievedUntilARequestAsLargeIsAnswered) {
  ServiceEvidence evidence;
  ServiceEvidence::Answers answers{.model = "m"};
  const auto prompt = [&](std::uint64_t estimate) {
    evidence.judge({.model = "m", .counting = evidence.counting(answers), .input_tokens = estimate,
                    .context_window = 8000, .answer_limit = 500, .request_tokens = estimate + 500,
                    .input_estimate = estimate});
  };
  const auto answered = [&] { answers.newest = tessel_types::EntryId::generate(); };
  const auto must_compact = [&] { return evidence.counting(answers).must_compact; };

  prompt(3000);
  evidence.refused_unread({});
  EXPECT_FALSE(must_compact()) << "once: no evidence";
  answered();  // the first request of the next run, smaller
  prompt(2000);
  evidence.refused_unread({});
  EXPECT_TRUE(must_compact()) << "again, with only a smaller request answered between";
  prompt(1500);
  evidence.refused_unread({});
  EXPECT_TRUE(must_compact()) << "and every time after it";
  prompt(1500);
  answered();
  prompt(3000);
  answered();
  prompt(3100);
  evidence.refused_unread({});
  EXPECT_FALSE(must_compact()) << "a request as large answered: doubted again";
}

// A refusal makes the next prompt compact once; where that compaction failed, the prompt after it
// compacts still, rather than send again the history that was refused.
TEST(ServiceEvidence, ACompactionThatFailedLeavesTheNextPromptToCompact) {
  ServiceEvidence evidence;
  const ServiceEvidence::Answers answers{.model = "m", .newest = tessel_types::EntryId::generate()};
  const auto prompt = [&] {
    const auto counting = evidence.counting(answers);
    evidence.judge({.model = "m", .counting = counting, .input_tokens = 7000, .context_window = 8000,
                    .answer_limit = 500, .request_tokens = 7500, .input_estimate = 7000});
    return counting.must_compact;
  };
  EXPECT_FALSE(prompt());
  evidence.refused("prompt is too long", {});
  EXPECT_TRUE(prompt());
  EXPECT_FALSE(prompt()) << "acted on once";
  evidence.refused("prompt is too long", {});
  EXPECT_TRUE(prompt());
  evidence.compaction_failed();
  EXPECT_TRUE(prompt()) << "the compaction failed: again";
  EXPECT_FALSE(prompt());
}

}  // namespace
}  // namespace tessel_agent
